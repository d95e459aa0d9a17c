#include "common/sample_ring.hpp"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>

#include "common/failure.hpp"

namespace toolkit {

namespace {

constexpr std::uint32_t kMagic = 0x52534747;  // "GGSR"
constexpr std::uint32_t kEnded = 1, kStopped = 2;
constexpr std::uint32_t kGone = 0xffffffffu;  // a seat's count once it has left
constexpr std::size_t kDataOffset = 4096;     // the blocks start on a page of their own
constexpr std::uint32_t kMaxBlockFloats = 1u << 22;
// A reader that asks whether its writer is still there does so this often while it waits.
constexpr long kAliveCheckMs = 100;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4,
              "the ring's words are shared by processes of both word sizes");

// The kernel's timespec of the futex call in this process's word size: 32-bit fields in
// the 32-bit build, whatever width the C library gives time_t.
struct FutexTimeout {
  long seconds;
  long nanoseconds;
};

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, long timeoutMs) {
  FutexTimeout t{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  // A shared (not private) futex: the other side may be another process.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, timeoutMs >= 0 ? &t : nullptr,
          nullptr, 0);
}

void bump(std::atomic<std::uint32_t>& word) {
  word.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::size_t bytesFor(std::uint32_t blocks, std::uint32_t blockFloats) {
  return kDataOffset + static_cast<std::size_t>(blocks) * blockFloats * sizeof(float);
}

}  // namespace

// Every field a 32-bit word, so that both word sizes lay it out alike.
struct SampleRing::Header {
  std::uint32_t magic;
  std::uint32_t blocks;
  std::uint32_t blockFloats;
  std::uint32_t reserved;
  std::atomic<std::uint32_t> published;  // blocks written
  std::atomic<std::uint32_t> state;      // kEnded, kStopped
  std::atomic<std::uint32_t> seats;      // seats taken
  std::atomic<std::uint32_t> toReaders;  // bumped at each block, the end and a stop
  std::atomic<std::uint32_t> toWriter;   // bumped at each release and leave
  std::atomic<std::uint32_t> sizes[kMaxBlocks];  // floats in each slot
  std::atomic<std::uint32_t> taken[kMaxSeats];   // blocks each seat is done with, or kGone
};

SampleRing::SampleRing(std::uint32_t blocks, std::uint32_t blockFloats) {
  static_assert(sizeof(Header) == 4 * (9 + kMaxBlocks + kMaxSeats) && sizeof(Header) <= kDataOffset);
  if (blocks == 0 || blocks > kMaxBlocks || blockFloats == 0 || blockFloats > kMaxBlockFloats) {
    throw std::invalid_argument("a sample ring of " + std::to_string(blocks) + " blocks of " +
                                std::to_string(blockFloats) + " floats");
  }
  bytes_ = bytesFor(blocks, blockFloats);
  fd_ = memfd_create("galtrack-samples", MFD_CLOEXEC);
  if (fd_ < 0) throw runFailed("cannot make the shared sample ring: " + errnoText());
  if (ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
    const std::string why = errnoText();
    close(fd_);
    throw runFailed("cannot size the shared sample ring: " + why);
  }
  memory_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (memory_ == MAP_FAILED) {
    const std::string why = errnoText();
    close(fd_);
    throw runFailed("cannot map the shared sample ring: " + why);
  }
  header_ = new (memory_) Header{};
  header_->magic = kMagic;
  header_->blocks = blocks_ = blocks;
  header_->blockFloats = blockFloats_ = blockFloats;
}

SampleRing::SampleRing(int fd, void* memory, std::size_t bytes, std::uint32_t blocks, std::uint32_t blockFloats)
    : fd_(fd),
      memory_(memory),
      bytes_(bytes),
      header_(static_cast<Header*>(memory)),
      blocks_(blocks),
      blockFloats_(blockFloats) {}

std::unique_ptr<SampleRing> SampleRing::attach(int fd) {
  const auto refuse = [&](const std::string& why) {
    close(fd);
    return badInput("the shared sample ring " + why);
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) throw refuse("cannot be read: " + errnoText());
  const auto bytes = static_cast<std::size_t>(st.st_size);
  if (st.st_size < static_cast<off_t>(kDataOffset)) throw refuse("is too small");
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) throw refuse("cannot be mapped: " + errnoText());
  const auto* h = static_cast<const Header*>(memory);
  // Read once: what is checked is what is used.
  const std::uint32_t blocks = h->blocks, blockFloats = h->blockFloats;
  if (h->magic != kMagic || blocks == 0 || blocks > kMaxBlocks || blockFloats == 0 || blockFloats > kMaxBlockFloats ||
      bytesFor(blocks, blockFloats) != bytes) {
    munmap(memory, bytes);
    throw refuse("is not one");
  }
  return std::unique_ptr<SampleRing>(new SampleRing(fd, memory, bytes, blocks, blockFloats));
}

