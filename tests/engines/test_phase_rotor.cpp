// PhaseRotor under both word precisions, whichever word size this program is built for.
#include "phase_rotor.hpp"
#include "lanes.hpp"
#include "precisions.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace galileo {

// Bit patterns, so that a −0.0 where +0.0 belongs is a failure.
bool operator==(PhaseAmplitude a, PhaseAmplitude b) {
  return std::bit_cast<std::uint32_t>(a.cosine) == std::bit_cast<std::uint32_t>(b.cosine) &&
         std::bit_cast<std::uint32_t>(a.negSine) == std::bit_cast<std::uint32_t>(b.negSine);
}
void PrintTo(PhaseAmplitude a, std::ostream* os) {
  *os << "(" << (std::signbit(a.cosine) ? "-" : "") << std::fabs(a.cosine) << ", "
      << (std::signbit(a.negSine) ? "-" : "") << std::fabs(a.negSine) << ")";
}

namespace {

constexpr float kFs = 16368000.0f;
constexpr double k2p30 = 1073741824.0;
constexpr double k2p31 = 2147483648.0;
constexpr double k2p32 = 4294967296.0;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The pair of each sector, in sector order.
constexpr PhaseAmplitude kSector[8] = {{3, 0},  {2, -2},  {0, -3}, {-2, -2},
                                       {-3, 0}, {-2, 2}, {0, 3},  {2, 2}};

template <class T>
class PhaseRotorTest : public ::testing::Test {
 protected:
  static constexpr WordPrecision P = T::value;
  using Rotor = PhaseRotor<P>;

