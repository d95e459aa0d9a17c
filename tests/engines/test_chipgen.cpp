// ChipGen: its edge cases (carries, wraps, epoch ends) and its handling of inputs beyond
// its limits, for both members and both precisions in the same binary (built for 32 and
// 64 bits; the 32-bit binary runs the Double path under SSE, without x87).
//
// Tables are synthetic and exactly L long: table1[j] = j + 1, table2[j] = -(j + 1), so a
// replica value names the chip read and its sign; any read outside them is a heap overflow
// (caught by the sanitizer build).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <random>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "chipgen.hpp"

namespace {

using galileo::ChipGen;
using galileo::ChipGenState;
using galileo::WordPrecision;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One instantiation of the engine, reached through plain function pointers so that test
// tables can name it as data.
struct Engine {
  const char* name;
  int32_t L;
  float R;
  bool boc;
  WordPrecision prec;
  float fsDefault;  // four samples per chip at N = 10 (inc = 256)
  float (*modulus)(float);
  uint32_t (*phaseIncrement)(float, float, float);
  void (*applyCorrection)(ChipGenState&, float, float);
  void (*computeTaps)(const ChipGenState&, const float*, const float*, const float*, int32_t,
                      float, float*, float*);
  float (*epochFlag)(const ChipGenState&, float, float, uint32_t);
  void (*advance)(ChipGenState&, float, uint32_t, float);
};

template <class Mem, WordPrecision P>
Engine makeEngine(const char* name, float fsDefault) {
  using G = ChipGen<Mem, P>;
  return {name,          Mem::length,         Mem::chipRate, Mem::subcarrier, P,
          fsDefault,     &G::modulus,         &G::phaseIncrement,
          &G::applyCorrection, &G::computeTaps, &G::epochFlag, &G::advance};
}

const Engine kE1D = makeEngine<galileo::E1Member, WordPrecision::Double>("E1/Double", 4092000.0f);
const Engine kE1S = makeEngine<galileo::E1Member, WordPrecision::Single>("E1/Single", 4092000.0f);
const Engine kE5D = makeEngine<galileo::E5aMember, WordPrecision::Double>("E5a/Double", 40920000.0f);
const Engine kE5S = makeEngine<galileo::E5aMember, WordPrecision::Single>("E5a/Single", 40920000.0f);
const Engine* const kAll[] = {&kE1D, &kE1S, &kE5D, &kE5S};

// A value k + l x L (chip index, tap offset or table index) written for either member.
struct Lin {
  double k;
  double l = 0;
  double of(const Engine& e) const { return k + l * e.L; }
  float f(const Engine& e) const { return static_cast<float>(of(e)); }
};
constexpr Lin kEnd{-1, 1};  // L - 1

// A code table whose entry j is sign·(j + 1), so that a wrong index or a swapped code
// shows in the value read.
std::vector<float> countingTable(int32_t length, float sign) {
  std::vector<float> table(static_cast<std::size_t>(length));
  for (int32_t j = 0; j < length; ++j) table[static_cast<std::size_t>(j)] = sign * static_cast<float>(j + 1);
  return table;
}

// The block's two phases for one sample, with the usual defaults (N = 10, P = 1, u = 0).
struct Channel {
  const Engine& e;
  float N = 10.0f;
  float fs;
  float P = 1.0f;
  std::vector<float> taps{0.0f};
  std::vector<float> t1, t2, r1, r2;
  ChipGenState st{};
  float flag = 0.0f;
  double phase = 0.0;

  explicit Channel(const Engine& eng)
      : e(eng), fs(eng.fsDefault), t1(countingTable(eng.L, 1.0f)), t2(countingTable(eng.L, -1.0f)) {
    reset();
  }
  void reset() { st = {0.0f, 0.0f, 0.0f}; }
  void output(float u = 0.0f) {
    const float M = e.modulus(N);
    const uint32_t inc = e.phaseIncrement(M, e.R, fs);
    e.applyCorrection(st, u, M);
    r1.assign(taps.size(), 99999.0f);
    r2.assign(taps.size(), 99999.0f);
    e.computeTaps(st, t1.data(), t2.data(), taps.data(), static_cast<int32_t>(taps.size()), M,
                  r1.data(), r2.data());
    flag = e.epochFlag(st, P, M, inc);
    phase = galileo::toDouble(st.phaseAcc);
  }
  void update() {
    const float M = e.modulus(N);
    e.advance(st, M, e.phaseIncrement(M, e.R, fs), P);
  }
  void sample(float u = 0.0f) {
    output(u);
    update();
  }
  // Replica 1 value for table index j with BOC sign (E1 only; E5a ignores the sign).
  float expect(int32_t j, int sign) const { return (e.boc && sign < 0 ? -1.0f : 1.0f) * (j + 1); }
};

#define EXPECT_STATE(s, acc, chip, per)          \
  do {                                           \
    EXPECT_EQ((s).phaseAcc, (acc)) << "phaseAcc"; \
    EXPECT_EQ((s).chipIndex, (chip)) << "chipIndex"; \
    EXPECT_EQ((s).periodIndex, (per)) << "periodIndex"; \
  } while (0)

// Replica 2 must always be the negation of replica 1 with these tables (same index, same sign).
void expectReplica2Mirrors(const Channel& c) {
  for (size_t i = 0; i < c.r1.size(); ++i) EXPECT_EQ(c.r2[i], -c.r1[i]) << "tap " << i;
}

// ---- modulus and increment ----------------------------------------------------------------

TEST(ChipGenModulus, PowerOfTwoRoundedToSingle) {
  struct Row { float N; float M; };
  const Row rows[] = {{0, 1.0f}, {10, 1024.0f}, {24, 16777216.0f}, {25, 33554432.0f},
                      {32, 4294967296.0f}, {127, std::ldexp(1.0f, 127)}, {128, kInf}, {-1, 0.5f}};
  for (const Engine* e : kAll) {
    for (const Row& r : rows) EXPECT_EQ(e->modulus(r.N), r.M) << e->name << " N=" << r.N;
  }
}

// The fast path for whole N in 0 ... 127 must equal the formula s(pow(2.0, N)) exactly,
// and everything else must still go through the formula.
TEST(ChipGenModulus, MatchesPowFormula) {
  std::vector<float> Ns = {-0.0f, 0.5f, 10.5f, 11.3f, 126.99999f, 127.5f, 128.0f, 1e9f,
                           -1.0f, -149.0f, -150.0f, -1e9f, kNaN, kInf, -kInf};
  for (int n = -200; n <= 200; ++n) Ns.push_back(static_cast<float>(n));
  for (const Engine* e : kAll) {
    for (const float N : Ns) {
      const float want = galileo::toSingle(std::pow(2.0, galileo::toDouble(N)));
      const float got = e->modulus(N);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << e->name << " N=" << N;
      } else {
        EXPECT_EQ(got, want) << e->name << " N=" << N;
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << e->name << " N=" << N;
      }
    }
  }
}

