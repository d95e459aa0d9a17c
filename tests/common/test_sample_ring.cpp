// The shared ring of samples: a reader on a second mapping of the ring (as a worker process
// has) gets every float in order and then the end; the writer waits for the slowest reader
// still seated and no longer; a stop, or a writer gone, ends a reader's wait.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/failure.hpp"
#include "common/sample_ring.hpp"

namespace toolkit {
namespace {

using Wait = SampleRing::Wait;

TEST(SampleRing, AReaderOnAnotherMappingGetsEveryFloatThenTheEnd) {
  SampleRing ring(3, 4);
  const std::uint32_t seat = ring.takeSeat();
  const auto other = SampleRing::attach(dup(ring.fd()));
  std::vector<float> sent(23);
  std::iota(sent.begin(), sent.end(), 0.5f);
  std::thread writer([&] {
    EXPECT_TRUE(ring.write(std::span<const float>(sent).first(10)));
    EXPECT_TRUE(ring.write(std::span<const float>(sent).subspan(10)));
    ring.end();
  });
  std::vector<float> got;
  std::span<const float> block;
  Wait w;
  while ((w = other->next(seat, block)) == Wait::Block) {
    EXPECT_LE(block.size(), 4u);
    got.insert(got.end(), block.begin(), block.end());
    other->release(seat);
  }
  writer.join();
  EXPECT_EQ(w, Wait::End);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(ring.floatsWritten(), sent.size());
}

// With one seat a whole ring behind, the writer waits; once that reader leaves, it runs on.
TEST(SampleRing, TheWriterWaitsForASeatedReaderUntilItLeaves) {
  SampleRing ring(2, 8);
  const std::uint32_t seat = ring.takeSeat();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(ring.write(std::vector<float>(8 * 5, 1.0f)));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  ring.leave(seat);
  writer.join();
  EXPECT_TRUE(done.load());
}

// A worker that releases blocks it never got has a seat ahead of the ring: the writer
// does not take that for a reader a whole ring behind.
TEST(SampleRing, AReaderThatReleasedMoreThanItGotDoesNotHoldTheWriter) {
  SampleRing ring(2, 8);
  const std::uint32_t seat = ring.takeSeat();
  const auto worker = SampleRing::attach(dup(ring.fd()));
  for (int k = 0; k < 5; ++k) worker->release(seat);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    ring.write(std::vector<float>(8 * 3, 1.0f));
    done = true;
  });
  for (int k = 0; k < 200 && !done.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool wroteWithoutWaiting = done.load();
  ring.stop();  // ends the wait of a writer held by the bad seat, so that the test ends
  writer.join();
  EXPECT_TRUE(wroteWithoutWaiting);
}

TEST(SampleRing, AStopEndsTheWaitsOfWriterAndReaders) {
  SampleRing ring(1, 8);
  const std::uint32_t slow = ring.takeSeat();
  const std::uint32_t idle = ring.takeSeat();
  std::thread writer([&] { EXPECT_FALSE(ring.write(std::vector<float>(8 * 3, 1.0f))); });
  std::span<const float> block;
  ASSERT_EQ(ring.next(slow, block), Wait::Block);  // held: the writer cannot go on
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ring.stop();
  writer.join();
  EXPECT_EQ(ring.next(idle, block), Wait::Stopped);
  EXPECT_TRUE(ring.stopped());
}

// A reader asks between waits whether its writer is there; one gone ends the wait.
TEST(SampleRing, AReaderWhoseWriterHasGoneStops) {
  SampleRing ring(2, 8);
  const std::uint32_t seat = ring.takeSeat();
  int asked = 0;
  std::span<const float> block;
  EXPECT_EQ(ring.next(seat, block, [&] { return ++asked < 2; }), Wait::Stopped);
  EXPECT_EQ(asked, 2);
}

TEST(SampleRing, RefusesWhatItCannotBe) {
  EXPECT_THROW(SampleRing(0, 8), std::invalid_argument);
  EXPECT_THROW(SampleRing(SampleRing::kMaxBlocks + 1, 8), std::invalid_argument);
  EXPECT_THROW(SampleRing(2, 0), std::invalid_argument);

  SampleRing ring(2, 8);
  ASSERT_TRUE(ring.write(std::vector<float>(3, 0.0f)));
  EXPECT_THROW(ring.takeSeat(), std::logic_error);  // a seat after the first block

  // A worker's seat comes over a pipe: one never taken, or past the ring's seats, is
  // refused rather than read beside the seats' counts.
  SampleRing seated(2, 8);
  const std::uint32_t seat = seated.takeSeat();
  const auto other = SampleRing::attach(dup(seated.fd()));
  std::span<const float> block;
  for (const std::uint32_t bad : {seat + 1, SampleRing::kMaxSeats, 0xffffffffu}) {
    EXPECT_THROW(other->next(bad, block), Failure) << bad;
    EXPECT_THROW(other->release(bad), Failure) << bad;
    EXPECT_THROW(other->leave(bad), Failure) << bad;
  }

  // Memory of the right size that no ring laid out, and memory too small to hold one.
  for (const off_t bytes : {off_t{4096 + 2 * 8 * 4}, off_t{16}}) {
    const int fd = memfd_create("not-a-ring", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, bytes), 0);
    EXPECT_THROW(SampleRing::attach(fd), Failure) << bytes;
  }
}

}  // namespace
}  // namespace toolkit
