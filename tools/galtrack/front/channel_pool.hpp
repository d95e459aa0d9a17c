// Several tracking channels over one stream of samples, on a pool of threads: every
// channel is handed each block of the stream in order, and the channels of a block run
// side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "runner.hpp"

namespace galtrack {

class ChannelPool {
 public:
  // threads 0: one per core; never more than there are channels.
  ChannelPool(std::vector<std::unique_ptr<TrackRunner>> channels, unsigned threads = 0);
  ~ChannelPool();
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // Feeds `samples` to every channel and returns when all have taken them. A channel's
  // failure is thrown here, once the block is done, and the pool takes no more blocks.
  void feed(std::span<const float> samples);
  // Ends every channel's stream; each channel's records, in the order of the channels.
  std::vector<std::vector<Record>> finish();

  std::size_t size() const { return channels_.size(); }
  const TrackRunner& channel(std::size_t i) const { return *channels_[i]; }

 private:
  void serve();
  void runBlock();
  void takeFailure();

  std::vector<std::unique_ptr<TrackRunner>> channels_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::span<const float> block_;
  std::size_t generation_ = 0;  // blocks posted
  std::size_t nextChannel_ = 0;
  std::size_t channelsLeft_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace galtrack