struct IncRow {
  const Engine* e;
  float N;
  float fs;
  uint32_t inc;
  const char* what;
};
const IncRow kIncRows[] = {
    {&kE1D, 10, 4092000.0f, 256, "E1 four samples per chip"},
    {&kE1S, 10, 4092000.0f, 256, "E1 four samples per chip"},
    {&kE5D, 10, 40920000.0f, 256, "E5a four samples per chip"},
    {&kE5S, 10, 40920000.0f, 256, "E5a four samples per chip"},
    {&kE5D, 24, 40000000.0f, 4290772, "q = 4290772.992 truncated"},
    {&kE5S, 24, 40000000.0f, 4290773, "q rounded to single first"},
    {&kE5D, 32, 40920000.0f, 1073741824, "2^30"},
    {&kE5S, 32, 40920000.0f, 1073741824, "2^30"},
    {&kE1D, 0, 4092000.0f, 0, "N = 0"},
    {&kE1S, 0, 4092000.0f, 0, "N = 0"},
    // Double means double, not x87 extended: the quotient 3801848416.99999998 rounds up to
    // a whole number in double (extended precision would truncate to ...416).
    {&kE1D, 32, 1155688.25f, 3801848417u, "double rounding, not extended"},
    {&kE1S, 32, 1155688.25f, 3801848320u, "single rounding (spacing 256)"},
};
TEST(ChipGenIncrement, KnownValues) {
  for (const IncRow& r : kIncRows) {
    EXPECT_EQ(r.e->phaseIncrement(r.e->modulus(r.N), r.e->R, r.fs), r.inc)
        << r.e->name << ": " << r.what;
  }
}

// q outside [0, 2^32) gives a fixed increment, never an out-of-range conversion.
const IncRow kIncOutOfRange[] = {
    {&kE1D, 10, 0.0f, 0, "fs = 0: q = +inf"},
    {&kE1S, 10, 0.0f, 0, "fs = 0: q = +inf"},
    {&kE1D, 10, -0.0f, 0, "fs = -0: q = -inf"},
    {&kE1S, 10, -0.0f, 0, "fs = -0: q = -inf"},
    {&kE1D, 10, -4092000.0f, 0, "fs < 0"},
    {&kE1S, 10, -4092000.0f, 0, "fs < 0"},
    {&kE1D, 10, kNaN, 0, "fs = NaN"},
    {&kE1S, 10, kNaN, 0, "fs = NaN"},
    {&kE1D, 10, kInf, 0, "fs = inf: q = 0"},
    {&kE1S, 10, kInf, 0, "fs = inf: q = 0"},
    {&kE1D, kNaN, 4092000.0f, 0, "N = NaN"},
    {&kE1S, kNaN, 4092000.0f, 0, "N = NaN"},
    {&kE1D, 128, 4092000.0f, 0, "M = inf"},
    {&kE1S, 128, 4092000.0f, 0, "M = inf"},
    {&kE1D, 32, 1023000.0f, 0, "q = 2^32 exactly"},
    {&kE1S, 32, 1023000.0f, 0, "q = 2^32: low 32 bits of 2^32"},
    {&kE1D, 32, 1000000.0f, 0, "q = 4393751543.8 >= 2^32"},
    {&kE1S, 32, 1000000.0f, 98784256u, "low 32 bits of s(q) = 4393751552"},
    {&kE1D, 64, 1000000.0f, 0, "q ~ 1.9e19 >= 2^63"},
    {&kE1S, 64, 1000000.0f, 0, "q ~ 1.9e19 >= 2^63"},
    {&kE5S, 36, 10230000.0f, 0, "q = 2^36: low 32 bits are 0"},
};
TEST(ChipGenOutOfRange, IncrementOutsideRangeIsFixed) {
  for (const IncRow& r : kIncOutOfRange) {
    EXPECT_EQ(r.e->phaseIncrement(r.e->modulus(r.N), r.e->R, r.fs), r.inc)
        << r.e->name << ": " << r.what;
  }
}

// ---- taps ---------------------------------------------------------------------------------

TEST(ChipGenTaps, FirstSample) {
  for (const Engine* e : kAll) {
    SCOPED_TRACE(e->name);
    Channel c(*e);
    c.taps = {0.0f, 0.5f, -0.25f};
    c.output();
    EXPECT_EQ(c.phase, 0.0);
    EXPECT_EQ(c.flag, 0.0f);
    // j = 0 sign +1; p = 512 = h: j = 0 sign -1; d = -1, p = 768: j = -1 -> L - 1, sign -1.
    const std::vector<float> want = {c.expect(0, +1), c.expect(0, -1), c.expect(e->L - 1, -1)};
    EXPECT_EQ(c.r1, want);
    expectReplica2Mirrors(c);
  }
}

