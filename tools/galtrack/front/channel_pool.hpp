// Several tracking channels over one stream of samples. The stream goes through a ring of
// sample blocks (toolkit::SampleRing); each thread of the pool owns some of the channels
// and takes the blocks in order at its own pace, so no channel waits for another's block.
// A channel whose worker process reads the ring itself takes the blocks from the shared
// memory at its own pace too, and one that reads its recording itself is only waited for;
// a worker that ends early stops the run at once, not at the end of the stream.
// The feeding thread waits only when the slowest reader is a whole ring behind: the memory
// is the ring's, however long the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/sample_ring.hpp"
#include "runner.hpp"

namespace galtrack {

class ChannelPool {
 public:
  // Floats a block of the ring holds; a longer feed is split over several.
  static constexpr std::size_t kBlockFloats = 1 << 17;
  static constexpr std::size_t kRingBlocks = 8;

  // A ring of whole complex samples in each block, so that no channel sees a sample split;
  // the ring to hand to workers that read it (makeRingWorkerRunner) before the pool is made.
  static std::shared_ptr<toolkit::SampleRing> makeRing(std::size_t ringBlocks = kRingBlocks,
                                                       std::size_t blockFloats = kBlockFloats);

  // threads 0: one per core; never more than there are channels to feed. The channels that
  // are fed go to the threads in turn, channel i of them to thread i mod threads.
  ChannelPool(std::vector<std::unique_ptr<TrackRunner>> channels, unsigned threads = 0,
              std::size_t ringBlocks = kRingBlocks, std::size_t blockFloats = kBlockFloats);
  // The same over a ring made beforehand, which channels reading it must name.
  ChannelPool(std::shared_ptr<toolkit::SampleRing> ring, std::vector<std::unique_ptr<TrackRunner>> channels,
              unsigned threads = 0);
  ~ChannelPool();
  ChannelPool(const ChannelPool&) = delete;
  ChannelPool& operator=(const ChannelPool&) = delete;

  // Writes `samples` once into the ring for every channel that takes them from it, waiting
  // for room. A failure of a channel is thrown by a later feed or by finish, and the pool
  // then takes no more.
  void feed(std::span<const float> samples);
  // False when every channel reads its own recording: nothing need be fed.
  bool takesSamples() const { return readers_ > 0; }
  // Waits up to `timeout` for the channels that read their own recordings to see their
  // ends; true once all have, or once a worker has gone (finish then throws why).
  bool waitForOwnReaders(std::chrono::milliseconds timeout);
  // The end sample of the latest record of the channel least far on of those, or -1.
  std::int64_t ownReadersAt() const;
  // Ends every channel's stream and returns once each has taken all of it: each channel's
  // records, in the order of the channels. Throws the failure of the first channel that
  // failed.
  std::vector<std::vector<Record>> finish();

  std::size_t size() const { return runners_.size(); }
  // After finish(): the samples channel `channel` was given.
  std::uint64_t samplesTracked(std::size_t channel) const { return runners_.at(channel)->samplesTracked(); }
  ChannelStatus status(std::size_t channel) const;

 private:
  struct Thread;

  void serve(Thread& t);
  bool feedBlock(Thread& t, std::span<const float> block);
  void finishChannels(const std::vector<std::size_t>& channels);
  void fail(std::size_t channel, std::exception_ptr failure);
  void workerGone(std::size_t channel);
  void collectGone();
  void throwIfFailed();

  std::shared_ptr<toolkit::SampleRing> ring_;
  std::vector<std::unique_ptr<TrackRunner>> runners_;
  std::vector<std::vector<Record>> records_;  // per channel, once finished
  std::vector<std::size_t> unfed_;            // channels that take their samples themselves
  std::size_t readers_ = 0;                   // seats in the ring: threads and ring workers
  std::vector<std::unique_ptr<Thread>> threads_;
  mutable std::mutex mutex_;
  std::vector<ChannelStatus> status_;
  std::vector<std::exception_ptr> failures_;  // per channel
  std::optional<std::size_t> gone_;  // the first channel whose worker ended early
  bool goneCollected_ = false;       // and its failure taken
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace galtrack