SampleRing::~SampleRing() {
  if (memory_) munmap(memory_, bytes_);
  if (fd_ >= 0) close(fd_);
}

std::uint32_t SampleRing::blockFloats() const { return blockFloats_; }

float* SampleRing::slot(std::uint32_t block) const {
  return reinterpret_cast<float*>(static_cast<char*>(memory_) + kDataOffset) +
         static_cast<std::size_t>(block % blocks_) * blockFloats_;
}

std::atomic<std::uint32_t>& SampleRing::seatTaken(std::uint32_t seat) const {
  if (seat >= std::min(header_->seats.load(), kMaxSeats)) {
    throw badInput("the shared sample ring has no seat " + std::to_string(seat));
  }
  return header_->taken[seat];
}

std::uint32_t SampleRing::takeSeat() {
  if (header_->published.load() != 0) throw std::logic_error("a seat in a sample ring taken after its first block");
  const std::uint32_t seat = header_->seats.fetch_add(1);
  if (seat >= kMaxSeats) throw std::logic_error("a sample ring of more than " + std::to_string(kMaxSeats) + " readers");
  return seat;
}

// How far the slowest reader still in the ring is behind the writer, in blocks.
std::uint32_t SampleRing::slowestLag() const {
  const std::uint32_t published = header_->published.load();
  const std::uint32_t seats = std::min(header_->seats.load(), kMaxSeats);
  std::uint32_t lag = 0;
  for (std::uint32_t s = 0; s < seats; ++s) {
    const std::uint32_t t = header_->taken[s].load();
    // A seat ahead of what was published belongs to a reader that released blocks it never
    // got: a worker's fault, which must not hold this writer forever.
    if (t != kGone && t <= published) lag = std::max(lag, published - t);
  }
  return lag;
}

bool SampleRing::write(std::span<const float> floats) {
  const std::uint32_t capacity = blockFloats_;
  while (!floats.empty()) {
    for (;;) {
      const std::uint32_t seen = header_->toWriter.load();
      if (stopped()) return false;
      if (slowestLag() < blocks_) break;
      futexWait(header_->toWriter, seen, -1);
    }
    // No reader looks at this slot until it is published again.
    const std::uint32_t block = header_->published.load();
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(capacity, floats.size()));
    std::copy_n(floats.data(), n, slot(block));
    header_->sizes[block % blocks_].store(n);
    header_->published.store(block + 1);
    bump(header_->toReaders);
    floats = floats.subspan(n);
    floatsWritten_ += n;
  }
  return true;
}

void SampleRing::end() {
  header_->state.fetch_or(kEnded);
  bump(header_->toReaders);
}

void SampleRing::stop() {
  header_->state.fetch_or(kStopped);
  bump(header_->toReaders);
  bump(header_->toWriter);
}

bool SampleRing::stopped() const { return (header_->state.load() & kStopped) != 0; }

SampleRing::Wait SampleRing::next(std::uint32_t seat, std::span<const float>& block,
                                  const std::function<bool()>& writerAlive) {
  const std::uint32_t wanted = seatTaken(seat).load();
  for (bool lastLook = false;; lastLook = writerAlive && !writerAlive()) {
    const std::uint32_t seen = header_->toReaders.load();
    const std::uint32_t state = header_->state.load();
    if (state & kStopped) return Wait::Stopped;
    if (header_->published.load() != wanted) {
      // Never past the slot, whatever the shared size says.
      const std::uint32_t size = std::min(header_->sizes[wanted % blocks_].load(), blockFloats_);
      block = std::span<const float>(slot(wanted), size);
      return Wait::Block;
    }
    if (state & kEnded) return Wait::End;
    if (lastLook) return Wait::Stopped;
    futexWait(header_->toReaders, seen, writerAlive ? kAliveCheckMs : -1);
  }
}

void SampleRing::release(std::uint32_t seat) {
  seatTaken(seat).fetch_add(1);
  bump(header_->toWriter);
}

void SampleRing::leave(std::uint32_t seat) {
  seatTaken(seat).store(kGone);
  bump(header_->toWriter);
}

}  // namespace toolkit