  // The thresholds for a whole-number accBits, formed exactly.
  static PhaseAmplitude map(double phase, int accBits) {
    return Rotor::phaseToAmplitude(phase, std::ldexp(1.0f, accBits - 1),
                                   std::ldexp(1.0f, accBits - 2), std::ldexp(1.0f, accBits - 3));
  }
  template <class V>
  static V pick(V ifDouble, V ifSingle) {
    return P == WordPrecision::Double ? ifDouble : ifSingle;
  }
};

TYPED_TEST_SUITE(PhaseRotorTest, BothPrecisions);

TYPED_TEST(PhaseRotorTest, FirstStepAfterResetIsTheCosinePeakWhateverTheInputs) {
  struct Inputs {
    float f, accBits, fs;
  };
  const Inputs cases[] = {
      {4092000.0f, 32, kFs}, {-1000.0f, 32, kFs}, {kNaN, 32, kFs},
      {1e30f, 10, 1.0f},     {0.0f, 0, 1.0f},     {-kInf, 52, kFs},
  };
  for (const Inputs& in : cases) {
    double cell = 12345.0;
    typename TestFixture::Rotor rotor(cell);
    rotor.reset();
    EXPECT_EQ(cell, 0.0);
    EXPECT_EQ(rotor.step(in.f, in.accBits, in.fs), (PhaseAmplitude{3, 0})) << "f = " << in.f;
  }
}

// A full cycle in four increments of 2^30: the fourth lands exactly on 2^32 and wraps to 0.
// A fresh rotor per step, as the block makes one per call, must see the same run.
TYPED_TEST(PhaseRotorTest, QuarterRateVisitsFourSectorsAndWrapsExactly) {
  struct Hit {
    PhaseAmplitude pair;
    double phaseAfter;
  };
  const Hit forwards[] = {{{3, 0}, k2p30}, {{0, -3}, k2p31}, {{-3, 0}, 3 * k2p30}, {{0, 3}, 0.0}};
  const Hit backwards[] = {{{3, 0}, 3 * k2p30}, {{0, 3}, k2p31}, {{-3, 0}, k2p30}, {{0, -3}, 0.0}};
  for (const float f : {4092000.0f, -4092000.0f}) {
    const Hit* run = f > 0 ? forwards : backwards;
    double cell = 0.0;
    for (int i = 0; i < 12; ++i) {
      const Hit& want = run[i % 4];
      EXPECT_EQ(typename TestFixture::Rotor(cell).step(f, 32, kFs), want.pair)
          << "f = " << f << ", step " << i;
      EXPECT_EQ(cell, want.phaseAfter) << "f = " << f << ", step " << i;
    }
  }
}

TYPED_TEST(PhaseRotorTest, NegativeFrequencyStepsBackAcrossZero) {
  double cell = 0.0;
  typename TestFixture::Rotor rotor(cell);
  EXPECT_EQ(TestFixture::Rotor::phaseIncrement(-1000.0f, k2p32, kFs), 4294704896u);
  EXPECT_EQ(rotor.step(-1000.0f, 32, kFs), (PhaseAmplitude{3, 0}));
  EXPECT_EQ(cell, 4294704896.0);
  EXPECT_EQ(rotor.step(-1000.0f, 32, kFs), (PhaseAmplitude{2, 2}));
  EXPECT_EQ(cell, 4294442496.0);  // 8589409792 wrapped once
}

TYPED_TEST(PhaseRotorTest, SectorEdges) {
  struct Row {
    int accBits;
    double phase;
    PhaseAmplitude pair;
  };
  const Row rows[] = {
      {32, 0.0, {3, 0}},
      {32, 536870911.0, {3, 0}},
      {32, 536870912.0, {2, -2}},
      {32, 1073741823.0, {2, -2}},
      {32, 1073741824.0, {0, -3}},
      {32, 1610612735.0, {0, -3}},
      {32, 1610612736.0, {-2, -2}},
      {32, 2147483647.0, {-2, -2}},
      {32, 2147483648.0, {-3, 0}},
      {32, 2684354559.0, {-3, 0}},
      {32, 2684354560.0, {-2, 2}},
      {32, 3221225471.0, {-2, 2}},
      {32, 3221225472.0, {0, 3}},
      {32, 3758096383.0, {0, 3}},
      {32, 3758096384.0, {2, 2}},
      {32, 4294967295.0, {2, 2}},
      // At or above one cycle: the last sector.
      {32, 4294967296.0, {2, 2}},
      {32, 4503599627370496.0, {2, 2}},
      {10, 1024.0, {2, 2}},
      {10, 4294966271.0, {2, 2}},
      // The phase is counts, not an angle: a smaller accBits reads it against a smaller cycle.
      {31, 1073741824.0, {-3, 0}},
      {0, 0.0, {3, 0}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TestFixture::map(r.phase, r.accBits), r.pair)
        << "accBits " << r.accBits << ", phase " << r.phase;
    // Through step with f = 0: the same pair, and a phase inside the cycle stays put.
    if (r.phase < std::ldexp(1.0, r.accBits)) {
      double cell = r.phase;
      EXPECT_EQ(typename TestFixture::Rotor(cell).step(0.0f, r.accBits, kFs), r.pair);
      EXPECT_EQ(cell, r.phase);
    }
  }
}

// Every whole accBits the block accepts: the sector starts k·E and the points half a
// sector before them fall where they belong, so the single-precision threshold sums never
// move an edge.
TYPED_TEST(PhaseRotorTest, SectorStartsForEveryWholeAccBits) {
  for (int n = 0; n <= 52; ++n) {
    const double e = std::ldexp(1.0, n - 3);
    for (int k = 1; k < 8; ++k) {
      EXPECT_EQ(TestFixture::map(k * e, n), kSector[k]) << "accBits " << n << ", k " << k;
      EXPECT_EQ(TestFixture::map(k * e - e / 2, n), kSector[k - 1])
          << "accBits " << n << ", k " << k;
    }
  }
}

// A fractional accBits: the exponents N − 1 and N − 2 of the half and quarter cycle are
// working values, rounded to single under Single and held in double under Double; at
// N = 0.1 a single cannot hold them, and the powers differ in their last bits.
TYPED_TEST(PhaseRotorTest, FractionalAccBitsKeepsItsExponentsInTheWorkingPrecision) {
  const typename TestFixture::Rotor::Plan plan = TestFixture::Rotor::plan(0.1f);
  EXPECT_EQ(plan.thresholds[3], TestFixture::pick(0x1.125fbep-1, 0x1.125fc0p-1));  // H
  EXPECT_EQ(plan.thresholds[1], TestFixture::pick(0x1.125fbep-2, 0x1.125fc0p-2));  // Q
}

TYPED_TEST(PhaseRotorTest, PhaseIncrement) {
  struct Row {
    float f, modulus, fs;
    std::uint32_t ifDouble, ifSingle;
  };
  const float m32 = 4294967296.0f;
  const Row rows[] = {
      {4092000.0f, m32, kFs, 1073741824u, 1073741824u},
      // 24 significant bits under Single: a multiple of 128 in this range.
      {4092001.0f, m32, kFs, 1073742086u, 1073742080u},
      {-1000.0f, m32, kFs, 4294704896u, 4294704896u},
      {0.0f, m32, kFs, 0u, 0u},
      // Truncation toward zero, then modulo 2^32.
      {262400.25f, 1.0f, 1.0f, 262400u, 262400u},
      {-262400.25f, 1.0f, 1.0f, 4294704896u, 4294704896u},
      {-0.5f, 1.0f, 1.0f, 0u, 0u},
      {16777215.0f, 256.0f, 1.0f, 4294967040u, 4294967040u},  // just below 2^32
      {-2147483648.0f, 1.0f, 1.0f, 2147483648u, 2147483648u},  // −2^31, the lowest in range
      // Outside [−2^31, 2^32) each precision keeps its own build's conversion.
      {16777216.0f, 256.0f, 1.0f, 0u, 0u},                  // 2^32
      {16777218.0f, 256.0f, 1.0f, 0u, 512u},                // 2^32 + 512
      {-2147483904.0f, 1.0f, 1.0f, 2147483648u, 2147483392u},  // −2^31 − 256
      {-8590983168.0f, 1.0f, 1.0f, 2147483648u, 4293918720u},  // −2^33 − 2^20
      {9223372036854775808.0f, 1.0f, 1.0f, 0u, 0u},            // 2^63
      {-1e30f, 1.0f, 1.0f, 2147483648u, 0u},
      {kInf, 1.0f, 1.0f, 0u, 0u},
      {-kInf, 1.0f, 1.0f, 2147483648u, 0u},
      {kNaN, m32, kFs, 2147483648u, 0u},
      {0.0f, kInf, kFs, 2147483648u, 0u},  // 0·∞
      // The single-precision product overflows; the double one does not.
      {1e33f, 1048576.0f, 1e33f, 1048576u, 0u},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TestFixture::Rotor::phaseIncrement(r.f, r.modulus, r.fs),
              TestFixture::pick(r.ifDouble, r.ifSingle))
        << "f " << r.f << ", M " << r.modulus << ", fs " << r.fs;
  }
}

