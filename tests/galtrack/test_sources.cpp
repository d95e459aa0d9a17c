// galtrack's sample sources: the prefetching thread hands out exactly the stream of the
// source behind it, failures included, however it is read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "options.hpp"
#include "sources.hpp"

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
    if (left_ == 0) throw galtrack::UsageError("broken at " + std::to_string(next_));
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
  } catch (const galtrack::UsageError& e) {
    EXPECT_STREQ(e.what(), "broken at 2500");
  }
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
