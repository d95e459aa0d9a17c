// The code corrections planned ahead of a frame from the closed form give what the plan
// sample by sample gives, to the bit: the corrections, how many, and the state after.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "code_corrections.hpp"

namespace galtrack {
namespace {

constexpr std::int64_t kOne = std::int64_t{1} << 32;  // one unit in 32.32
constexpr std::int64_t kStep = std::int64_t{1} << 21;  // E1 at 4.092 MHz, 23 bits
constexpr std::int64_t kPeriod = std::int64_t{4092} << 23;
constexpr float kUnit = 1.0f / 8388608.0f;

struct Start {
  const char* name;
  CorrectionState state;
  CorrectionRate rate;
  int most;
};

void PrintTo(const Start& s, std::ostream* os) { *os << s.name; }

::testing::AssertionResult sameAsSampleBySample(const Start& c) {
  CorrectionState plain = c.state, ahead = c.state;
  std::vector<float> a(static_cast<std::size_t>(c.most) + 1, -7.0f), b = a;
  const int n = planCorrections(plain, c.rate, a.data(), c.most);
  const int m = planCorrectionsAhead(ahead, c.rate, b.data(), c.most);
  if (n != m) return ::testing::AssertionFailure() << "ran " << m << " samples, sample by sample " << n;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::bit_cast<std::uint32_t>(a[k]) != std::bit_cast<std::uint32_t>(b[k])) {
      return ::testing::AssertionFailure() << "correction " << k << " is " << b[k] << ", sample by sample " << a[k];
    }
  }
  if (plain.residue != ahead.residue || plain.positionUnits != ahead.positionUnits) {
    return ::testing::AssertionFailure() << "state " << ahead.residue << ", " << ahead.positionUnits
                                         << "; sample by sample " << plain.residue << ", " << plain.positionUnits;
  }
  return ::testing::AssertionSuccess();
}

class CorrectionPlan : public ::testing::TestWithParam<Start> {};

TEST_P(CorrectionPlan, AheadGivesWhatSampleBySampleGives) { EXPECT_TRUE(sameAsSampleBySample(GetParam())); }

constexpr std::int64_t kLast = kPeriod - 3 * kStep;
const CorrectionRate kSlow{-3 * kOne + 12345, kStep, kLast, kUnit};  // a little under three units back a sample
const CorrectionRate kFast{2 * kOne + 0x9E3779B9, kStep, kLast, kUnit};

INSTANTIATE_TEST_SUITE_P(
    Edges, CorrectionPlan,
    ::testing::Values(
        Start{"whole_frame", {0, 0}, kFast, 1024}, Start{"slow_code", {kOne - 1, 5}, kSlow, 1023},
        Start{"no_fraction", {0, 1000}, {7 * kOne, kStep, kLast, kUnit}, 515},
        Start{"fraction_only", {kOne - 1, 0}, {1, kStep, kLast, kUnit}, 9},
        // A residue one short of carrying, in a lane and in the samples after them.
        Start{"just_short_of_a_carry_in_lanes", {kOne - 3, 0}, {1, kStep, kLast, kUnit}, 8},
        Start{"just_short_of_a_carry_after_them", {kOne - 6, 0}, {1, kStep, kLast, kUnit}, 5},
        Start{"largest_fraction", {kOne - 1, 0}, {kOne - 1, kStep, kLast, kUnit}, 33},
        Start{"ends_at_the_limit", {0, kLast - 10 * kStep - 21}, kFast, 1024},
        Start{"limit_on_the_last_sample", {0, kLast - 99 * kStep - 2 * 100 - 1}, {2 * kOne, kStep, kLast, kUnit}, 100},
        Start{"first_sample_at_the_limit", {0, kLast - 2}, kFast, 64},
        Start{"first_sample_before_the_start", {0, 2}, kSlow, 64},
        Start{"nothing_asked", {0, 0}, kFast, 0},
        // Outside the closed form: the residue holding units back, a correction that runs
        // the replica backwards, one too large to take ahead, and a step whose multiples
        // over a long frame would pass 64 bits.
        Start{"units_held_back", {3 * kOne + 5, 100}, kFast, 200},
        Start{"running_backwards", {0, kPeriod / 2}, {-(kStep + 3) * kOne, kStep, kLast, kUnit}, 300},
        Start{"huge_rate", {0, 0}, {((std::int64_t{1} << 30) + 1) * kOne, kStep, kLast, kUnit}, 10},
        Start{"huge_step", {0, 0}, {kOne, std::int64_t{1} << 50, std::int64_t{1} << 62, kUnit}, 1 << 20}),
    [](const ::testing::TestParamInfo<Start>& i) { return std::string(i.param.name); });

// Random rates and starts around the limit, including ones on either side of it.
TEST(CorrectionPlanRandom, AheadGivesWhatSampleBySampleGives) {
  std::mt19937_64 rng(12);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::int64_t whole = std::uniform_int_distribution<std::int64_t>(-5, 5)(rng);
    const std::int64_t fraction = static_cast<std::int64_t>(rng() >> 32);
    const std::int64_t step = std::uniform_int_distribution<std::int64_t>(0, 4)(rng) == 0 ? 3 : kStep;
    const int most = std::uniform_int_distribution<int>(0, 1200)(rng);
    const std::int64_t room = std::uniform_int_distribution<std::int64_t>(-20, static_cast<std::int64_t>(most) + 20)(rng);
    Start c{"random",
            {static_cast<std::int64_t>(rng() >> 32), kLast - room * (step + whole)},
            {whole * kOne + fraction, step, kLast, kUnit},
            most};
    ASSERT_TRUE(sameAsSampleBySample(c)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace galtrack