// accBits = 10 and sampleRate = 1024 make the frequency word equal to f. An increment of
// 2^N or more is added whole and only one cycle taken off, so the phase leaves the cycle,
// reads as the last sector, and smaller increments bring it back.
TYPED_TEST(PhaseRotorTest, IncrementsOfOneCycleOrMore) {
  struct Row {
    double phase;
    float f;
    PhaseAmplitude pair;
    double phaseAfter;
  };
  const Row rows[] = {
      {0.0, 1024.0f, {3, 0}, 0.0},                   // exactly one cycle
      {0.0, 1029.0f, {3, 0}, 5.0},
      {1000.0, 3000.0f, {2, 2}, 2976.0},
      {0.0, -1.0f, {3, 0}, 4294966271.0},            // u = 2^32 − 1
      {4294966271.0, -1.0f, {2, 2}, 8589932542.0},
      {4294966271.0, 1000.0f, {2, 2}, 4294966247.0},  // back by 2^N − u
  };
  for (const Row& r : rows) {
    double cell = r.phase;
    EXPECT_EQ(typename TestFixture::Rotor(cell).step(r.f, 10, 1024.0f), r.pair)
        << "phase " << r.phase << ", f " << r.f;
    EXPECT_EQ(cell, r.phaseAfter) << "phase " << r.phase << ", f " << r.f;
  }
}

