#include "channel_pool.hpp"
#include "common/cores.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace galtrack {

struct ChannelPool::Thread {
  std::vector<std::size_t> channels;  // indices into runners_, fed in this order
  std::uint32_t seat = 0;
  std::thread thread;
};

std::shared_ptr<toolkit::SampleRing> ChannelPool::makeRing(std::size_t ringBlocks, std::size_t blockFloats) {
  const std::size_t whole = blockFloats + blockFloats % 2;
  if (ringBlocks == 0 || blockFloats == 0 || ringBlocks > toolkit::SampleRing::kMaxBlocks ||
      whole > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("a channel pool needs a ring of some size");
  }
  return std::make_shared<toolkit::SampleRing>(static_cast<std::uint32_t>(ringBlocks),
                                               static_cast<std::uint32_t>(whole));
}

ChannelPool::ChannelPool(std::vector<std::unique_ptr<TrackRunner>> channels, unsigned threads,
                         std::size_t ringBlocks, std::size_t blockFloats)
    : ChannelPool(makeRing(ringBlocks, blockFloats), std::move(channels), threads) {}

ChannelPool::ChannelPool(std::shared_ptr<toolkit::SampleRing> ring, std::vector<std::unique_ptr<TrackRunner>> channels,
                         unsigned threads)
    : ring_(std::move(ring)),
      runners_(std::move(channels)),
      records_(runners_.size()),
      status_(runners_.size()),
      failures_(runners_.size()) {
  std::vector<std::size_t> fed;
  for (std::size_t i = 0; i < runners_.size(); ++i) {
    if (const toolkit::SampleRing* r = runners_[i]->ringItReads()) {
      if (r != ring_.get()) throw std::invalid_argument("a channel of the pool reads another ring");
      ++readers_;
      unfed_.push_back(i);
    } else if (runners_[i]->readsItsOwnSamples()) {
      unfed_.push_back(i);
    } else {
      fed.push_back(i);
    }
  }
  if (threads == 0) threads = toolkit::usableCores();
  threads = std::min<unsigned>(threads, static_cast<unsigned>(fed.size()));
  for (unsigned k = 0; k < threads; ++k) {
    threads_.push_back(std::make_unique<Thread>());
    threads_.back()->seat = ring_->takeSeat();
    ++readers_;
  }
  for (std::size_t k = 0; k < fed.size(); ++k) threads_[k % threads]->channels.push_back(fed[k]);
  for (auto& t : threads_) {
    Thread* self = t.get();
    t->thread = std::thread([this, self] { serve(*self); });
  }
  for (const std::size_t channel : unfed_) runners_[channel]->whenGoneEarly([this, channel] { workerGone(channel); });
}

ChannelPool::~ChannelPool() {
  ring_->stop();
  for (auto& t : threads_) {
    if (t->thread.joinable()) t->thread.join();
  }
}

void ChannelPool::serve(Thread& t) {
  std::span<const float> block;
  toolkit::SampleRing::Wait got;
  while ((got = ring_->next(t.seat, block)) == toolkit::SampleRing::Wait::Block) {
    const bool fedAll = feedBlock(t, block);
    ring_->release(t.seat);
    if (!fedAll) break;
  }
  ring_->leave(t.seat);
  // At the end of the stream each thread ends its own channels' streams, so that they
  // wind down side by side.
  if (got == toolkit::SampleRing::Wait::End) finishChannels(t.channels);
}

// Every channel of the thread takes the block in turn, while it is in this core's cache.
bool ChannelPool::feedBlock(Thread& t, std::span<const float> block) {
  for (const std::size_t channel : t.channels) {
    TrackRunner& runner = *runners_[channel];
    try {
      runner.feed(block);
    } catch (...) {
      fail(channel, std::current_exception());
      return false;
    }
    const Record* latest = runner.latest();
    if (!latest) continue;
    const std::lock_guard<std::mutex> lock(mutex_);
    status_[channel] = {true, latest->cn0DbHz, latest->phaseLock && latest->codeLock};
  }
  return true;
}

void ChannelPool::finishChannels(const std::vector<std::size_t>& channels) {
  for (const std::size_t channel : channels) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (failed_) return;
    }
    try {
      records_[channel] = runners_[channel]->finish();
    } catch (...) {
      fail(channel, std::current_exception());
      return;
    }
  }
}

// The first failure stops every reader and the writer.
void ChannelPool::fail(std::size_t channel, std::exception_ptr failure) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    failures_[channel] = std::move(failure);
    failed_ = true;
  }
  ring_->stop();
}

// On the worker's reader thread: the run stops, and the feeder or finish asks the worker why.
void ChannelPool::workerGone(std::size_t channel) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!gone_) gone_ = channel;
  }
  ring_->stop();
}

// The failure of the worker that went first: it said why on stderr and in its exit status.
void ChannelPool::collectGone() {
  std::optional<std::size_t> gone;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (goneCollected_) return;
    gone = gone_;
    goneCollected_ = gone.has_value();
  }
  if (!gone) return;
  try {
    records_[*gone] = runners_[*gone]->finish();
  } catch (...) {
    fail(*gone, std::current_exception());
  }
}

// Under the mutex.
void ChannelPool::throwIfFailed() {
  for (const std::exception_ptr& f : failures_) {
    if (f) std::rethrow_exception(f);
  }
  if (failed_) throw std::logic_error("the channel pool has stopped");
}

void ChannelPool::feed(std::span<const float> samples) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) throw std::logic_error("a channel pool fed after its end");
    throwIfFailed();
  }
  if (ring_->write(samples)) return;
  collectGone();
  const std::lock_guard<std::mutex> lock(mutex_);
  throwIfFailed();
  throw std::logic_error("the channel pool has stopped");
}

std::vector<std::vector<Record>> ChannelPool::finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) throw std::logic_error("a channel pool finished twice");
    ended_ = true;
  }
  ring_->end();
  for (auto& t : threads_) t->thread.join();
  collectGone();
  // The channels that take their samples themselves run side by side in their workers;
  // each is waited for in turn.
  finishChannels(unfed_);
  const std::lock_guard<std::mutex> lock(mutex_);
  throwIfFailed();
  return std::move(records_);
}

bool ChannelPool::waitForOwnReaders(std::chrono::milliseconds timeout) {
  for (const std::size_t channel : unfed_) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (gone_) return true;
    }
    TrackRunner& r = *runners_[channel];
    if (r.readsItsOwnSamples() && !r.waitForEnd(timeout)) return false;
  }
  return true;
}

std::int64_t ChannelPool::ownReadersAt() const {
  std::int64_t at = std::numeric_limits<std::int64_t>::max();
  for (const std::size_t channel : unfed_) {
    if (runners_[channel]->readsItsOwnSamples()) at = std::min(at, runners_[channel]->latestEndSample());
  }
  return at == std::numeric_limits<std::int64_t>::max() ? -1 : at;
}

// A worker's runner knows its own; an in-process channel's is noted by its thread.
ChannelStatus ChannelPool::status(std::size_t channel) const {
  if (const ChannelStatus own = runners_.at(channel)->status(); own.known) return own;
  const std::lock_guard<std::mutex> lock(mutex_);
  return status_.at(channel);
}

}  // namespace galtrack