TEST(ChipGenTaps, ThirdSampleCarriesIntoNextChip) {
  for (const Engine* e : kAll) {
    SCOPED_TRACE(e->name);
    Channel c(*e);
    c.taps = {0.0f, 0.5f, 0.25f};
    c.sample();
    c.sample();
    c.output();
    EXPECT_EQ(c.phase, 512.0);
    // tap 0.5: p = 1024 > 1023 -> j = 1, p = 0, sign +1. Tap 0.25: p = 768, sign -1.
    const std::vector<float> want = {c.expect(0, -1), c.expect(1, +1), c.expect(0, -1)};
    EXPECT_EQ(c.r1, want);
    expectReplica2Mirrors(c);
  }
}

TEST(ChipGenTaps, NoTapsFillNothing) {
  for (const Engine* e : kAll) {
    Channel c(*e);
    float out1 = 7.0f, out2 = 7.0f;
    const float tap = 0.0f;
    for (int32_t K : {0, -1, INT32_MIN}) {
      e->computeTaps(c.st, c.t1.data(), c.t2.data(), &tap, K, 1024.0f, &out1, &out2);
    }
    EXPECT_EQ(out1, 7.0f) << e->name;
    EXPECT_EQ(out2, 7.0f) << e->name;
  }
}

// ---- epochs -------------------------------------------------------------------------------

TEST(ChipGenEpoch, FlagOnLastSampleOfEveryEpoch) {
  for (const Engine* e : kAll) {
    SCOPED_TRACE(e->name);
    Channel c(*e);
    const int64_t perEpoch = 4 * static_cast<int64_t>(e->L);  // 16368 for E1, 40920 for E5a
    int flags = 0;
    for (int64_t n = 1; n <= 3 * perEpoch; ++n) {
      c.output();
      EXPECT_EQ(c.phase, 256.0 * ((n - 1) % 4));
      if (n % perEpoch == 0) {
        ASSERT_EQ(c.flag, 1.0f) << "sample " << n;
        EXPECT_STATE(c.st, 768.0f, static_cast<float>(e->L - 1), 0.0f);
        c.update();
        EXPECT_STATE(c.st, 0.0f, 0.0f, 0.0f);
        ++flags;
      } else {
        ASSERT_EQ(c.flag, 0.0f) << "sample " << n;
        c.update();
      }
    }
    EXPECT_EQ(flags, 3);
  }
}

// P per row: which of the first six code periods end with a flag, and the period index
// at the start of each of them.
struct PeriodRow {
  float P;
  std::vector<int> flaggedPeriods;  // 1-based
  std::vector<float> periodIndexAtStart;
};
const PeriodRow kPeriodRows[] = {
    {1.0f, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0}},
    {3.0f, {3, 6}, {0, 1, 2, 0, 1, 2}},
    {2.5f, {}, {0, 1, 0, 1, 0, 1}},  // counts 0, 1; 2 > 1.5 returns to 0
    {0.5f, {}, {0, 0, 0, 0, 0, 0}},
    {0.0f, {}, {0, 0, 0, 0, 0, 0}},
    {-2.0f, {}, {0, 0, 0, 0, 0, 0}},
};
TEST(ChipGenEpoch, PeriodsPerEpoch) {
  for (const Engine* e : kAll) {
    for (const PeriodRow& r : kPeriodRows) {
      SCOPED_TRACE(std::string(e->name) + " P=" + std::to_string(r.P));
      Channel c(*e);
      c.P = r.P;
      const int64_t perPeriod = 4 * static_cast<int64_t>(e->L);
      std::vector<int> flagged;
      std::vector<float> atStart;
      for (int period = 1; period <= 6; ++period) {
        atStart.push_back(c.st.periodIndex);
        for (int64_t n = 1; n <= perPeriod; ++n) {
          c.output();
          if (c.flag != 0.0f) {
            ASSERT_EQ(c.flag, 1.0f);
            ASSERT_EQ(n, perPeriod) << "flag before the last sample of period " << period;
            flagged.push_back(period);
          }
          c.update();
        }
      }
      EXPECT_EQ(flagged, r.flaggedPeriods);
      EXPECT_EQ(atStart, r.periodIndexAtStart);
    }
  }
}

// ---- corrections --------------------------------------------------------------------------

struct CorrRow {
  const char* what;
  float acc0; Lin chip0; float per0;  // state before the sample
  float P;
  float u;
  float acc1; Lin chip1;               // state after the correction (period unchanged)
  Lin tapChip; int tapSign;            // what tap 0 reads
  int updates;                         // updates after the output phase
  float acc2; Lin chip2; float per2;   // state after them
};
const CorrRow kCorrRows[] = {
    {"u = 3 on the first sample", 0, {0}, 0, 1, 3.0f, 0, {3}, {3}, +1, 1, 256, {3}, 0},
    {"u = 3 at the end of the code: counted at the carry", 768, kEnd, 0, 3, 3.0f,
     768, {2, 1}, {2}, -1, 1, 0, {0}, 1},
    {"u = -0.25 on the first sample: chip -1, no period count at its carry", 0, {0}, 0, 3,
     -0.25f, 768, {-1}, kEnd, -1, 1, 0, {0}, 0},
    {"u = 0.5 at the end of the last period: no flag, chip L reads 0, carries to 0", 768,
     kEnd, 2, 3, 0.5f, 256, {0, 1}, {0}, +1, 3, 0, {0}, 0},
};
TEST(ChipGenCorrection, DefinedCases) {
  for (const Engine* e : kAll) {
    for (const CorrRow& r : kCorrRows) {
      SCOPED_TRACE(std::string(e->name) + ": " + r.what);
      Channel c(*e);
      c.P = r.P;
      c.st = {r.acc0, r.chip0.f(*e), r.per0};
      c.output(r.u);
      EXPECT_STATE(c.st, r.acc1, r.chip1.f(*e), r.per0);
      EXPECT_EQ(c.r1[0], c.expect(static_cast<int32_t>(r.tapChip.of(*e)), r.tapSign));
      expectReplica2Mirrors(c);
      EXPECT_EQ(c.flag, 0.0f);
      EXPECT_EQ(c.phase, galileo::toDouble(r.acc1));
      for (int k = 0; k < r.updates; ++k) {
        c.update();
        if (k + 1 < r.updates) {
          c.output();
          EXPECT_EQ(c.flag, 0.0f);
        }
      }
      EXPECT_STATE(c.st, r.acc2, r.chip2.f(*e), r.per2);
    }
  }
}

