#include "channel_pool.hpp"

#include <algorithm>

namespace galtrack {

ChannelPool::ChannelPool(std::vector<std::unique_ptr<TrackRunner>> channels, unsigned threads)
    : channels_(std::move(channels)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(channels_.size(), 1)));
  // This thread works on each block too, so the pool holds one thread fewer.
  for (unsigned k = 1; k < threads; ++k) threads_.emplace_back([this] { serve(); });
}

ChannelPool::~ChannelPool() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

// Claims channels of the posted block one at a time until none is left. A channel is fed
// by one thread a block, and the next block is posted only when every channel has this
// one, so each channel sees the stream in order.
void ChannelPool::runBlock() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (nextChannel_ < channels_.size()) {
    const std::size_t i = nextChannel_++;
    const std::span<const float> block = block_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      channels_[i]->feed(block);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    if (failed && !failure_) failure_ = failed;
    if (--channelsLeft_ == 0) done_.notify_all();
  }
}

void ChannelPool::serve() {
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    runBlock();
  }
}

void ChannelPool::takeFailure() {
  if (!failure_) return;
  std::rethrow_exception(failure_);
}

void ChannelPool::feed(std::span<const float> samples) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    takeFailure();
    block_ = samples;
    nextChannel_ = 0;
    channelsLeft_ = channels_.size();
    ++generation_;
  }
  work_.notify_all();
  runBlock();
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return channelsLeft_ == 0; });
  takeFailure();
}

std::vector<std::vector<Record>> ChannelPool::finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    takeFailure();
  }
  std::vector<std::vector<Record>> records;
  records.reserve(channels_.size());
  for (auto& c : channels_) records.push_back(c->finish());
  return records;
}

}  // namespace galtrack
