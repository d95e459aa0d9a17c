// AccumClear under both word precisions, whichever word size this program is built for.
#include "accum_clear.hpp"
#include "lanes.hpp"
#include "precisions.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace galileo {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kMax = std::numeric_limits<float>::max();
const float kSentinel = -7.25f;

using testsupport::same;
using testsupport::show;

// One set of accumulators of width n with its output vector, stepped as a block would.
template <WordPrecision P>
struct Channel {
  std::vector<float> acc, y;
  explicit Channel(int n) : acc(n, kSentinel), y(n, kSentinel) { reset(); }
  void reset() { AccumClear::reset(acc.data(), static_cast<std::int32_t>(acc.size())); }
  const std::vector<float>& step(float s, const std::vector<float>& r, float d) {
    AccumClear::step<P>(acc.data(), static_cast<std::int32_t>(acc.size()), s, r.data(), d, y.data());
    return y;
  }
};

template <class T>
class AccumClearTest : public ::testing::Test {
 protected:
  static constexpr WordPrecision P = T::value;
  using Ch = Channel<P>;
  template <class V>
  static V pick(V ifDouble, V ifSingle) {
    return P == WordPrecision::Double ? ifDouble : ifSingle;
  }
};

TYPED_TEST_SUITE(AccumClearTest, BothPrecisions);

void expectAll(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << where << ", element " << i;
}

TYPED_TEST(AccumClearTest, ResetClearsTheFirstNAndNothingElse) {
  for (const std::int32_t n : {1, 3, 4, 9}) {
    std::vector<float> acc(n + 2, kSentinel);
    acc[0] = -0.0f;  // a negative zero is not the cleared state
    AccumClear::reset(acc.data(), n);
    for (std::int32_t i = 0; i < n; ++i) EXPECT_TRUE(same(acc[i], +0.0f)) << "n " << n << ", element " << i;
    EXPECT_TRUE(same(acc[n], kSentinel));
    EXPECT_TRUE(same(acc[n + 1], kSentinel));
  }
}

// Null pointers show that nothing is read; sentinels that nothing is written.
TYPED_TEST(AccumClearTest, NonPositiveWidthTouchesNothing) {
  constexpr WordPrecision P = TestFixture::P;
  for (const std::int32_t n : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    AccumClear::reset(nullptr, n);
    AccumClear::step<P>(nullptr, n, 1.0f, nullptr, 1.0f, nullptr);

    std::vector<float> acc(8, kSentinel), y(8, kSentinel);
    const std::vector<float> r(8, 1.0f);
    AccumClear::reset(acc.data(), n);
    AccumClear::step<P>(acc.data(), n, 3.0f, r.data(), 0.0f, y.data());
    AccumClear::step<P>(acc.data(), n, 3.0f, r.data(), 1.0f, y.data());
    for (int i = 0; i < 8; ++i) {
      EXPECT_TRUE(same(acc[i], kSentinel)) << "n " << n;
      EXPECT_TRUE(same(y[i], kSentinel)) << "n " << n;
    }
  }
}

TYPED_TEST(AccumClearTest, ScalarIntegrateAndDump) {
  struct Step {
    float s, r, d, y, accAfter;
  };
  const Step run[] = {
      {2.0f, 3.0f, 0.0f, 6.0f, 6.0f},   {1.0f, -1.0f, 0.0f, 5.0f, 5.0f}, {0.5f, 2.0f, 1.0f, 6.0f, 0.0f},
      {1.0f, 1.0f, 0.0f, 1.0f, 1.0f},   {-4.0f, 0.5f, 2.0f, -1.0f, -0.0f}, {3.0f, 1.0f, 0.0f, 3.0f, 3.0f},
  };
  typename TestFixture::Ch ch(1);
  int k = 0;
  for (const Step& st : run) {
    ch.step(st.s, {st.r}, st.d);
    EXPECT_TRUE(same(ch.y[0], st.y)) << "step " << k;
    EXPECT_TRUE(same(ch.acc[0], st.accAfter)) << "step " << k;
    ++k;
  }
}

TYPED_TEST(AccumClearTest, OnlyAPositiveStrobeDumps) {
  struct Row {
    float d;
    bool dumps;
  };
  const Row rows[] = {
      {+0.0f, false}, {-0.0f, false}, {-1.0f, false}, {kNaN, false}, {-kInf, false},
      {1.0f, true},   {1.0e-30f, true}, {kInf, true},  {std::numeric_limits<float>::denorm_min(), true},
  };
  for (const Row& row : rows) {
    typename TestFixture::Ch ch(2);
    ch.step(1.0f, {2.0f, -2.0f}, 0.0f);
    // The strobe's own step outputs the whole sum either way.
    expectAll(ch.step(1.0f, {3.0f, -3.0f}, row.d), {5.0f, -5.0f}, "strobe " + show(row.d));
    expectAll(ch.acc, row.dumps ? std::vector<float>{0.0f, -0.0f} : std::vector<float>{5.0f, -5.0f},
              "strobe " + show(row.d));
    expectAll(ch.step(1.0f, {1.0f, 1.0f}, 0.0f),
              row.dumps ? std::vector<float>{1.0f, 1.0f} : std::vector<float>{6.0f, -4.0f},
              "after strobe " + show(row.d));
  }
}