// Without the correction the same sample of the last row would carry the flag.
TEST(ChipGenCorrection, SameSampleWithoutCorrectionFlags) {
  for (const Engine* e : kAll) {
    Channel c(*e);
    c.P = 3;
    c.st = {768.0f, static_cast<float>(e->L - 1), 2.0f};
    c.output();
    EXPECT_EQ(c.flag, 1.0f) << e->name;
  }
}

TEST(ChipGenCorrection, QuarterChipHeldFourSamplesMovesOneChip) {
  for (const Engine* e : kAll) {
    Channel a(*e), b(*e);
    for (int n = 0; n < 4; ++n) {
      a.sample(0.25f);
      b.sample();
    }
    EXPECT_EQ(a.st.chipIndex, b.st.chipIndex + 1.0f) << e->name;
    EXPECT_EQ(a.st.phaseAcc, b.st.phaseAcc) << e->name;
  }
}

// ---- N = 0 and N = 25 ---------------------------------------------------------------------

TEST(ChipGenAccBits, ZeroBitsMovesOnlyByCorrections) {
  for (const Engine* e : kAll) {
    SCOPED_TRACE(e->name);
    Channel c(*e);
    c.N = 0;
    EXPECT_EQ(e->modulus(c.N), 1.0f);
    EXPECT_EQ(e->phaseIncrement(1.0f, e->R, c.fs), 0u);
    for (int n = 0; n < 1000; ++n) c.sample();
    EXPECT_STATE(c.st, 0.0f, 0.0f, 0.0f);
    c.sample(2.75f);  // w = 2; f x M = 0.75 floors to 0
    EXPECT_STATE(c.st, 0.0f, 2.0f, 0.0f);
  }
}

// N = 25 (M = 2^25; singles near M are spaced 2 below it, 4 above).
struct Bits25Row {
  const Engine* e;
  float flag;              // epochFlag on (M - 2, L - 1, 0), P = 1, inc = 1
  ChipGenState afterFlag;  // after advance with inc = 1 (chip relative to L - 1 via -1 below)
  ChipGenState exactM1;    // (M - 2, 5, 0) advanced once with inc = 3: reaches exactly M
  ChipGenState exactM2;    // ... and once more
};
constexpr float kM25 = 33554432.0f;
const Bits25Row kBits25Rows[] = {
    // Double: sum M - 1 is not above M - 1, but advance rounds it to M and carries.
    {&kE1D, 0.0f, {0, 0, 0}, {0, 6, 0}, {3, 6, 0}},
    {&kE5D, 0.0f, {0, 0, 0}, {0, 6, 0}, {3, 6, 0}},
    // Single: both tests see M against s(M - 1) = M; a value of exactly M carries only
    // when the next step raises it above M (s(M + 3) = M + 4).
    {&kE1S, 0.0f, {kM25, -1, 0}, {kM25, 5, 0}, {4, 6, 0}},
    {&kE5S, 0.0f, {kM25, -1, 0}, {kM25, 5, 0}, {4, 6, 0}},
};
TEST(ChipGenAccBits, TwentyFiveBits) {
  for (const Bits25Row& r : kBits25Rows) {
    SCOPED_TRACE(r.e->name);
    const float M = r.e->modulus(25);
    ASSERT_EQ(M, kM25);
    const float last = static_cast<float>(r.e->L - 1);

    ChipGenState s{M - 2.0f, last, 0.0f};
    EXPECT_EQ(r.e->epochFlag(s, 1.0f, M, 1), r.flag);
    r.e->advance(s, M, 1, 1.0f);
    const float chipWant = r.afterFlag.chipIndex < 0 ? last : r.afterFlag.chipIndex;
    EXPECT_STATE(s, r.afterFlag.phaseAcc, chipWant, r.afterFlag.periodIndex);
    if (r.e->prec == WordPrecision::Single) {
      EXPECT_EQ(r.e->epochFlag(s, 1.0f, M, 1), 0.0f) << "stuck at M: s(M + 1) = M";
    }

    ChipGenState t{M - 2.0f, 5.0f, 0.0f};
    r.e->advance(t, M, 3, 1.0f);
    EXPECT_STATE(t, r.exactM1.phaseAcc, r.exactM1.chipIndex, r.exactM1.periodIndex);
    r.e->advance(t, M, 3, 1.0f);
    EXPECT_STATE(t, r.exactM2.phaseAcc, r.exactM2.chipIndex, r.exactM2.periodIndex);

    // A correction landing exactly on M: Double carries at once, Single keeps M.
    ChipGenState v{M - 2.0f, 5.0f, 0.0f};
    r.e->applyCorrection(v, 3.0f / M, M);  // f x M = 3: s(M - 2 + 3) = M
    if (r.e->prec == WordPrecision::Double) {
      EXPECT_STATE(v, 0.0f, 6.0f, 0.0f);
    } else {
      EXPECT_STATE(v, M, 5.0f, 0.0f);
    }
  }
}

