// Several tracking channels over one stream of samples. The stream goes through a ring of
// sample blocks; each thread of the pool owns some of the channels and takes the blocks in
// order at its own pace, so no channel waits for another's block. The feeding thread waits
// only when the slowest thread is a whole ring behind: the memory is the ring's, however
// long the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "runner.hpp"

namespace galtrack {

// What a progress line shows of a channel: its latest record's C/N0 and lock.
struct ChannelStatus {
  bool known = false;  // false before the first record, and for a channel in a worker process
  double cn0DbHz = 0.0;
  bool locked = false;
};

class ChannelPool {
 public:
  // Floats a block of the ring holds; a longer feed is split over several.
  static constexpr std::size_t kBlockFloats = 1 << 17;
  static constexpr std::size_t kRingBlocks = 8;

  // threads 0: one per core; never more than there are channels. Channel i is fed by
  // thread i mod threads.
  ChannelPool(std::vector<std::unique_ptr<TrackRunner>> channels, unsigned threads = 0,
              std::size_t ringBlocks = kRingBlocks, std::size_t blockFloats = kBlockFloats);
  ~ChannelPool();
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // Queues a copy of `samples` for every channel, waiting for room in the ring. A failure
  // of a channel is thrown by a later feed or by finish, and the pool then takes no more.
  void feed(std::span<const float> samples);
  // Ends every channel's stream and returns once each has taken all of it: each channel's
  // records, in the order of the channels. Throws the failure of the first channel that
  // failed.
  std::vector<std::vector<Record>> finish();

  std::size_t size() const { return channelCount_; }
  ChannelStatus status(std::size_t channel) const;

 private:
  struct Thread;
  struct Ring;

  void serve(Thread& t);
  bool awaitBlock(std::size_t block);
  void feedBlock(Thread& t, std::size_t block);
  void finishChannels(Thread& t);
  void leave(Thread& t);
  std::size_t slowestConsumed() const;
  void throwIfFailed();
  void stop();

  std::size_t channelCount_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable published_, consumed_;
  std::unique_ptr<Ring> ring_;
  std::vector<std::unique_ptr<Thread>> threads_;
  std::vector<ChannelStatus> status_;
  std::vector<std::exception_ptr> failures_;  // per channel
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace galtrack
