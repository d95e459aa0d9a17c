// galtrack's sample sources: the part of a recording a run reads, and the prefetching
// thread, which hands out exactly the stream of the source behind it, failures included,
// however it is read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/failure.hpp"
#include "signal/sample_file.hpp"
#include "signal/sources.hpp"

namespace {

galtrack::SignalSpec complexE1() {
  galtrack::SignalSpec s;
  s.sampleRateHz = 4e6;
  s.dopplerHz = 1500;
  s.dopplerRateHzPerS = -20;
  s.codeDelayChips = 55.5;
  return s;
}

// Serves `good` samples of a ramp, then throws on the read that would pass them.
class FailingSource final : public galtrack::Source {
 public:
  explicit FailingSource(std::size_t good) : left_(good) {}
  std::size_t read(std::span<float> out) override {
    if (left_ == 0) throw toolkit::badInput("broken at " + std::to_string(next_));
    const std::size_t n = std::min(left_, out.size());
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(next_++);
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
  std::size_t next_ = 0;
};

TEST(PrefetchSource, HandsOutTheSimulatorsStreamBitForBit) {
  const auto spec = complexE1();
  const std::size_t total = 123457;
  galtrack::Simulator direct(spec);
  std::vector<float> want(2 * total);
  direct.generate(want);

  struct Case {
    std::size_t blockSamples, depth;
  };
  for (const Case c : {Case{1 << 16, 4}, Case{1000, 2}, Case{1, 1}}) {
    SCOPED_TRACE(c.blockSamples);
    galtrack::Simulator sim(spec);
    galtrack::PrefetchSource src(std::make_unique<galtrack::SimulatedSource>(sim, total), 2, c.blockSamples,
                                 c.depth);
    std::vector<float> got(want.size() + 10);
    std::size_t at = 0;  // samples
    for (std::size_t n : {3u, 999u, 1u, 40000u, 70000u, 100000u}) {
      at += src.read(std::span<float>(got.data() + 2 * at, std::min(2 * n, got.size() - 2 * at)));
    }
    EXPECT_EQ(at, total);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    EXPECT_EQ(src.read(std::span<float>(got.data(), 8)), 0u);

    // Handed out in place after a read that stopped inside a block: the rest of that
    // block, then each block whole, the same stream.
    galtrack::Simulator again(spec);
    galtrack::PrefetchSource inPlace(std::make_unique<galtrack::SimulatedSource>(again, total), 2, c.blockSamples,
                                     c.depth);
    std::vector<float> taken(6);
    ASSERT_EQ(inPlace.read(taken), 3u);
    for (std::span<const float> block; !(block = inPlace.next({}, 2)).empty();) {
      EXPECT_EQ(block.size() % 2, 0u);
      taken.insert(taken.end(), block.begin(), block.end());
    }
    ASSERT_EQ(taken.size(), want.size());
    EXPECT_EQ(std::memcmp(taken.data(), want.data(), want.size() * sizeof(float)), 0);
  }
}

TEST(PrefetchSource, AFailureComesAfterTheSamplesBeforeIt) {
  galtrack::PrefetchSource src(std::make_unique<FailingSource>(2500), 1, 1000, 2);
  std::vector<float> buf(4000);
  EXPECT_EQ(galtrack::fill(src, std::span<float>(buf).first(2000), 1), 2000u);
  EXPECT_EQ(buf[1999], 1999.0f);
  try {
    galtrack::fill(src, buf, 1);
    FAIL() << "no exception";
  } catch (const toolkit::Failure& e) {
    EXPECT_STREQ(e.what(), "broken at 2500");
    EXPECT_EQ(e.status(), toolkit::kExitBadInput);
  }
  // In place, the same: the blocks before the failure, then the failure.
  galtrack::PrefetchSource inPlace(std::make_unique<FailingSource>(2500), 1, 1000, 2);
  EXPECT_EQ(inPlace.next({}, 1).size(), 1000u);
  EXPECT_EQ(inPlace.next({}, 1).back(), 1999.0f);
  EXPECT_THROW(inPlace.next({}, 1), toolkit::Failure);
}

// Skip and limit are 64-bit counts in both word sizes: a limit past 2^32 samples reads
// the rest of the file, where a 32-bit size would have wrapped it to a few samples.
TEST(RecordedSource, SkipsLimitsAndConjugatesWithCountsPastThirtyTwoBits) {
  const std::string path = testing::TempDir() + "recorded_source_" + std::to_string(::getpid()) + ".ci8";
  std::vector<float> values;
  for (int i = 0; i < 40; ++i) values.push_back(static_cast<float>(i - 20));
  {
    std::ofstream f(path, std::ios::binary);
    galtrack::writeSamples(f, galtrack::SampleFormat::CI8, values);
  }
  struct Case {
    std::uint64_t skip, limit;
    bool conjugate;
    std::size_t from, samples;  // the file's samples expected
  };
  const Case cases[] = {
      {3, (std::uint64_t{1} << 32) + 2, false, 3, 17},
      {0, 5, true, 0, 5},
      {19, std::uint64_t{1} << 40, true, 19, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip);
    galtrack::RecordedSource src(galtrack::RecordingPart{path, galtrack::SampleFormat::CI8, c.skip, c.limit, c.conjugate});
    std::vector<float> got(2 * 30);
    ASSERT_EQ(galtrack::fill(src, got, 2), c.samples);
    for (std::size_t k = 0; k < c.samples; ++k) {
      EXPECT_EQ(got[2 * k], values[2 * (c.from + k)]);
      EXPECT_EQ(got[2 * k + 1], (c.conjugate ? -1.0f : 1.0f) * values[2 * (c.from + k) + 1]);
    }
  }
  try {
    galtrack::RecordedSource src(galtrack::RecordingPart{path, galtrack::SampleFormat::CI8, 21, 1, false});
    FAIL() << "no exception";
  } catch (const toolkit::Failure& e) {
    EXPECT_EQ(e.status(), toolkit::kExitBadInput);
    EXPECT_NE(std::string(e.what()).find("holds 20 samples, fewer than the 21"), std::string::npos) << e.what();
  }
  std::remove(path.c_str());
}

TEST(PrefetchSource, StoppingEarlyEndsTheProducer) {
  galtrack::Simulator sim(complexE1());
  auto src = std::make_unique<galtrack::PrefetchSource>(
      std::make_unique<galtrack::SimulatedSource>(sim, 100000000), 2, 4096, 2);
  std::vector<float> buf(2 * 5000);
  EXPECT_EQ(src->read(buf), 5000u);
  src.reset();  // the producer waits on a full queue; it must not hold this up
}

}  // namespace