// The other quantities that Single rounds and Double keeps exact, where the rounding shows.
TEST(ChipGenPrecision, SingleRoundsProductBeforeFloor) {
  // A fractional N gives a modulus that is not a power of two: M = s(2^11.5) =
  // 2896.309326171875, and f = s(0.38152) gives f x M = 1104.99994 (floor 1104) while
  // s(f x M) = 1105. From phaseAcc 1791 the tap (and the correction) carries only under
  // Single.
  for (const Engine* e : kAll) {
    SCOPED_TRACE(e->name);
    const bool single = e->prec == WordPrecision::Single;
    Channel c(*e);
    c.N = 11.5f;
    ASSERT_EQ(e->modulus(c.N), 2896.309326171875f);
    c.st = {1791.0f, 0.0f, 0.0f};
    c.taps = {0.38152f};
    c.output();
    // Double: p = 2895, chip 0, p >= h: sign -1. Single: p = 2896 carries, chip 1,
    // p = s(2896 - M) = -0.309326171875 < h: sign +1.
    EXPECT_EQ(c.r1[0], single ? c.expect(1, +1) : c.expect(0, -1));
    c.st = {1791.0f, 0.0f, 0.0f};
    e->applyCorrection(c.st, 0.38152f, e->modulus(c.N));
    if (single) {
      EXPECT_STATE(c.st, -0.309326171875f, 1.0f, 0.0f);
    } else {
      EXPECT_STATE(c.st, 2895.0f, 0.0f, 0.0f);
    }
  }
}

TEST(ChipGenPrecision, SingleRoundsTapIndexSumAndCarry) {
  // chipIndex 2^24 (moved there by corrections), tap 0.5 from phaseAcc 768 carries:
  // Double j = 2^24 + 1; Single s(s(0 + 2^24) + 1.0) = 2^24 (tie to even).
  for (const Engine* e : kAll) {
    SCOPED_TRACE(e->name);
    Channel c(*e);
    c.st = {768.0f, 16777216.0f, 0.0f};
    c.taps = {0.5f};
    c.output();
    const int64_t j = e->prec == WordPrecision::Single ? 16777216 : 16777217;
    EXPECT_EQ(c.r1[0], c.expect(static_cast<int32_t>(j % e->L), +1));
  }
}

TEST(ChipGenPrecision, FlagSumRoundedUnderSingle) {
  // N = 25 on the last chip with phaseAcc M - 2 and inc 3: the sum M + 1 is above M - 1
  // (Double: flag) but rounds to M under Single (no flag); advance agrees in each.
  for (const Engine* e : kAll) {
    SCOPED_TRACE(e->name);
    const bool single = e->prec == WordPrecision::Single;
    const float M = e->modulus(25);
    const float last = static_cast<float>(e->L - 1);
    ChipGenState s{M - 2.0f, last, 0.0f};
    EXPECT_EQ(e->epochFlag(s, 1.0f, M, 3), single ? 0.0f : 1.0f);
    e->advance(s, M, 3, 1.0f);
    if (single) {
      EXPECT_STATE(s, M, last, 0.0f);
    } else {
      EXPECT_STATE(s, 0.0f, 0.0f, 0.0f);
    }
  }
}

// ---- table index outside 0 ... L-1 after the single wrap ------------------------------------

struct IndexRow {
  const char* what;
  Lin chip;            // chipIndex before the taps (phaseAcc 0, so the E1 sign is +1)
  Lin tap;             // the offset, or the correction when viaCorrection
  bool viaCorrection;
  Lin e1, e5;          // table index read, E1 / E5a
};
const IndexRow kIndexRows[] = {
    // Within -L ... 2L-1: the single wrap alone.
    {"chip L-1, t = L-1: j = 2L-2", {-1, 1}, {-1, 1}, false, {-2, 1}, {-2, 1}},
    {"chip 0, t = -L: j = -L", {0}, {0, -1}, false, {0}, {0}},
    // Outside it: reduced modulo L.
    {"chip 0, t = 2L", {0}, {0, 2}, false, {0}, {0}},
    {"chip 0, t = 3L + 5", {0}, {5, 3}, false, {5}, {5}},
    {"chip 0, t = -3L - 2", {0}, {-2, -3}, false, {-2, 1}, {-2, 1}},
    {"chip 5L + 3 (state), t = 0", {3, 5}, {0}, false, {3}, {3}},
    {"chip -2L - 1 (state), t = 0", {-1, -2}, {0}, false, {-1, 1}, {-1, 1}},
    {"chip 0, t = 3e9 (beyond int32)", {0}, {3e9}, false, {3396}, {1350}},
    {"chip 0, t = -3e9 (beyond int32)", {0}, {-3e9}, false, {696}, {8880}},
    {"chip 0, t = FLT_MAX", {0}, {FLT_MAX}, false, {240}, {240}},
    {"correction u = 1e6", {0}, {1e6}, true, {1552}, {7690}},
    {"correction u = -1e6", {0}, {-1e6}, true, {2540}, {2540}},
    {"correction u = 1e30", {0}, {1e30}, true, {1236}, {9420}},
    // Non-finite chip index (non-finite correction): chip 0.
    {"correction u = NaN", {0}, {kNaN}, true, {0}, {0}},
    {"correction u = +inf", {0}, {kInf}, true, {0}, {0}},
    {"correction u = -inf", {0}, {-kInf}, true, {0}, {0}},
};
TEST(ChipGenOutOfRange, TableIndexAlwaysInsideTables) {
  for (const Engine* e : kAll) {
    for (const IndexRow& r : kIndexRows) {
      SCOPED_TRACE(std::string(e->name) + ": " + r.what);
      Channel c(*e);
      c.st = {0.0f, r.chip.f(*e), 0.0f};
      const float v = r.tap.f(*e);
      c.taps = {r.viaCorrection ? 0.0f : v};
      c.output(r.viaCorrection ? v : 0.0f);
      const int32_t j = static_cast<int32_t>((e->boc ? r.e1 : r.e5).of(*e));
      // A non-finite correction also leaves a NaN phase, which takes sign -1 (p < h fails).
      const int sign = std::isnan(c.st.phaseAcc) ? -1 : +1;
      EXPECT_EQ(c.r1[0], c.expect(j, sign));
      expectReplica2Mirrors(c);
      EXPECT_EQ(c.flag, 0.0f);
    }
  }
}

