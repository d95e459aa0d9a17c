// Page synchronisation on a fixed sync pattern that starts every page: found in either
// polarity when it shows twice, one page apart; then followed page by page, each page part
// handed out with its polarity resolved.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <span>

#include "nav/bits.hpp"

namespace galtrack::nav {

template <int SyncSymbols, int PartSymbols>
class PageSync {
 public:
  static constexpr int kPageSymbols = SyncSymbols + PartSymbols;
  // Once locked, a sync pattern with this many wrong symbols still marks the page.
  static constexpr int kSyncTolerance = SyncSymbols / 4;
  // Consecutive pages without their sync pattern after which the lock is dropped: noise
  // alone rarely hides three in a row above the C/N0 where pages decode at all.
  static constexpr int kMissesToUnlock = 3;

  enum class Event {
    None,
    Part,           // part() holds a page part
    PartDiscarded,  // a part between patterns of opposite polarity: its signal turned over
  };

  explicit PageSync(std::array<Bit, SyncSymbols> pattern) : pattern_(pattern) {}

  Event push(double symbol) {
    ring_[static_cast<std::size_t>(count_ % kPageSymbols)] = symbol;
    ++count_;
    const int wrong = wrongSyncSymbols();
    seenPlus_ <<= 1;
    seenMinus_ <<= 1;
    seenPlus_[0] = wrong == 0;
    seenMinus_[0] = wrong == SyncSymbols;
    return locked_ ? follow(wrong) : search();
  }

  // Drops the lock and everything seen; the next two patterns a page apart lock again.
  void reset() {
    locked_ = false;
    seenPlus_.reset();
    seenMinus_.reset();
  }

  bool locked() const { return locked_; }
  // +1 when the stream arrives as sent, -1 when inverted.
  int polarity() const { return polarity_; }
  std::int64_t symbolsSeen() const { return count_; }
  int syncLosses() const { return sync_losses_; }

  // The last part handed out, as sent (polarity applied), and the index of the first
  // symbol of the sync pattern in front of it.
  std::span<const double> part() const { return part_; }
  std::int64_t partSyncStart() const { return part_sync_start_; }

 private:
  // Hard decisions of the newest SyncSymbols symbols against the pattern.
  int wrongSyncSymbols() const {
    if (count_ < SyncSymbols) return -1;
    int wrong = 0;
    for (int i = 0; i < SyncSymbols; ++i) {
      const double x = ring_[static_cast<std::size_t>((count_ - SyncSymbols + i) % kPageSymbols)];
      wrong += (x < 0.0 ? 1 : 0) != pattern_[static_cast<std::size_t>(i)];
    }
    return wrong;
  }

  Event search() {
    if (seenPlus_[0] && seenPlus_[kPageSymbols]) {
      polarity_ = 1;
    } else if (seenMinus_[0] && seenMinus_[kPageSymbols]) {
      polarity_ = -1;
    } else {
      return Event::None;
    }
    locked_ = true;
    misses_ = 0;
    next_sync_end_ = count_ + kPageSymbols;
    takePart();
    return Event::Part;
  }

  Event follow(int wrong) {
    if (count_ != next_sync_end_) return Event::None;
    next_sync_end_ += kPageSymbols;
    const int wrongAsLocked = polarity_ > 0 ? wrong : SyncSymbols - wrong;
    if (wrongAsLocked <= kSyncTolerance) {
      misses_ = 0;
      takePart();
      return Event::Part;
    }
    if (wrongAsLocked >= SyncSymbols - kSyncTolerance) {
      polarity_ = -polarity_;
      misses_ = 0;
      return Event::PartDiscarded;
    }
    if (++misses_ >= kMissesToUnlock) {
      locked_ = false;
      ++sync_losses_;
      return Event::PartDiscarded;
    }
    takePart();  // a pattern lost in noise: the page check decides
    return Event::Part;
  }

  // The part that ends where the newest sync pattern begins.
  void takePart() {
    const std::int64_t first = count_ - kPageSymbols;
    for (int i = 0; i < PartSymbols; ++i)
      part_[static_cast<std::size_t>(i)] = polarity_ * ring_[static_cast<std::size_t>((first + i) % kPageSymbols)];
    part_sync_start_ = first - SyncSymbols;
  }

  std::array<Bit, SyncSymbols> pattern_;
  std::array<double, kPageSymbols> ring_{};
  std::array<double, PartSymbols> part_{};
  std::bitset<kPageSymbols + 1> seenPlus_, seenMinus_;  // bit k: a pattern ended k symbols ago
  std::int64_t count_ = 0;
  std::int64_t next_sync_end_ = 0;
  std::int64_t part_sync_start_ = 0;
  bool locked_ = false;
  int polarity_ = 1;
  int misses_ = 0;
  int sync_losses_ = 0;
};

}  // namespace galtrack::nav
