#include "channel_pool.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace galtrack {

// The blocks of the stream, block b in slot b mod the ring's size. A slot is written only
// once every thread has taken the block it held before.
struct ChannelPool::Ring {
  std::vector<std::vector<float>> slots;
  std::vector<std::size_t> sizes;
  std::size_t published = 0;  // blocks queued so far

  Ring(std::size_t blocks, std::size_t floats) : slots(blocks, std::vector<float>(floats)), sizes(blocks, 0) {}
  std::size_t slotOf(std::size_t block) const { return block % slots.size(); }
};

struct ChannelPool::Thread {
  std::vector<std::size_t> channels;  // indices into runners, fed in this order
  std::vector<std::unique_ptr<TrackRunner>> runners;
  std::vector<std::vector<Record>> records;  // per channel of this thread, once finished
  std::size_t consumed = 0;  // blocks every channel of this thread has taken
  bool gone = false;         // no longer takes blocks: the ring does not wait for it
  std::thread thread;
};

ChannelPool::ChannelPool(std::vector<std::unique_ptr<TrackRunner>> channels, unsigned threads,
                         std::size_t ringBlocks, std::size_t blockFloats)
    : channelCount_(channels.size()),
      status_(channels.size()),
      failures_(channels.size()) {
  if (ringBlocks == 0 || blockFloats == 0) throw std::invalid_argument("a channel pool needs a ring of some size");
  // Whole complex samples in each block, so that no channel sees a sample split.
  ring_ = std::make_unique<Ring>(ringBlocks, blockFloats + blockFloats % 2);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(channels.size(), 1)));
  for (unsigned k = 0; k < threads; ++k) threads_.push_back(std::make_unique<Thread>());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    Thread& t = *threads_[i % threads];
    t.channels.push_back(i);
    t.runners.push_back(std::move(channels[i]));
  }
  for (auto& t : threads_) {
    Thread* self = t.get();
    t->thread = std::thread([this, self] { serve(*self); });
  }
}

ChannelPool::~ChannelPool() {
  stop();
  for (auto& t : threads_) {
    if (t->thread.joinable()) t->thread.join();
  }
}

void ChannelPool::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  published_.notify_all();
  consumed_.notify_all();
}

void ChannelPool::serve(Thread& t) {
  for (std::size_t block = 0; awaitBlock(block); ++block) {
    feedBlock(t, block);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      t.consumed = block + 1;
    }
    consumed_.notify_one();
  }
  finishChannels(t);
  leave(t);
}

// True once `block` is queued; false at the end of the stream or after a failure.
bool ChannelPool::awaitBlock(std::size_t block) {
  std::unique_lock<std::mutex> lock(mutex_);
  published_.wait(lock, [&] { return failed_ || ended_ || ring_->published > block; });
  return !failed_ && ring_->published > block;
}

// Every channel of the thread takes the block in turn, while it is in this core's cache.
void ChannelPool::feedBlock(Thread& t, std::size_t block) {
  const std::size_t slot = ring_->slotOf(block);
  std::size_t size = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    size = ring_->sizes[slot];
  }
  const std::span<const float> samples(ring_->slots[slot].data(), size);
  for (std::size_t k = 0; k < t.runners.size(); ++k) {
    TrackRunner& runner = *t.runners[k];
    const std::size_t channel = t.channels[k];
    try {
      runner.feed(samples);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      failures_[channel] = std::current_exception();
      failed_ = true;
      published_.notify_all();
      consumed_.notify_all();
      return;
    }
    const Record* latest = runner.latest();
    if (!latest) continue;
    const std::lock_guard<std::mutex> lock(mutex_);
    status_[channel] = {true, latest->cn0DbHz, latest->phaseLock && latest->codeLock};
  }
}

// At the end of the stream each thread ends its own channels' streams, so that workers
// wind down side by side.
void ChannelPool::finishChannels(Thread& t) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;
  }
  for (std::size_t k = 0; k < t.runners.size(); ++k) {
    try {
      t.records.push_back(t.runners[k]->finish());
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      failures_[t.channels[k]] = std::current_exception();
      failed_ = true;
      return;
    }
  }
}

void ChannelPool::leave(Thread& t) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    t.gone = true;
  }
  consumed_.notify_all();
}

// Blocks every thread still taking them has taken; the ring's own count when none is.
std::size_t ChannelPool::slowestConsumed() const {
  std::size_t slowest = std::numeric_limits<std::size_t>::max();
  for (const auto& t : threads_) {
    if (!t->gone) slowest = std::min(slowest, t->consumed);
  }
  return std::min(slowest, ring_->published);
}

void ChannelPool::throwIfFailed() {
  for (const std::exception_ptr& f : failures_) {
    if (f) std::rethrow_exception(f);
  }
  if (failed_) throw std::logic_error("the channel pool has stopped");
}

void ChannelPool::feed(std::span<const float> samples) {
  const std::size_t capacity = ring_->slots.front().size();
  while (!samples.empty()) {
    std::size_t slot = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (ended_) throw std::logic_error("a channel pool fed after its end");
      consumed_.wait(lock, [&] { return failed_ || ring_->published - slowestConsumed() < ring_->slots.size(); });
      throwIfFailed();
      slot = ring_->slotOf(ring_->published);
    }
    // No thread reads this slot until it is published again.
    const std::size_t n = std::min(capacity, samples.size());
    std::copy_n(samples.data(), n, ring_->slots[slot].data());
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ring_->sizes[slot] = n;
      ++ring_->published;
    }
    published_.notify_all();
    samples = samples.subspan(n);
  }
}

std::vector<std::vector<Record>> ChannelPool::finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) throw std::logic_error("a channel pool finished twice");
    ended_ = true;
  }
  published_.notify_all();
  for (auto& t : threads_) t->thread.join();
  throwIfFailed();
  std::vector<std::vector<Record>> records(channelCount_);
  for (auto& t : threads_) {
    for (std::size_t k = 0; k < t->channels.size(); ++k) records[t->channels[k]] = std::move(t->records[k]);
  }
  return records;
}

ChannelStatus ChannelPool::status(std::size_t channel) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return status_.at(channel);
}

}  // namespace galtrack