// Non-finite tap offsets read as offset 0; huge ones continue the same arithmetic.
TEST(ChipGenOutOfRange, NonFiniteAndHugeTapOffsets) {
  for (const Engine* e : kAll) {
    SCOPED_TRACE(e->name);
    Channel c(*e);
    c.st = {768.0f, 7.0f, 0.0f};
    c.taps = {0.0f, kNaN, kInf, -kInf, 2147483648.0f, -2147483904.0f};
    c.output();
    const float tap0 = c.r1[0];
    EXPECT_EQ(tap0, c.expect(7, -1));
    EXPECT_EQ(c.r1[1], tap0);
    EXPECT_EQ(c.r1[2], tap0);
    EXPECT_EQ(c.r1[3], tap0);
    // 2^31 and -(2^31 + 256): whole, f = 0, so p = 768 (sign -1), chip (7 + t) mod L, the
    // sum rounded to single under Single (spacing 256 there).
    const bool single = e->prec == WordPrecision::Single;
    const auto mod = [&](int64_t x) { return static_cast<int32_t>(((x % e->L) + e->L) % e->L); };
    EXPECT_EQ(c.r1[4], c.expect(mod(single ? 2147483648LL : 2147483655LL), -1));
    EXPECT_EQ(c.r1[5], c.expect(mod(single ? -2147483904LL : -2147483897LL), -1));
    expectReplica2Mirrors(c);
  }
}

// The taps of consecutive states of one call, their table values held while no tap changes
// chip, against the taps computed afresh at every state. The states come from the NCO
// itself at one to eight samples a chip (at one, every sample moves chips), on moduli that
// are powers of two and others, with held, drifting, jumping and whole corrections, on
// offsets within, several chips either side of, and beyond the code; a NaN correction ends
// some walks, and some start a few chips short of the bound of the taps' spans (2^22 either
// side) and cross it. Both ways of reading the chips: through spans where they apply, and
// chip by chip throughout.
template <class Mem, WordPrecision P>
void expectFrameTapsMatch(typename ChipGen<Mem, P>::ChipReads reads, galileo::SimdLanes lanes) {
  using G = ChipGen<Mem, P>;
  constexpr int32_t L = Mem::length;
  const std::vector<float> t1 = countingTable(L, 1.0f), t2 = countingTable(L, -1.0f);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> frac(0.0f, 1.0f);
  const float Lf = static_cast<float>(L);
  for (int walk = 0; walk < 300; ++walk) {
    const float N = static_cast<float>(std::uniform_int_distribution<int>(0, 30)(rng));
    // Some moduli no power of two, whose taps' units need not be singles.
    const float M = walk % 4 == 3 ? std::floor(G::modulus(N) * (0.5f + frac(rng))) + 1.0f : G::modulus(N);
    const uint32_t inc = G::phaseIncrement(M, Mem::chipRate, Mem::chipRate * (1.0f + 7.0f * frac(rng)));
    std::vector<float> taps(static_cast<std::size_t>(std::uniform_int_distribution<int>(1, G::TapPlans::kMax)(rng)));
    for (float& t : taps) {
      switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
        case 0: t = frac(rng) * 2.0f - 1.0f; break;
        case 1: t = std::floor(frac(rng) * 16.0f) * 0.25f - 2.0f; break;  // several chips either side
        case 2: t = (frac(rng) * 6.0f - 3.0f) * Lf; break;
        case 3: t = walk % 5 == 0 ? kNaN : 1e30f; break;
        default: t = std::array<float, 6>{0.0f, -1.0f, Lf - 1.0f, -Lf, Lf, 0.5f}[walk % 6];
      }
    }
    const int32_t K = static_cast<int32_t>(taps.size());
    typename G::TapPlans plans;
    ASSERT_EQ(plans.plan(taps.data(), K, M), K);
    typename G::FrameTaps held(t1.data(), t2.data(), plans, M, reads, lanes);
    ChipGenState s{};
    s.chipIndex = std::floor(frac(rng) * Lf);
    if (walk % 7 == 0) s.chipIndex = Lf - 2.0f;  // the code's end within a few samples
    if (walk % 13 == 0) s.chipIndex = walk % 2 == 0 ? 4194300.0f : -4194310.0f;
    float u = walk % 3 == 0 ? 0.0f : (frac(rng) - 0.5f) * 1e-3f;
    // The states in calls of 1 to 60 samples, as a frame's chunks come.
    constexpr int kSteps = 400;
    std::vector<float> acc(kSteps), chip(kSteps), want1(kSteps * K), want2(kSteps * K), got1(kSteps * K),
        got2(kSteps * K);
    for (int step = 0; step < kSteps; ++step) {
      if (step % 50 == 49) u = std::array<float, 4>{-1.0f, 2.0f, 0.37f, -2.75f}[step / 50 % 4];
      if (walk % 11 == 0 && step == 300) u = kNaN;
      G::applyCorrection(s, u, M);
      acc[step] = s.phaseAcc;
      chip[step] = s.chipIndex;
      G::computeTaps(s, t1.data(), t2.data(), taps.data(), K, M, &want1[step * K], &want2[step * K]);
      G::advance(s, M, inc, 2.0f);
    }
    for (int first = 0; first < kSteps;) {
      const int n = std::min(kSteps - first, std::uniform_int_distribution<int>(1, 60)(rng));
      held.read(&acc[first], &chip[first], n, &got1[first * K], &got2[first * K], static_cast<std::size_t>(K));
      first += n;
    }
    for (int i = 0; i < kSteps * K; ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(got1[i]), std::bit_cast<uint32_t>(want1[i]))
          << "walk " << walk << ", step " << i / K << ", tap " << i % K;
      ASSERT_EQ(std::bit_cast<uint32_t>(got2[i]), std::bit_cast<uint32_t>(want2[i]))
          << "walk " << walk << ", step " << i / K << ", tap " << i % K;
    }
  }
}