// A run through run() against the same samples through step(), for lengths around the
// lane widths and the chunk of phases held between the passes: frequencies held long
// enough for the phases to go in lanes (wrapping to exactly 0, sums of exactly one cycle,
// stepping backwards, at the top of 52 bits), runs of every short length, a new frequency at every sample, increments
// of a cycle or more that leave the cycle and come back, and starting phases above the
// cycle or not whole, where the lanes must not be taken. The sectors in SSE2's lanes, and in
// AVX2's where this CPU has them; from the eighths of the cycle for a word length, and by
// the thresholds passed for a NaN word length and for thresholds that are not a power of
// two's eighths.
TYPED_TEST(PhaseRotorTest, RunMatchesStepByStepToTheBit) {
  using Rotor = typename TestFixture::Rotor;
  struct Case {
    const char* name;
    double phase;
    float accBits;
    float fs;
    float (*f)(int k);
    // Thresholds of a cycle of 1000 counts (not a power of two) in place of the word
    // length's.
    bool thousandCounts = false;
  };
  const Case cases[] = {
      {"quarter rate", 0.0, 32, kFs, [](int) { return 4092000.0f; }},
      {"quarter rate, sums landing on the cycle", k2p30, 32, kFs, [](int) { return 4092000.0f; }},
      {"held, backwards", 123456.0, 32, kFs, [](int) { return -1000.0f; }},
      {"held, top of 52 bits", 4503599627370000.0, 52, kFs, [](int) { return 4092001.0f; }},
      {"runs of 1 to 12", 0.0, 32, kFs, [](int k) { return 1000.0f * static_cast<float>((k * k / 7) % 12); }},
      {"new at every sample", 7.0, 32, kFs, [](int k) { return 3e5f * static_cast<float>(k % 29) - 4e6f; }},
      {"a cycle or more, then back", 0.0, 10, 1024.0f, [](int k) { return k % 100 < 40 ? -1.0f : 1000.0f; }},
      {"above the cycle at the start", 5000.0, 10, 1024.0f, [](int) { return 3.0f; }},
      {"not whole at the start", 0.5, 32, kFs, [](int) { return 4092000.0f; }},
      // Sums past 2^52 round off the half count: the steps after differ from any sum of
      // the starting phase.
      {"not whole, near the top of 52 bits", 4503591037435904.5, 52, kFs, [](int) { return 7.8f; }},
      {"one count a cycle", 0.0, 0, 1.0f, [](int) { return 0.25f; }},
      {"NaN frequency", 0.0, 32, kFs, [](int k) { return k < 20 ? kNaN : 1e30f; }},
      {"NaN word length", 0.0, kNaN, kFs, [](int) { return 4092000.0f; }},
      {"a cycle of 1000 counts", 0.0, 32, kFs, [](int k) { return 1e4f * static_cast<float>(k % 7); }, true},
  };
  for (const Case& c : cases) {
    for (const SimdLanes l : lanesOfThisCpu()) {
      SCOPED_TRACE(nameOf(l));
      for (const std::int32_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 255, 256, 257, 1000}) {
        std::vector<float> f(static_cast<std::size_t>(n));
        for (std::int32_t k = 0; k < n; ++k) f[k] = c.f(k);
        const typename Rotor::Plan plan =
            c.thousandCounts ? Rotor::planOf(1000.0f, 500.0f, 250.0f, 125.0f) : Rotor::plan(c.accBits);
        double plainPhase = c.phase, runPhase = c.phase;
        std::vector<float> cosine(f.size(), -7.0f), negSine(f.size(), -7.0f);
        Rotor(runPhase).run(f.data(), plan, c.fs, cosine.data(), negSine.data(), n, l);
        for (std::int32_t k = 0; k < n; ++k) {
          const PhaseAmplitude want = Rotor(plainPhase).step(f[k], plan, c.fs);
          ASSERT_EQ((PhaseAmplitude{cosine[k], negSine[k]}), want) << c.name << ", n " << n << ", sample " << k;
        }
        EXPECT_EQ(std::bit_cast<std::uint64_t>(runPhase), std::bit_cast<std::uint64_t>(plainPhase))
            << c.name << ", n " << n;
      }
    }
  }
}

}  // namespace
}  // namespace galileo