TYPED_TEST(AccumClearTest, RunDumpAndFreshStart) {
  typename TestFixture::Ch ch(2);
  const std::vector<float> r{1.0f, 2.0f};
  expectAll(ch.step(1.0f, r, 0.0f), {1.0f, 2.0f}, "step 1");
  expectAll(ch.step(1.0f, r, 0.0f), {2.0f, 4.0f}, "step 2");
  expectAll(ch.step(1.0f, r, 0.0f), {3.0f, 6.0f}, "step 3");
  expectAll(ch.step(1.0f, r, 1.0f), {4.0f, 8.0f}, "step 4, dump");
  expectAll(ch.acc, {+0.0f, +0.0f}, "accumulators after the dump");
  expectAll(ch.step(1.0f, r, 0.0f), {1.0f, 2.0f}, "step 5");
}

// The clearing multiplies by zero, so the sign of the dumped sum survives in the
// accumulator, and shows again when the next product is -0.0.
TYPED_TEST(AccumClearTest, DumpOfANegativeSumLeavesNegativeZero) {
  typename TestFixture::Ch dumped(1);
  expectAll(dumped.step(1.0f, {-3.0f}, 1.0f), {-3.0f}, "dump");
  expectAll(dumped.acc, {-0.0f}, "accumulator after the dump");
  expectAll(dumped.step(1.0f, {-0.0f}, 0.0f), {-0.0f}, "-0.0 product after the dump");

  typename TestFixture::Ch fresh(1);
  expectAll(fresh.step(1.0f, {-0.0f}, 0.0f), {+0.0f}, "-0.0 product after a reset");
}

// Elements 0 and 1 overflow to +inf and -inf at a dump; element 2 stays finite throughout.
TYPED_TEST(AccumClearTest, OverflowAtADumpStaysNaNUntilReset) {
  typename TestFixture::Ch ch(3);
  const std::vector<float> r{1.0f, -1.0f, 0.5f};
  expectAll(ch.step(kMax, r, 0.0f), {kMax, -kMax, kMax / 2}, "first step");
  expectAll(ch.step(kMax, r, 1.0f), {kInf, -kInf, kMax}, "overflow at the dump");
  expectAll(ch.acc, {kNaN, kNaN, +0.0f}, "accumulators after the dump");
  const float strobes[] = {0.0f, 1.0f, 0.0f, 1.0f};
  for (const float d : strobes) {
    expectAll(ch.step(1.0f, {1.0f, 1.0f, 1.0f}, d), {kNaN, kNaN, d > 0 ? 2.0f : 1.0f}, "later step");
    if (d > 0) expectAll(ch.acc, {kNaN, kNaN, +0.0f}, "a later dump does not clear NaN");
  }
  ch.reset();
  expectAll(ch.step(1.0f, {1.0f, 1.0f, 1.0f}, 0.0f), {1.0f, 1.0f, 1.0f}, "after reset");
}

// The case that tells the precisions apart, and tells Single from a fused multiply-add: the
// product (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 loses its last term when rounded to single.
TYPED_TEST(AccumClearTest, NearCancellationDependsOnPrecision) {
  const float x = 1.0f + std::ldexp(1.0f, -12);
  const float single = std::ldexp(1.0f, -11);
  const float fused = std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24);
  ASSERT_TRUE(same(std::fma(x, x, -1.0f), fused));  // what a contracted Single would give

  typename TestFixture::Ch ch(1);
  expectAll(ch.step(-1.0f, {1.0f}, 0.0f), {-1.0f}, "set-up");
  expectAll(ch.step(x, {x}, 0.0f), {TestFixture::pick(fused, single)}, "cancellation");
}

TYPED_TEST(AccumClearTest, RoundingOfProductAndSum) {
  struct Row {
    float acc, s, r, ifDouble, ifSingle;
  };
  const float x = 1.0f + std::ldexp(1.0f, -12);
  const Row rows[] = {
      // The product's tie under Single rounds to even; under Double the accumulator breaks it.
      {std::ldexp(1.0f, -40), x, x, 1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23),
       1.0f + std::ldexp(1.0f, -11)},
      // The sum's own tie, the same in both.
      {1.0f, std::ldexp(1.0f, -24), 1.0f, 1.0f, 1.0f},
      // Exact in both.
      {0.5f, 3.0f, 0.25f, 1.25f, 1.25f},
      // Gradual underflow: 1.5·2^-149 rounds to 2^-148 under Single before the sum; under
      // Double the sum 2.5·2^-149 is rounded once, to even.
      {std::numeric_limits<float>::denorm_min(), 1.5f * std::ldexp(1.0f, -75), std::ldexp(1.0f, -74),
       std::ldexp(1.0f, -148), 3.0f * std::ldexp(1.0f, -149)},
  };
  for (const Row& row : rows) {
    typename TestFixture::Ch ch(1);
    ch.acc[0] = row.acc;
    ch.step(row.s, {row.r}, 0.0f);
    EXPECT_TRUE(same(ch.y[0], TestFixture::pick(row.ifDouble, row.ifSingle)))
        << "acc " << show(row.acc) << ", s " << show(row.s) << ", r " << show(row.r);
    EXPECT_TRUE(same(ch.acc[0], ch.y[0]));
  }
}