// The NCO's walk over a run of samples against applyCorrection, epochFlag and advance one
// sample at a time, on held and changing corrections; the moduli include ones that are no
// power of two, whose units need not be singles (under Double, the sum in double).
template <class Mem, WordPrecision P>
void expectWalkMatchesSteps() {
  using G = ChipGen<Mem, P>;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> frac(0.0f, 1.0f);
  for (const float M : {1.0f, 1024.0f, 8388608.0f, 2147483648.0f, 3.0e7f, 123456792.0f}) {
    const uint32_t inc = G::phaseIncrement(M, Mem::chipRate, Mem::chipRate * 2.5f);
    std::vector<float> u(500);
    float held = 0.0f;
    for (float& x : u) {
      if (frac(rng) < 0.05f) held = (frac(rng) - 0.5f) * (frac(rng) < 0.2f ? 3000.0f : 0.01f);
      x = held;
    }
    ChipGenState walked{}, stepped{};
    const int32_t n = static_cast<int32_t>(u.size());
    std::vector<float> acc(n), chip(n), flag(n);
    std::vector<double> phase(n);
    G::walk(walked, n, [&](int32_t k) { return G::planCorrection(u[k], M); }, M, inc, 2.0f, acc.data(), chip.data(),
            flag.data(), phase.data());
    for (int32_t k = 0; k < n; ++k) {
      G::applyCorrection(stepped, u[k], M);
      ASSERT_EQ(std::bit_cast<uint32_t>(acc[k]), std::bit_cast<uint32_t>(stepped.phaseAcc)) << "M " << M << ", sample " << k;
      ASSERT_EQ(std::bit_cast<uint32_t>(chip[k]), std::bit_cast<uint32_t>(stepped.chipIndex)) << "M " << M << ", sample " << k;
      ASSERT_EQ(flag[k], G::epochFlag(stepped, 2.0f, M, inc)) << "M " << M << ", sample " << k;
      ASSERT_EQ(phase[k], galileo::toDouble(stepped.phaseAcc));
      G::advance(stepped, M, inc, 2.0f);
    }
    ASSERT_EQ(std::memcmp(&walked, &stepped, sizeof walked), 0) << "M " << M;
  }
}

TEST(ChipGenWalk, WalkMatchesOneSampleAtATime) {
  expectWalkMatchesSteps<galileo::E1Member, WordPrecision::Single>();
  expectWalkMatchesSteps<galileo::E1Member, WordPrecision::Double>();
  expectWalkMatchesSteps<galileo::E5aMember, WordPrecision::Single>();
  expectWalkMatchesSteps<galileo::E5aMember, WordPrecision::Double>();
}

// The same bits, or NaN both: a NaN's sign and payload are the compiler's choice of operand
// order (x86 passes on the first operand's NaN), not part of the arithmetic.
template <class T>
bool sameBitsOrNaN(T a, T b) {
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b) || (std::isnan(a) && std::isnan(b));
}

// Where the walk in whole units applies: a modulus 2^N with N up to 23 and a step of at
// most M; nothing else (2^24, a modulus no power of two, a step beyond M, M below 1).
TEST(ChipGenWalk, UnitWalkLimits) {
  using G = ChipGen<galileo::E1Member, WordPrecision::Single>;
  struct Row {
    float M;
    uint32_t inc;
    bool applies;
  };
  const Row rows[] = {{1.0f, 0u, true},         {1.0f, 1u, true},         {1.0f, 2u, false},
                      {8388608.0f, 2097152u, true}, {8388608.0f, 8388608u, true}, {8388608.0f, 8388609u, false},
                      {16777216.0f, 4194304u, false}, {3.0e7f, 1u, false},  {0.5f, 0u, false},
                      {kInf, 0u, false},        {kNaN, 0u, false},        {-1024.0f, 0u, false}};
  for (const Row& r : rows) {
    const auto w = G::unitWalkOf(r.M, r.inc);
    EXPECT_EQ(w.applies, r.applies) << "M " << r.M << ", inc " << r.inc;
    if (w.applies) {
      EXPECT_EQ(static_cast<float>(w.modulus), r.M);
    }
  }
}

