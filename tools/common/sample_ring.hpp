// A ring of sample blocks in shared memory, written by one writer and read by several
// readers, each at its own pace: threads of this process, or worker processes that map the
// same memory (a memfd handed to them as a file descriptor). Block b lies in slot b mod the
// ring's size; the writer waits only when the slowest reader still in the ring is a whole
// ring behind, so the memory is the ring's however long the stream. No sample is copied
// on its way to a reader, and the 32-bit and 64-bit sides see one layout: every shared
// field is a 32-bit word at a fixed offset.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace toolkit {

class SampleRing {
 public:
  static constexpr std::uint32_t kMaxBlocks = 64;
  static constexpr std::uint32_t kMaxSeats = 128;

  // A new ring of `blocks` slots of `blockFloats` floats. Throws std::invalid_argument
  // for a size out of range, Failure (run failed) when the memory cannot be had.
  SampleRing(std::uint32_t blocks, std::uint32_t blockFloats);
  // The ring another process made, from its file descriptor (which this object then owns).
  // Throws Failure (bad input) when the memory is not such a ring.
  static std::unique_ptr<SampleRing> attach(int fd);
  ~SampleRing();
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  int fd() const { return fd_; }
  std::uint32_t blockFloats() const;

  // A reader's place in the ring, taken before the first block is written (throws
  // std::logic_error after). Every seat taken holds the writer back until it leaves.
  std::uint32_t takeSeat();

  // The writer's side. write() splits `floats` into blocks, waiting for room; false once
  // the ring is stopped (nothing more is written). end() marks the end of the stream.
  bool write(std::span<const float> floats);
  void end();
  // Stops writer and readers alike: a failure somewhere ends the run for all.
  void stop();
  bool stopped() const;
  // Floats written so far (the writer's own count).
  std::uint64_t floatsWritten() const { return floatsWritten_; }

  // The reader's side. next() waits for the seat's next block and gives its floats (Block),
  // or says that the stream has ended (End) or that the ring was stopped (Stopped: also
  // when `writerAlive`, asked between waits, says that the writer has gone). A block stays
  // the reader's until release(); leave() gives the seat up for good. A seat that was never
  // taken (a worker's seat comes over a pipe) throws Failure (bad input).
  enum class Wait { Block, End, Stopped };
  Wait next(std::uint32_t seat, std::span<const float>& block, const std::function<bool()>& writerAlive = {});
  void release(std::uint32_t seat);
  void leave(std::uint32_t seat);

 private:
  struct Header;
  SampleRing(int fd, void* memory, std::size_t bytes, std::uint32_t blocks, std::uint32_t blockFloats);
  std::uint32_t slowestLag() const;
  float* slot(std::uint32_t block) const;
  std::atomic<std::uint32_t>& seatTaken(std::uint32_t seat) const;

  int fd_ = -1;
  void* memory_ = nullptr;
  std::size_t bytes_ = 0;
  Header* header_ = nullptr;
  // The shape as checked when the ring was made or attached: the other side cannot widen
  // this side's reach into the mapping by rewriting the shared header.
  std::uint32_t blocks_ = 0;
  std::uint32_t blockFloats_ = 0;
  std::uint64_t floatsWritten_ = 0;
};

}  // namespace toolkit