// A wide vector must give every element exactly what a channel of width 1 gives it: the
// grouped loops and their remainder compute the same thing as the one-by-one loop.
TYPED_TEST(AccumClearTest, WideVectorMatchesElementByElement) {
  std::mt19937 gen(20240613);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  for (const int n : {4, 7, 37}) {
    typename TestFixture::Ch wide(n);
    std::vector<typename TestFixture::Ch> narrow(n, typename TestFixture::Ch(1));
    for (int t = 0; t < 50; ++t) {
      std::vector<float> r(n);
      for (float& v : r) v = value(gen);
      const float s = value(gen);
      const float d = t % 9 == 8 ? 1.0f : 0.0f;
      wide.step(s, r, d);
      for (int i = 0; i < n; ++i) {
        narrow[i].step(s, {r[i]}, d);
        ASSERT_TRUE(same(wide.y[i], narrow[i].y[0])) << "n " << n << ", step " << t << ", element " << i;
        ASSERT_TRUE(same(wide.acc[i], narrow[i].acc[0])) << "n " << n << ", step " << t << ", element " << i;
      }
    }
  }
}

// A frame through run() against the same samples through step(), at widths that take
// every group size (eight, four, single elements), with sums that overflow, cancel and
// dump, and a negative zero strobe; in SSE2's lanes and in AVX2's where this CPU has them.
// The replicas any values, or code chips (0 and ±1 of both signs, where a Double frame
// takes the single-precision loops, with samples that overflow, are infinite or below the
// normal range), or code chips but for one value late in the frame (which sends the frame
// back to the double loops).
enum class Replicas { Any, Chips, ChipsButOne };

TYPED_TEST(AccumClearTest, RunMatchesStepByStepToTheBit) {
  constexpr WordPrecision P = TestFixture::P;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  const float kChips[] = {1.0f, -1.0f, 0.0f, -0.0f};
  for (const Replicas kind : {Replicas::Any, Replicas::Chips, Replicas::ChipsButOne}) {
    for (const std::int32_t n : {1, 3, 4, 7, 8, 13, 20}) {
      SCOPED_TRACE("replicas " + std::to_string(static_cast<int>(kind)) + ", n " + std::to_string(n));
      constexpr std::int32_t kSamples = 300;
      std::vector<float> s(kSamples), d(kSamples), r(static_cast<std::size_t>(n) * kSamples);
      for (int k = 0; k < kSamples; ++k) {
        s[k] = k % 97 == 50 ? kMax : value(rng);
        d[k] = k % 37 == 0 ? 1.0f : (k % 41 == 0 ? -0.0f : 0.0f);
      }
      if (kind == Replicas::Any) {
        for (float& x : r) x = value(rng);
        r[5] = kInf;
      } else {
        for (float& x : r) x = kChips[std::uniform_int_distribution<int>(0, 3)(rng)];
        s[60] = kMax;
        s[61] = kMax;  // two largest sums in a row overflow
        s[120] = -kInf;
        s[121] = 1e-40f;
        s[122] = -std::numeric_limits<float>::denorm_min();
        if (kind == Replicas::ChipsButOne) r[r.size() - 2] = 0.3f;
      }
      for (const SimdLanes lanes : lanesOfThisCpu()) {
        SCOPED_TRACE(nameOf(lanes));
        Channel<P> plain(n);
        std::vector<float> acc(static_cast<std::size_t>(n), 0.0f), y(r.size(), kSentinel);
        AccumClear::run<P>(acc.data(), n, s.data(), r.data(), d.data(), y.data(), kSamples, lanes);
        for (int k = 0; k < kSamples; ++k) {
          const std::vector<float> rk(r.begin() + k * n, r.begin() + (k + 1) * n);
          const std::vector<float> want = plain.step(s[k], rk, d[k]);
          for (std::int32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(same(y[static_cast<std::size_t>(k * n + i)], want[i])) << "sample " << k << ", element " << i;
          }
        }
        for (std::int32_t i = 0; i < n; ++i) EXPECT_TRUE(same(acc[i], plain.acc[i])) << "accumulator " << i;
      }
    }
  }
}

}  // namespace
}  // namespace galileo