// The walk in whole units against the plain walk, output by output and in the state after
// each call, on runs that start from whole states and from states it must not take (a
// phase at or beyond M, a fractional phase, -0, a chip at its bound), with held, zero and
// per-sample whole-unit corrections (as a tracking loop's), corrections of exactly -0 and
// of the smallest negative single (whose units are M itself), and ones at the correction
// bound, jumps, NaN and infinity; moduli at and beyond the limits; one to four samples a
// chip (one: every advance carries); runs crossing the code's end and the epoch's.
template <class Mem, WordPrecision P>
void expectUnitWalkMatchesWalk(galileo::SimdLanes lanes) {
  using G = ChipGen<Mem, P>;
  const float Lf = static_cast<float>(Mem::length);
  const float kTiny = -std::numeric_limits<float>::denorm_min();
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> units(-6, 6), pick(0, 99);
  const ChipGenState starts[] = {{0.0f, 0.0f, 0.0f},          {0.0f, Lf - 3.0f, 1.0f},      {100.0f, Lf - 1.0f, 0.0f},
                                 {8388608.0f, 5.0f, 0.0f},    {0.5f, 7.0f, 0.0f},           {-0.0f, 9.0f, 0.0f},
                                 {0.0f, -0.0f, 1.0f},         {3.0f, 4194303.0f, 0.0f},     {0.0f, -4194303.0f, 0.0f}};
  for (const float N : {0.0f, 10.0f, 22.0f, 23.0f, 24.0f}) {
    for (const float perChip : {1.0f, 2.0f, 2.5f, 4.0f}) {
      for (int kind = 0; kind < 4; ++kind) {
        for (const ChipGenState& start : starts) {
          const float M = N == 22.0f && kind == 3 ? 3.0e6f : G::modulus(N);  // and one no power of two
          const uint32_t inc = G::phaseIncrement(M, Mem::chipRate, Mem::chipRate * perChip);
          const float periods = kind % 2 == 0 ? 1.0f : 2.0f;
          std::vector<float> u(3000, 0.0f);
          float held = 0.0f;
          for (float& x : u) {
            const int r = pick(rng);
            switch (kind) {
              case 0: break;                                              // held at zero
              case 1: x = static_cast<float>(units(rng)) / 8388608.0f; break;  // whole units, every sample
              case 2:                                                      // held, now and then another
                if (r < 3) held = std::array<float, 6>{-0.0f, kTiny, 1.0f, -1.0f, Lf / 2.0f, 1e-4f}[r + 3 * (r & 1)];
                x = held;
                break;
              default:                                                     // rare values beyond the bounds
                x = r == 0 ? std::array<float, 6>{32767.5f, 32768.0f, -32768.0f, kNaN, kInf, -Lf}[pick(rng) % 6]
                           : static_cast<float>(units(rng)) / 1024.0f;
            }
          }
          ChipGenState plain = start, fast = start;
          const int32_t n = static_cast<int32_t>(u.size());
          std::vector<float> acc(n), chip(n), flag(n), acc2(n), chip2(n), flag2(n);
          std::vector<double> phase(n), phase2(n);
          const auto planAt = [&](int32_t k) { return G::planCorrection(u[k], M); };
          G::walk(plain, n, planAt, M, inc, periods, acc.data(), chip.data(), flag.data(), phase.data());
          for (int32_t first = 0; first < n;) {  // calls of 1 to 300 samples
            const int32_t m = std::min(n - first, std::uniform_int_distribution<int32_t>(1, 300)(rng));
            G::walkInUnits(fast, m, u.data() + first, [&](int32_t k) { return planAt(first + k); }, M, inc, periods,
                           acc2.data() + first, chip2.data() + first, flag2.data() + first, phase2.data() + first,
                           lanes);
            first += m;
          }
          const std::string where = "N " + std::to_string(N) + ", " + std::to_string(perChip) + " samples a chip, kind " +
                                    std::to_string(kind) + ", start chip " + std::to_string(start.chipIndex);
          for (int32_t k = 0; k < n; ++k) {
            ASSERT_TRUE(sameBitsOrNaN(acc2[k], acc[k])) << where << ", sample " << k << ": " << acc2[k] << " against " << acc[k];
            ASSERT_TRUE(sameBitsOrNaN(chip2[k], chip[k])) << where << ", sample " << k;
            ASSERT_TRUE(sameBitsOrNaN(flag2[k], flag[k])) << where << ", sample " << k;
            ASSERT_TRUE(sameBitsOrNaN(phase2[k], phase[k])) << where << ", sample " << k;
          }
          ASSERT_TRUE(sameBitsOrNaN(fast.phaseAcc, plain.phaseAcc) && sameBitsOrNaN(fast.chipIndex, plain.chipIndex) &&
                      sameBitsOrNaN(fast.periodIndex, plain.periodIndex))
              << where;
        }
      }
    }
  }
}

// In SSE2's lanes, and in AVX2's where the CPU has them.
template <class Mem, WordPrecision P>
void expectUnitWalkMatchesWalkInEveryLanes() {
  expectUnitWalkMatchesWalk<Mem, P>(galileo::SimdLanes::Sse2);
  if (galileo::widestLanes() == galileo::SimdLanes::Avx2) expectUnitWalkMatchesWalk<Mem, P>(galileo::SimdLanes::Avx2);
}

TEST(ChipGenWalk, UnitWalkMatchesWalk) {
  expectUnitWalkMatchesWalkInEveryLanes<galileo::E1Member, WordPrecision::Single>();
  expectUnitWalkMatchesWalkInEveryLanes<galileo::E1Member, WordPrecision::Double>();
  expectUnitWalkMatchesWalkInEveryLanes<galileo::E5aMember, WordPrecision::Single>();
  expectUnitWalkMatchesWalkInEveryLanes<galileo::E5aMember, WordPrecision::Double>();
}

// Spans in SSE2's lanes, in AVX2's where the CPU has them, and chip by chip.
template <class Mem, WordPrecision P>
void expectFrameTapsMatchEveryWay() {
  using Reads = typename ChipGen<Mem, P>::ChipReads;
  using galileo::SimdLanes;
  expectFrameTapsMatch<Mem, P>(Reads::SpansWhereExact, SimdLanes::Sse2);
  if (galileo::widestLanes() == SimdLanes::Avx2) expectFrameTapsMatch<Mem, P>(Reads::SpansWhereExact, SimdLanes::Avx2);
  expectFrameTapsMatch<Mem, P>(Reads::ChipByChip, SimdLanes::Sse2);
}

TEST(ChipGenTaps, FrameTapsMatchTapsComputedAfresh) {
  expectFrameTapsMatchEveryWay<galileo::E1Member, WordPrecision::Single>();
  expectFrameTapsMatchEveryWay<galileo::E1Member, WordPrecision::Double>();
  expectFrameTapsMatchEveryWay<galileo::E5aMember, WordPrecision::Single>();
  expectFrameTapsMatchEveryWay<galileo::E5aMember, WordPrecision::Double>();
}

}  // namespace
