#include "common/pending_paths.hpp"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/failure.hpp"
#include "common/text.hpp"

namespace toolkit {

namespace {

// The handler may only read memory that is fully written before it is published, and
// call async-signal-safe functions: fixed slots, each published by an atomic state.
enum SlotState : int { kFree = 0, kFilling = 1, kFile = 2, kFolder = 3 };
// Enough for galtrack's run folder and eight satellite folders being written at once.
constexpr int kSlots = 256;

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot g_slots[kSlots];

void removeAll(int kind) {
  for (Slot& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) != kind) continue;
    if (kind == kFile) {
      unlink(s.path);
    } else {
      rmdir(s.path);
    }
  }
}

extern "C" void onInterrupt(int sig) {
  const int saved = errno;
  removeAll(kFile);
  removeAll(kFolder);
  errno = saved;
  // SA_RESETHAND restored the default action; the signal stays blocked until we return.
  raise(sig);
}

void handle(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESETHAND;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void installInterruptCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    handle(SIGINT);
    handle(SIGTERM);
  });
}

PendingPath::PendingPath(const std::string& path, Kind kind) {
  if (path.size() >= PATH_MAX) throw runFailed(escapedForLine(path, 64) + ": the path is too long");
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kind == File ? kFile : kFolder, std::memory_order_release);
    slot_ = i;
    return;
  }
  throw runFailed("too many temporary files open at once");
}

PendingPath& PendingPath::operator=(PendingPath&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = other.slot_;
    other.slot_ = -1;
  }
  return *this;
}

void PendingPath::release() noexcept {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

}  // namespace toolkit
