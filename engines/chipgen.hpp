// ChipGen: the code NCO engine of the two code replica generators.
//
// Header-only and host-free. One design, two members fixed at build time (E1Member,
// E5aMember), and the build-time arithmetic setting WordPrecision. Every operation is a
// static function over the state record; nothing is cached between calls, nothing is
// allocated, nothing fails or reports.
//
// Arithmetic. Every rounding to single precision, written s(...) below, is a call of
// toSingle (directly or through the single-precision operation helpers below); every
// double-precision operation is written on explicitly widened (toDouble) operands. The
// operations whose precision depends on WordPrecision are the helpers in chipgen_detail
// that take P, one for each quantity that Single rounds and Double does not.
//
// Inputs outside the engine's limits (each also explained where it is handled):
//  * Table index outside 0 ... L-1 after the single wrap (corrections that moved chipIndex
//    out of range, tap offsets beyond -L ... L-1): the index is reduced modulo L (floor
//    modulo, so the result is in 0 ... L-1). On every index a tap offset within -L ... L-1
//    can produce (-L ... 2L-1) the single wrap already yields exactly that residue, so
//    those cases are unchanged; the code is periodic in L, so the residue is the chip the
//    tap actually points at, and no read leaves the tables. A non-finite index (only
//    reachable through a non-finite correction) reads chip 0.
//    The state itself is never reduced, so that the state sequences callers compare
//    against (e.g. chipIndex 4092 carrying to 0 rather than 1) stay exactly as they are.
//  * Increment for q outside [0, 2^32): NaN or negative q (fs < 0, fs = NaN, ...) gives 0,
//    the guard on fs <= 0: the NCO then holds its phase and only
//    corrections move it, as for N = 0. fs = 0 gives q = +inf, see next. Under Double q
//    >= 2^32 (incl. +inf) gives 0: a 32-bit increment has no value there, and a wrapped or
//    saturated step would break the one-carry-per-sample limit anyway. Under Single the
//    64-bit builds' conversion (truncate to signed 64-bit, take the low 32 bits) is applied
//    wherever that truncation is defined, 0 <= q < 2^63, so those builds keep their
//    increments beyond 2^32 too; q >= 2^63 (incl. +inf) gives 0. No out-of-range
//    float->integer conversion happens.
//  * Tap offsets: floor(t) is kept as a whole double instead of being converted to a
//    signed 32-bit integer. Wherever that conversion is defined (|floor t| < 2^31) it is
//    the identity, so dF = s(d) is bit-identical; beyond it (where the conversion would be
//    undefined behaviour) the same arithmetic simply continues, f = 0 because every float
//    of that size is whole, and the index is reduced modulo L as above. A non-finite
//    offset (NaN, +-inf) is read as offset 0: the tap at the current code phase.
#pragma once

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <emmintrin.h>

#include "simd_lanes.hpp"
#include "word_precision.hpp"

namespace galileo {

// The Double path relies on double-precision evaluation being exactly double (not x87
// extended): the 32-bit builds use -msse2 -mfpmath=sse (cmake/Arch.cmake).
static_assert(FLT_EVAL_METHOD == 0,
              "ChipGen needs float/double evaluated in their own precision (SSE, not x87)");

// Persistent state of one engine instance, stored by the blocks in the first 12 bytes of
// the host's RWork: exactly three singles, in this order, nothing else.
struct ChipGenState {
  float phaseAcc;     // position inside the current chip, in 1/M chip
  float chipIndex;    // current chip of the code
  float periodIndex;  // current code period within the epoch
};
static_assert(sizeof(ChipGenState) == 12, "ChipGenState must be exactly three singles");
static_assert(std::is_standard_layout_v<ChipGenState>, "ChipGenState must be standard layout");
static_assert(std::is_trivially_copyable_v<ChipGenState>);
static_assert(offsetof(ChipGenState, phaseAcc) == 0 && offsetof(ChipGenState, chipIndex) == 4 &&
              offsetof(ChipGenState, periodIndex) == 8);

// The two members: Galileo E1 and E5a primary codes.
struct E1Member {
  static constexpr int32_t length = 4092;
  static constexpr float chipRate = 1023000.0f;
  static constexpr bool subcarrier = true;  // BOC(1,1) sign on every tap
};
struct E5aMember {
  static constexpr int32_t length = 10230;
  static constexpr float chipRate = 10230000.0f;
  static constexpr bool subcarrier = false;
};

namespace chipgen_detail {

// ---- single-precision operations: s(exact result) ------------------------------------
// The double result of +, -, *, / on two singles rounded once to single equals the
// correctly rounded single-precision operation (53 >= 2*24 + 2 bits), so these are the
// IEEE binary32 operations, with the rounding made visible.
constexpr float addS(float a, float b) { return toSingle(toDouble(a) + toDouble(b)); }
constexpr float subS(float a, float b) { return toSingle(toDouble(a) - toDouble(b)); }
constexpr float mulS(float a, float b) { return toSingle(toDouble(a) * toDouble(b)); }
constexpr float divS(float a, float b) { return toSingle(toDouble(a) / toDouble(b)); }

// s(inc): the step actually added to the accumulator (exact widening, one rounding).
constexpr float stepOf(uint32_t inc) { return toSingle(static_cast<double>(inc)); }

// ---- the quantities that Single rounds and Double keeps exact -------------------------

// x - 1 for the carry tests (x = M) and the period tests (x = P):
// Double: not rounded; Single: s(x - 1).
template <WordPrecision P>
constexpr WorkT<P> lastOf(float x) {
  if constexpr (P == WordPrecision::Double) {
    return toDouble(x) - 1.0;
  } else {
    return subS(x, 1.0f);
  }
}

// floor(f x M) in double: the accumulator units of a fractional chip, for a correction
// and for a tap offset alike. Double: the product is exact in double; Single: s(f x M)
// first.
template <WordPrecision P>
inline double floorFracTimesM(float f, float M) {
  if constexpr (P == WordPrecision::Double) {
    return std::floor(toDouble(f) * toDouble(M));
  } else {
    return std::floor(toDouble(mulS(f, M)));
  }
}

// The sum of the third flag test, phaseAcc + s(inc). Double: not rounded; Single: s(...).
template <WordPrecision P>
constexpr WorkT<P> accPlusStep(float acc, float step) {
  if constexpr (P == WordPrecision::Double) {
    return toDouble(acc) + toDouble(step);
  } else {
    return addS(acc, step);
  }
}

// A tap's chip index before truncation, as a double holding the exact value of the
// working result. Double: chipIndex + dF (+ 1), not rounded; Single: s(dF + chipIndex)
// and on a carry s(that + 1.0).
template <WordPrecision P>
constexpr double tapIndexSum(float chipIndex, float dF, bool carry) {
  if constexpr (P == WordPrecision::Double) {
    const double j = toDouble(chipIndex) + toDouble(dF);
    return carry ? j + 1.0 : j;
  } else {
    const float j = addS(dF, chipIndex);
    return toDouble(carry ? addS(j, 1.0f) : j);
  }
}

// q truncated toward zero to the unsigned 32-bit increment (see the input limits above).
// Double: defined on [0, 2^32); everything else (negative, NaN, >= 2^32, inf) gives 0.
inline uint32_t truncIncrement(double q) {
  if (q >= 0.0 && q < 4294967296.0) return static_cast<uint32_t>(q);
  return 0u;
}
// Single: truncated to signed 64-bit, the low 32 bits taken as unsigned, on [0, 2^63);
// negative and NaN q give 0, q >= 2^63 (incl. inf) gives 0.
inline uint32_t truncIncrement(float q) {
  if (q >= 0.0f && q < 9223372036854775808.0f) {
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(q)));
  }
  return 0u;
}

// Index reduction beyond -L ... 2L-1, which no in-range tap offset reaches: floor modulo L
// of the truncated sum; a non-finite sum reads chip 0. fmod is exact, so this is the true residue of the
// whole number however large. Kept out of line: only reached outside the caller's limits.
[[gnu::noinline, gnu::cold]] inline int32_t reduceIndex(double j, int32_t L) {
  if (!std::isfinite(j)) return 0;
  double r = std::fmod(std::trunc(j), static_cast<double>(L));  // in (-L, L), exact
  if (r < 0.0) r += static_cast<double>(L);                      // exact, in (0, L)
  return static_cast<int32_t>(r);                                // in 0 ... L-1
}

// The tap's chip: truncation toward zero and one wrap by L, then the guard: any index
// still outside 0 ... L-1 is reduced modulo L. For sums whose truncation lies in
// -L ... 2L-1 (every case within the limits) this is exactly the single wrap.
inline int32_t tableIndex(double j, int32_t L) {
  const double lo = -static_cast<double>(L) - 1.0;  // trunc(j) >= -L  <=>  j > -L - 1
  const double hi = 2.0 * static_cast<double>(L);   // trunc(j) <= 2L-1 <=>  j < 2L
  if (j > lo && j < hi) [[likely]] {                // false for NaN
    int32_t k = static_cast<int32_t>(j);            // in range: defined truncation
    if (k > L - 1) {
      k -= L;
    } else if (k < 0) {
      k += L;
    }
    return k;
  }
  return reduceIndex(j, L);
}

// ---- the same operations in SIMD lanes (SSE2, in every build) --------------------------
// Lane by lane these are the IEEE binary32 addition and subtraction (addS, subS); the
// lanes' roundings to single are word_precision.hpp's toSingle4.
inline __m128 addS4(__m128 a, __m128 b) { return _mm_add_ps(a, b); }
inline __m128 subS4(__m128 a, __m128 b) { return _mm_sub_ps(a, b); }
inline __m128 mulS4(__m128 a, __m128 b) { return _mm_mul_ps(a, b); }

// Whole numbers below 2^24 in magnitude, as singles and (the first two lanes) as doubles:
// exact conversions, no rounding.
inline __m128 wholeToSingle4(__m128i k) { return _mm_cvtepi32_ps(k); }
inline __m128d wholeToDouble2(__m128i k) { return _mm_cvtepi32_pd(k); }

// floor of four singles below 2^31 in magnitude: the truncation, one less where that lies
// above the value.
inline __m128i floorToWhole4(__m128 x) {
  const __m128i t = _mm_cvttps_epi32(x);
  return _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(wholeToSingle4(t), x)));
}

// Sums of lanes 0 ... i in lane i, and lane 3 in every lane.
inline __m128i prefixSums4(__m128i x) {
  x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
  return _mm_add_epi32(x, _mm_slli_si128(x, 8));
}
inline __m128i lastLane4(__m128i x) { return _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3)); }

}  // namespace chipgen_detail

template <class Member, WordPrecision P>
struct ChipGen {
  using member = Member;
  static constexpr WordPrecision precision = P;
  static constexpr int32_t L = Member::length;
  // L - 1 as the comparison constant of advance and epochFlag (4091.0, 10229.0): exact.
  static constexpr float lastChip = static_cast<float>(Member::length - 1);

  // State to (0, 0, 0): start of chip 0 of period 0.
  static void reset(ChipGenState& s) {
    s.phaseAcc = 0.0f;
    s.chipIndex = 0.0f;
    s.periodIndex = 0.0f;
  }

  // M = s(pow(2.0, N)), N widened to double. Same under both precisions; exactly 2^N for
  // a whole N from 0 to 127.
  static float modulus(float N) { return powerOfTwo(toDouble(N)); }

  // q = M x R / fs before its truncation to the increment, in the working precision:
  // Double: double precision (M x R exact); Single: s(s(M x R) / fs). The increment is
  // defined for 0 <= q < 2^32, which a caller can check on this value.
  static WorkT<P> incrementQuotient(float M, float R, float fs) {
    using namespace chipgen_detail;
    if constexpr (P == WordPrecision::Double) {
      return toDouble(M) * toDouble(R) / toDouble(fs);
    } else {
      return divS(mulS(M, R), fs);
    }
  }

  // inc = q truncated toward zero. Double: to unsigned 32-bit; Single: to signed 64-bit,
  // the low 32 bits taken as unsigned. Outside [0, 2^32): see
  // chipgen_detail::truncIncrement.
  static uint32_t phaseIncrement(float M, float R, float fs) {
    return chipgen_detail::truncIncrement(incrementQuotient(M, R, fs));
  }

  // What a correction u alone decides for a modulus: its whole chips w = s(floor u) and the
  // accumulator units floor(f x M) of its fraction f = s(u - w), in [0, 1).
  // The units as a single too, where they are one (always under Single, and under Double
  // for a modulus that is a power of two, as every block's is): the phase sum is then the
  // single-precision addition of two singles.
  struct CorrectionPlan {
    float wholeChips;
    double fractionUnits;
    float fractionUnitsSingle;
    bool unitsAreSingle;
  };
  static CorrectionPlan planCorrection(float u, float M) {
    using namespace chipgen_detail;
    const float w = toSingle(std::floor(toDouble(u)));  // whole part toward -inf
    const double units = floorFracTimesM<P>(subS(u, w), M);
    const float unitsSingle = toSingle(units);
    return {w, units, unitsSingle, toDouble(unitsSingle) == units};
  }

  // The step's correction u in chips, before the taps. chipIndex is neither wrapped nor
  // checked here (the taps reduce their table index instead, see tableIndex).
  static void applyCorrection(ChipGenState& s, float u, float M) {
    applyPlannedCorrection(s, planCorrection(u, M), M);
  }

  // applyCorrection with the plan of its u for this M.
  static void applyPlannedCorrection(ChipGenState& s, const CorrectionPlan& c, float M) {
    using namespace chipgen_detail;
    s.chipIndex = addS(s.chipIndex, c.wholeChips);
    s.phaseAcc = toSingle(toDouble(s.phaseAcc) + c.fractionUnits);
    carryCorrection(s, M);
  }

  // applyPlannedCorrection with the phase sum s(phaseAcc + units) formed as addS where the
  // units are a single: the same rounding of the same exact sum, a shorter chain of
  // dependent operations from one sample to the next.
  static void applyPlannedCorrectionShort(ChipGenState& s, const CorrectionPlan& c, float M) {
    using namespace chipgen_detail;
    s.chipIndex = addS(s.chipIndex, c.wholeChips);
    s.phaseAcc = c.unitsAreSingle ? addS(s.phaseAcc, c.fractionUnitsSingle)
                                  : toSingle(toDouble(s.phaseAcc) + c.fractionUnits);
    carryCorrection(s, M);
  }

  // The corrected phase's carry into the next chip: at most one.
  static void carryCorrection(ChipGenState& s, float M) {
    using namespace chipgen_detail;
    if (work<P>(s.phaseAcc) > lastOf<P>(M)) {
      s.phaseAcc = subS(s.phaseAcc, M);
      s.chipIndex = addS(s.chipIndex, 1.0f);
    }
  }

  // What a tap offset alone decides for a modulus: its whole chips dF = s(floor t) and the
  // accumulator units floor(f x M) of its fraction f = s(t - dF). A non-finite offset reads
  // as the prompt. floor(t) is kept as a whole double rather than converted to int32: the
  // conversion is the identity wherever it is defined, and undefined beyond.
  struct TapPlan {
    float wholeChips;
    double fractionUnits;
  };
  static TapPlan planTap(float t, float M) {
    using namespace chipgen_detail;
    if (!std::isfinite(t)) t = 0.0f;
    const float dF = toSingle(std::floor(toDouble(t)));
    return {dF, floorFracTimesM<P>(subS(t, dF), M)};  // the fraction is in [0, 1)
  }

  // Replica 1 and 2 at each of the K taps; K <= 0 fills nothing. The state is read once
  // and not written. Never reads outside table1[0 ... L-1] / table2[0 ... L-1].
  static void computeTaps(const ChipGenState& s, const float* table1, const float* table2,
                          const float* tapOffsets, int32_t K, float M, float* out1,
                          float* out2) {
    const TapReader r(s, table1, table2, M);
    for (int32_t i = 0; i < K; ++i) r.read(planTap(tapOffsets[i], M), out1[i], out2[i]);
  }

  // The plans of up to kMax taps for one M, laid out lane by lane for the vector path.
  struct TapPlans {
    static constexpr int32_t kMax = 16;
    int32_t count = 0;
    alignas(16) float wholeChips[kMax];
    alignas(16) float fractionUnits[kMax];  // Single: floor of a single, so a single exactly
    double fractionUnitsWide[kMax];         // Double: f x M need not fit a single

    // Plans the first min(K, kMax) offsets; returns how many.
    int32_t plan(const float* tapOffsets, int32_t K, float M) {
      count = K < kMax ? (K > 0 ? K : 0) : kMax;
      for (int32_t i = 0; i < count; ++i) {
        const TapPlan k = planTap(tapOffsets[i], M);
        wholeChips[i] = k.wholeChips;
        fractionUnits[i] = toSingle(k.fractionUnits);
        fractionUnitsWide[i] = k.fractionUnits;
      }
      return count;
    }
  };

  // The replica values of one tap at the current code phase.
  struct TapReader {
    float acc, chip, M;
    WorkT<P> lastUnit;
    float half;  // half a chip, where the BOC(1,1) sign turns
    const float* table1;
    const float* table2;

    TapReader(const ChipGenState& s, const float* t1, const float* t2, float modulus)
        : acc(s.phaseAcc), chip(s.chipIndex), M(modulus), lastUnit(chipgen_detail::lastOf<P>(modulus)),
          half(toSingle(toDouble(modulus) / 2.0)), table1(t1), table2(t2) {}

    void read(const TapPlan& k, float& out1, float& out2) const {
      using namespace chipgen_detail;
      float p = toSingle(toDouble(acc) + k.fractionUnits);
      const bool carry = work<P>(p) > lastUnit;  // the tap lies in the next chip
      if (carry) p = subS(p, M);
      const int32_t j = tableIndex(tapIndexSum<P>(chip, k.wholeChips, carry), L);
      // BOC(1,1): +1 in the first half of the chip, -1 from p = half on (exact negation).
      if (Member::subcarrier && !(p < half)) {
        out1 = -table1[j];
        out2 = -table2[j];
      } else {
        out1 = table1[j];
        out2 = table2[j];
      }
    }
  };

  // The NCO alone over n consecutive samples: at each, applyPlannedCorrection (its short
  // form) with correctionAt(k), then epochFlag and advance, the state held in locals throughout and
  // stored back into s at the end. The corrected state of sample k, which its taps read,
  // goes to acc[k] and chip[k]; its flag and phase output to flag[k] and phase[k].
  template <class CorrectionAt>
  static void walk(ChipGenState& s, int32_t n, CorrectionAt correctionAt, float M, uint32_t inc, float periods,
                   float* acc, float* chip, float* flag, double* phase) {
    ChipGenState w = s;
    for (int32_t k = 0; k < n; ++k) walkOne(w, correctionAt(k), M, inc, periods, acc[k], chip[k], flag[k], phase[k]);
    s = w;
  }

  // One sample of walk().
  static void walkOne(ChipGenState& w, const CorrectionPlan& c, float M, uint32_t inc, float periods, float& acc,
                      float& chip, float& flag, double& phase) {
    applyPlannedCorrectionShort(w, c, M);
    acc = w.phaseAcc;
    chip = w.chipIndex;
    flag = epochFlag(w, periods, M, inc);
    phase = toDouble(w.phaseAcc);
    advance(w, M, inc, periods);
  }

  // ---- the walk in whole accumulator units ----------------------------------------------
  // Where M = 2^N with N <= 23 and the step s(inc) is at most M, a state whose phase is a
  // whole number in [0, M) and whose chip is a whole number below 2^22 in magnitude, moved
  // by corrections below 2^15 chips, forms only whole numbers below 2^24: the whole chips
  // floor(u), the units floor(s(u - floor u) x M) in [0, M] (the product exact, M being a
  // power of two), and every phase and chip sum. Each single-precision sum is then the
  // integer sum, each carry test (x > M - 1) the integer x >= M, and the phase stays in
  // [0, M). So over a run of samples the phase after sample k is the start phase plus
  // every units and step so far, reduced by M once for each carry, and the chip moves by
  // the whole chips so far and the number of carries: the multiples of M the unreduced
  // phase passed. Only the code's restart differs, a carry out of the last chip (or beyond)
  // setting the chip to 0 rather than adding one; the epoch flag needs such a carry too.
  // A run of eight samples is taken in integer lanes where no carry restarts the code in
  // it (every flag is then 0); anything else, sample by sample as walk() does.
  struct UnitWalk {
    bool applies = false;
    int32_t bits = 0;     // N
    int32_t modulus = 0;  // M
    int32_t step = 0;     // s(inc)
  };
  static constexpr int32_t kUnitWalkMaxBits = 23;
  static constexpr int32_t kUnitWalkChipBound = int32_t{1} << 22;
  static constexpr float kUnitWalkCorrectionBound = 32768.0f;  // 2^15 chips

  static UnitWalk unitWalkOf(float M, uint32_t inc) {
    const uint32_t bits = std::bit_cast<uint32_t>(M);
    const int32_t biased = static_cast<int32_t>(bits >> 23);  // the sign is 0 for a positive M
    UnitWalk w;
    if ((bits & 0x7FFFFFu) != 0u || biased < 127 || biased > 127 + kUnitWalkMaxBits) return w;
    w.bits = biased - 127;
    w.modulus = int32_t{1} << w.bits;
    if (inc > static_cast<uint32_t>(w.modulus)) return w;
    w.step = static_cast<int32_t>(inc);  // s(inc) is inc itself, below 2^24
    w.applies = true;
    return w;
  }

  // The state as whole units where it meets the walk's limits (neither value -0).
  static bool stateInUnits(const ChipGenState& s, const UnitWalk& w, int32_t& phase, int32_t& chipIndex) {
    const float a = s.phaseAcc, c = s.chipIndex;
    const float chipBound = static_cast<float>(kUnitWalkChipBound);
    if (!(a >= 0.0f && a < static_cast<float>(w.modulus) && c > -chipBound && c < chipBound)) {
      return false;  // also for NaN
    }
    phase = static_cast<int32_t>(a);
    chipIndex = static_cast<int32_t>(c);
    return static_cast<float>(phase) == a && static_cast<float>(chipIndex) == c && !std::signbit(a) &&
           !std::signbit(c);
  }

  // walk() over corrections u[0 ... n-1], correctionAt(k) the plan of u[k]: in runs of eight
  // samples in whole units wherever they apply, the rest sample by sample. The same states,
  // outputs and final state as walk().
  // The runs of eight in SSE2's lanes, or in one AVX2 register where `lanes` says so.
  template <class CorrectionAt>
  static void walkInUnits(ChipGenState& s, int32_t n, const float* u, CorrectionAt correctionAt, float M,
                          uint32_t inc, float periods, float* acc, float* chip, float* flag, double* phase,
                          SimdLanes lanes = widestLanes()) {
#if defined(GALILEO_AVX2_LANES)
    if (lanes == SimdLanes::Avx2) return walkInUnitsAvx2(s, n, u, correctionAt, M, inc, periods, acc, chip, flag, phase);
#endif
    (void)lanes;
    walkInRuns(s, n, u, correctionAt, M, inc, periods, acc, chip, flag, phase, &walkEightInUnits);
  }

#if defined(GALILEO_AVX2_LANES)
  template <class CorrectionAt>
  __attribute__((target("avx2"))) static void walkInUnitsAvx2(ChipGenState& s, int32_t n, const float* u,
                                                              CorrectionAt correctionAt, float M, uint32_t inc,
                                                              float periods, float* acc, float* chip, float* flag,
                                                              double* phase) {
    walkInRuns(s, n, u, correctionAt, M, inc, periods, acc, chip, flag, phase, &walkEightInUnitsAvx2);
  }
#endif

  // walkInUnits() with `eight` for the runs of eight; inlined into each caller, so that its
  // runs are compiled for that caller's lanes.
  template <class CorrectionAt, class Eight>
  [[gnu::always_inline]] static inline void walkInRuns(ChipGenState& s, int32_t n, const float* u,
                                                       CorrectionAt correctionAt, float M, uint32_t inc, float periods,
                                                       float* acc, float* chip, float* flag, double* phase,
                                                       Eight eight) {
    const UnitWalk w = unitWalkOf(M, inc);
    ChipGenState st = s;
    for (int32_t k = 0; k < n;) {
      int32_t a = 0, c = 0;
      if (w.applies && n - k >= 8 && stateInUnits(st, w, a, c)) {
        while (n - k >= 8 && c > -kUnitWalkChipBound && c < kUnitWalkChipBound &&
               eight(a, c, w, u + k, acc + k, chip + k, flag + k, phase + k)) {
          k += 8;
        }
        st.phaseAcc = static_cast<float>(a);  // whole numbers below 2^24: exact
        st.chipIndex = static_cast<float>(c);
      }
      const int32_t end = w.applies && n - k > 8 ? k + 8 : n;
      for (; k < end; ++k) walkOne(st, correctionAt(k), M, inc, periods, acc[k], chip[k], flag[k], phase[k]);
    }
    s = st;
  }

  // Eight samples in whole units from phase and chipIndex, both updated; false, with
  // nothing written, where a correction is not below the bound (or is NaN) or a carry in
  // the run would restart the code.
  static bool walkEightInUnits(int32_t& phase, int32_t& chipIndex, const UnitWalk& w, const float* u, float* acc,
                               float* chip, float* flag, double* phaseOut) {
    using namespace chipgen_detail;
    const __m128 u0 = _mm_loadu_ps(u), u1 = _mm_loadu_ps(u + 4);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)), bound = _mm_set1_ps(kUnitWalkCorrectionBound);
    const __m128 small = _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(u0, magnitude), bound),
                                    _mm_cmplt_ps(_mm_and_ps(u1, magnitude), bound));
    if (_mm_movemask_ps(small) != 0xF) return false;
    // Each correction's whole chips and units, as planCorrection forms them.
    const __m128i whole0 = floorToWhole4(u0), whole1 = floorToWhole4(u1);
    const __m128 M = _mm_set1_ps(static_cast<float>(w.modulus));
    const __m128i units0 = _mm_cvttps_epi32(mulS4(subS4(u0, wholeToSingle4(whole0)), M));  // >= 0: the floor
    const __m128i units1 = _mm_cvttps_epi32(mulS4(subS4(u1, wholeToSingle4(whole1)), M));
    // The units and whole chips each sample moves on by, summed from the run's start: apart
    // from the state, so that from one run to the next only two scalar sums depend on it.
    const __m128i step = _mm_set1_epi32(w.step);
    const __m128i moved0 = prefixSums4(_mm_add_epi32(units0, step));
    const __m128i moved1 = _mm_add_epi32(lastLane4(moved0), prefixSums4(_mm_add_epi32(units1, step)));
    const __m128i chips0 = prefixSums4(whole0);
    const __m128i chips1 = _mm_add_epi32(lastLane4(chips0), prefixSums4(whole1));
    const int32_t movedUnits = _mm_cvtsi128_si32(lastLane4(moved1)), movedChips = _mm_cvtsi128_si32(lastLane4(chips1));
    // The unreduced phase after each sample's advance, and after its correction alone.
    const __m128i start = _mm_set1_epi32(phase);
    const __m128i after0 = _mm_add_epi32(start, moved0), after1 = _mm_add_epi32(start, moved1);
    const __m128i corrected0 = _mm_sub_epi32(after0, step), corrected1 = _mm_sub_epi32(after1, step);
    // The carries so far: the multiples of M passed.
    const __m128i N = _mm_cvtsi32_si128(w.bits);
    const __m128i carriedAfter0 = _mm_srl_epi32(after0, N), carriedAfter1 = _mm_srl_epi32(after1, N);
    const __m128i carried0 = _mm_srl_epi32(corrected0, N), carried1 = _mm_srl_epi32(corrected1, N);
    const __m128i startChip = _mm_set1_epi32(chipIndex);
    const __m128i chip0 = _mm_add_epi32(_mm_add_epi32(startChip, chips0), carried0);
    const __m128i chip1 = _mm_add_epi32(_mm_add_epi32(startChip, chips1), carried1);
    // A sample's advance carries where the count grows past its corrected phase; from the
    // last chip on, that carry restarts the code.
    const __m128i beforeLast = _mm_set1_epi32(L - 2);
    const __m128i restarts =
        _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi32(carriedAfter0, carried0), _mm_cmpgt_epi32(chip0, beforeLast)),
                     _mm_and_si128(_mm_cmpgt_epi32(carriedAfter1, carried1), _mm_cmpgt_epi32(chip1, beforeLast)));
    if (_mm_movemask_epi8(restarts) != 0) return false;

    const __m128i mask = _mm_set1_epi32(w.modulus - 1);
    const __m128i acc0 = _mm_and_si128(corrected0, mask), acc1 = _mm_and_si128(corrected1, mask);
    _mm_storeu_ps(acc, wholeToSingle4(acc0));
    _mm_storeu_ps(acc + 4, wholeToSingle4(acc1));
    _mm_storeu_ps(chip, wholeToSingle4(chip0));
    _mm_storeu_ps(chip + 4, wholeToSingle4(chip1));
    _mm_storeu_ps(flag, _mm_setzero_ps());
    _mm_storeu_ps(flag + 4, _mm_setzero_ps());
    _mm_storeu_pd(phaseOut, wholeToDouble2(acc0));
    _mm_storeu_pd(phaseOut + 2, wholeToDouble2(_mm_unpackhi_epi64(acc0, acc0)));
    _mm_storeu_pd(phaseOut + 4, wholeToDouble2(acc1));
    _mm_storeu_pd(phaseOut + 6, wholeToDouble2(_mm_unpackhi_epi64(acc1, acc1)));
    const int32_t last = phase + movedUnits;
    phase = last & (w.modulus - 1);
    chipIndex += movedChips + (last >> w.bits);
    return true;
  }

#if defined(GALILEO_AVX2_LANES)
  // walkEightInUnits() with the eight samples in one AVX2 register.
  __attribute__((target("avx2"))) static bool walkEightInUnitsAvx2(int32_t& phase, int32_t& chipIndex,
                                                                   const UnitWalk& w, const float* u, float* acc,
                                                                   float* chip, float* flag, double* phaseOut) {
    using namespace chipgen_detail;
    const __m256 u8 = _mm256_loadu_ps(u);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 small = _mm256_cmp_ps(_mm256_and_ps(u8, magnitude), _mm256_set1_ps(kUnitWalkCorrectionBound), _CMP_LT_OQ);
    if (_mm256_movemask_ps(small) != 0xFF) return false;
    // floor: the truncation, one less where that lies above the correction.
    const __m256i truncated = _mm256_cvttps_epi32(u8);
    const __m256i whole =
        _mm256_add_epi32(truncated, _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(truncated), u8, _CMP_GT_OQ)));
    // floor(s(u - w) x M): s(u - w) the single-precision subtraction, the product exact, >= 0.
    const __m256 fraction = _mm256_sub_ps(u8, _mm256_cvtepi32_ps(whole));
    const __m256i units = _mm256_cvttps_epi32(_mm256_mul_ps(fraction, _mm256_set1_ps(static_cast<float>(w.modulus))));
    const __m256i step = _mm256_set1_epi32(w.step);
    const __m256i moved = prefixSums8(_mm256_add_epi32(units, step)), chips = prefixSums8(whole);
    const int32_t movedUnits = _mm256_extract_epi32(moved, 7), movedChips = _mm256_extract_epi32(chips, 7);
    const __m256i after = _mm256_add_epi32(_mm256_set1_epi32(phase), moved);
    const __m256i corrected = _mm256_sub_epi32(after, step);
    const __m128i N = _mm_cvtsi32_si128(w.bits);
    const __m256i carriedAfter = _mm256_srl_epi32(after, N), carried = _mm256_srl_epi32(corrected, N);
    const __m256i chip8 = _mm256_add_epi32(_mm256_add_epi32(_mm256_set1_epi32(chipIndex), chips), carried);
    const __m256i restarts = _mm256_and_si256(_mm256_cmpgt_epi32(carriedAfter, carried),
                                              _mm256_cmpgt_epi32(chip8, _mm256_set1_epi32(L - 2)));
    if (!_mm256_testz_si256(restarts, restarts)) return false;

    const __m256i acc8 = _mm256_and_si256(corrected, _mm256_set1_epi32(w.modulus - 1));
    _mm256_storeu_ps(acc, _mm256_cvtepi32_ps(acc8));  // whole numbers below 2^24: exact
    _mm256_storeu_ps(chip, _mm256_cvtepi32_ps(chip8));
    _mm256_storeu_ps(flag, _mm256_setzero_ps());
    _mm256_storeu_pd(phaseOut, _mm256_cvtepi32_pd(_mm256_castsi256_si128(acc8)));
    _mm256_storeu_pd(phaseOut + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(acc8, 1)));
    const int32_t last = phase + movedUnits;
    phase = last & (w.modulus - 1);
    chipIndex += movedChips + (last >> w.bits);
    return true;
  }

  // Sums of lanes 0 ... i in lane i of eight.
  __attribute__((target("avx2"))) static __m256i prefixSums8(__m256i x) {
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));  // within each half
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    const __m256i lowLast = _mm256_shuffle_epi32(_mm256_permute2x128_si256(x, x, 0x08), _MM_SHUFFLE(3, 3, 3, 3));
    return _mm256_add_epi32(x, lowLast);  // the low half's sum carried into the high half
  }
#endif

  // The replica values of the planned taps at the consecutive states of one call, with the
  // same operations and roundings as TapReader::read. A tap's table index depends on the
  // state only through chipIndex and whether the tap carries into the next chip, so the
  // values of both indices a chip can give, without and with the carry, are held while
  // chipIndex stays, and each state only chooses between them. When chipIndex moves on, a
  // tap's index without the carry is mostly the one it had with the carry before (the same
  // sum, so the same index): its value is taken over and only the next chip's is read. What
  // is formed at every state is each tap's phase, for its carry and the BOC(1,1) sign, four
  // taps at a time in SIMD lanes (under Double in pairs of double lanes, each rounded to
  // single as read() rounds).
  //
  // Where a call's chips are whole numbers below 2^22 in magnitude, and the taps' whole chips
  // below 2^23 (up to four taps), every tap's index sum is exact and its index the sum
  // modulo L, so a tap's value at chip c is table[(c + dF) mod L]: over the chips the call
  // spans, the consecutive entries of its table from (first chip + dF) mod L on. Those are
  // laid out once a call, both tables' taps side by side chip after chip, and each state
  // takes the row of its chip and the next without reading the tables or testing for a new
  // chip (ChipReads::SpansWhereExact; ChipByChip keeps to the held chips). Where the CPU
  // has AVX2 (or `lanes` says so), a row's eight values are taken as one register: the same
  // selections and sign flips, bit for bit.
  enum class ChipReads { SpansWhereExact, ChipByChip };
  class FrameTaps {
   public:
    static constexpr int32_t kLanes = 4;
    static constexpr int32_t kGroups = TapPlans::kMax / kLanes;

    FrameTaps(const float* table1, const float* table2, const TapPlans& plans, float M,
              ChipReads reads = ChipReads::SpansWhereExact, SimdLanes lanes = widestLanes())
        : table1_(table1), table2_(table2), count_(plans.count), groups_((plans.count + kLanes - 1) / kLanes),
          M_(M), lastUnit_(chipgen_detail::lastOf<P>(M)), lastUnitSingle_(singleNotAbove(lastUnit_)),
          half_(_mm_set1_ps(toSingle(toDouble(M) / 2.0))), lanes_(lanes) {
      alignas(16) float whole[TapPlans::kMax] = {}, units[TapPlans::kMax] = {};
      double unitsWide[TapPlans::kMax] = {};
      spans_ = reads == ChipReads::SpansWhereExact && count_ >= 1 && count_ <= kLanes;
      for (int32_t i = 0; i < count_; ++i) {
        whole[i] = plans.wholeChips[i];
        units[i] = plans.fractionUnits[i];
        unitsWide[i] = plans.fractionUnitsWide[i];
        unitsAreSingle_ = unitsAreSingle_ && toDouble(units[i]) == unitsWide[i];
        spans_ = spans_ && std::fabs(whole[i]) < kSpanTapBound;  // whole, finite
      }
      for (int32_t i = 0; spans_ && i < kLanes; ++i) {
        wholeChips_[i] = i < count_ ? static_cast<int32_t>(whole[i]) : wholeChips_[0];  // spare lanes repeat tap 0
      }
      for (int32_t g = 0; g < groups_; ++g) {
        const int32_t i = kLanes * g;
        whole_[g] = _mm_load_ps(whole + i);
        units_[g] = _mm_load_ps(units + i);
        wholeWide_[2 * g] = _mm_setr_pd(toDouble(whole[i]), toDouble(whole[i + 1]));
        wholeWide_[2 * g + 1] = _mm_setr_pd(toDouble(whole[i + 2]), toDouble(whole[i + 3]));
        unitsWide_[2 * g] = _mm_setr_pd(unitsWide[i], unitsWide[i + 1]);
        unitsWide_[2 * g + 1] = _mm_setr_pd(unitsWide[i + 2], unitsWide[i + 3]);
        nextSum_[g] = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
        nextSumWide_[2 * g] = nextSumWide_[2 * g + 1] = _mm_set1_pd(std::numeric_limits<double>::quiet_NaN());
      }
    }

    // Replica 1 and 2 of every planned tap at n consecutive states, the phase and chip of
    // state i in acc[i] and chip[i]: its taps into out1 + i x stride and out2 + i x stride.
    // Taken run by run, each run the states of one chip.
    void read(const float* acc, const float* chip, int32_t n, float* out1, float* out2, size_t stride) {
      int32_t first = 0, rows = 0;
      if (spans_ && n > 0 && n <= kSpanSamples && spanOf(chip, n, first, rows, lanes_)) {
        layOutSpan(first, rows);
        switch (count_) {
          case 1: return readSpan<1>(acc, chip, n, first, out1, out2, stride);
          case 2: return readSpan<2>(acc, chip, n, first, out1, out2, stride);
          case 3: return readSpan<3>(acc, chip, n, first, out1, out2, stride);
          default: return readSpan<4>(acc, chip, n, first, out1, out2, stride);
        }
      }
      switch (groups_ == 1 ? count_ : 0) {  // up to four taps: one group, held in registers
        case 1: return readOneGroup<1>(acc, chip, n, out1, out2, stride);
        case 2: return readOneGroup<2>(acc, chip, n, out1, out2, stride);
        case 3: return readOneGroup<3>(acc, chip, n, out1, out2, stride);
        case 4: return readOneGroup<4>(acc, chip, n, out1, out2, stride);
        default: break;
      }
      for (int32_t i = 0; i < n;) {
        int32_t end = i + 1;
        while (end < n && chip[end] == chip[i]) ++end;  // a NaN chip is a run of its own
        readRun(acc + i, end - i, chip[i], out1 + i * stride, out2 + i * stride, stride);
        i = end;
      }
    }

    // The most states one read() takes through a span; more go chip by chip.
    static constexpr int32_t kSpanSamples = 256;

   private:
    struct SingleLanes;
    static constexpr float kSpanChipBound = 4194304.0f;  // 2^22
    static constexpr float kSpanTapBound = 8388608.0f;   // 2^23
    // Rows of a span: the chips of states that move on at most two chips a sample (a carry of
    // the correction and one of the advance), and the chip after the last.
    static constexpr int32_t kSpanRows = 2 * kSpanSamples + 2;

    // The first chip of n states and the rows their chips and the next ones take, where every
    // chip is whole and below the bound (a NaN is not) and they span at most kSpanRows.
    // Eight chips at a time where `lanes` is AVX2, then four, then one by one.
    static bool spanOf(const float* chip, int32_t n, int32_t& first, int32_t& rows, SimdLanes lanes) {
      float low = chip[0], high = chip[0];
      int32_t k = 0;
#if defined(GALILEO_AVX2_LANES)
      if (lanes == SimdLanes::Avx2 && !wholeBelowBoundByEight(chip, n, k, low, high)) return false;
#endif
      (void)lanes;
      if (!wholeBelowBoundByFour(chip, n, k, low, high)) return false;
      for (; k < n; ++k) {
        const float c = chip[k];
        if (!(std::fabs(c) < kSpanChipBound) || static_cast<float>(static_cast<int32_t>(c)) != c) return false;
        low = std::min(low, c);
        high = std::max(high, c);
      }
      first = static_cast<int32_t>(low);
      rows = static_cast<int32_t>(high) - first + 2;
      return rows <= kSpanRows;
    }

    // Whether the chips from k on, four at a time while four are left, are whole and below
    // the bound; low and high take in their least and greatest, k moves past them.
    static bool wholeBelowBoundByFour(const float* chip, int32_t n, int32_t& k, float& low, float& high) {
      const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)), bound = _mm_set1_ps(kSpanChipBound);
      __m128 lo = _mm_set1_ps(low), hi = _mm_set1_ps(high), ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
      for (; n - k >= 4; k += 4) {
        const __m128 c = _mm_loadu_ps(chip + k);
        const __m128 whole = _mm_cmpeq_ps(chipgen_detail::wholeToSingle4(_mm_cvttps_epi32(c)), c);
        ok = _mm_and_ps(ok, _mm_and_ps(whole, _mm_cmplt_ps(_mm_and_ps(c, magnitude), bound)));
        lo = _mm_min_ps(lo, c);
        hi = _mm_max_ps(hi, c);
      }
      if (_mm_movemask_ps(ok) != 0xF) return false;
      alignas(16) float los[kLanes], his[kLanes];
      _mm_store_ps(los, lo);
      _mm_store_ps(his, hi);
      low = std::min({los[0], los[1], los[2], los[3]});
      high = std::max({his[0], his[1], his[2], his[3]});
      return true;
    }

#if defined(GALILEO_AVX2_LANES)
    // wholeBelowBoundByFour() eight chips at a time.
    __attribute__((target("avx2"))) static bool wholeBelowBoundByEight(const float* chip, int32_t n, int32_t& k,
                                                                       float& low, float& high) {
      const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
      const __m256 bound = _mm256_set1_ps(kSpanChipBound);
      __m256 lo = _mm256_set1_ps(low), hi = _mm256_set1_ps(high), ok = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
      for (; n - k >= 8; k += 8) {
        const __m256 c = _mm256_loadu_ps(chip + k);
        const __m256 whole = _mm256_cmp_ps(_mm256_cvtepi32_ps(_mm256_cvttps_epi32(c)), c, _CMP_EQ_OQ);
        ok = _mm256_and_ps(ok, _mm256_and_ps(whole, _mm256_cmp_ps(_mm256_and_ps(c, magnitude), bound, _CMP_LT_OQ)));
        lo = _mm256_min_ps(lo, c);
        hi = _mm256_max_ps(hi, c);
      }
      if (_mm256_movemask_ps(ok) != 0xFF) return false;
      alignas(32) float los[8], his[8];
      _mm256_store_ps(los, lo);
      _mm256_store_ps(his, hi);
      low = *std::min_element(los, los + 8);
      high = *std::max_element(his, his + 8);
      return true;
    }
#endif

    // Row r of the span: both tables at each tap's index for chip first + r, replica 1's taps
    // then replica 2's. Four rows at a time from four consecutive entries of each tap's table,
    // as many blocks of four in one loop as come before any tap's entries reach the table's
    // end; the rows about that end entry by entry. With AVX2 both tables' four in one
    // register, so that one transpose lays out both halves of the rows.
    void layOutSpan(int32_t first, int32_t rows) {
#if defined(GALILEO_AVX2_LANES)
      if (lanes_ == SimdLanes::Avx2) return layOutSpanAvx2(first, rows);
#endif
      layOutRows<&FrameTaps::blocksOfFourSse2>(first, rows);
    }

#if defined(GALILEO_AVX2_LANES)
    __attribute__((target("avx2"))) void layOutSpanAvx2(int32_t first, int32_t rows) {
      layOutRows<&FrameTaps::blocksOfFourAvx2>(first, rows);
    }
#endif

    // layOutSpan() with `blocks` for the blocks of four rows; inlined into each caller, so
    // that its blocks are compiled for that caller's lanes.
    using BlocksOfFour = void (*)(const float*, const float*, const int32_t*, float*, int32_t);
    template <BlocksOfFour blocksOfFour>
    [[gnu::always_inline]] inline void layOutRows(int32_t first, int32_t rows) {
      int32_t index[kLanes];
      for (int32_t i = 0; i < kLanes; ++i) {
        const int32_t r = (first + wholeChips_[i]) % L;  // |first + dF| < 2^24: no overflow
        index[i] = r < 0 ? r + L : r;
      }
      const float* const t1 = table1_;
      const float* const t2 = table2_;
      float* row = span_;
      for (int32_t r = 0; r < rows;) {
        int32_t blocks = (rows - r + 3) / 4;  // block k takes entries index[i] + 4k ... + 3
        for (const int32_t j : index) blocks = std::min(blocks, (L - j) / 4);
        if (blocks > 0) {
          blocksOfFour(t1, t2, index, row, blocks);
          for (int32_t& j : index) j = j + 4 * blocks == L ? 0 : j + 4 * blocks;
          r += 4 * blocks;
          row += 32 * blocks;
          continue;
        }
        for (int32_t q = 0; q < 4; ++q, row += 8) {
          for (int32_t i = 0; i < kLanes; ++i) {
            row[i] = t1[index[i]];
            row[4 + i] = t2[index[i]];
            if (++index[i] == L) index[i] = 0;
          }
        }
        r += 4;
      }
    }

    // `blocks` blocks of rows 0 ... 3 from row on, each tap's entries from index[i] on:
    // replica by replica.
    static void blocksOfFourSse2(const float* t1, const float* t2, const int32_t* index, float* row, int32_t blocks) {
      const float *a1 = t1 + index[0], *b1 = t1 + index[1], *c1 = t1 + index[2], *d1 = t1 + index[3];
      const float *a2 = t2 + index[0], *b2 = t2 + index[1], *c2 = t2 + index[2], *d2 = t2 + index[3];
      for (int32_t k = 0; k < blocks; ++k, row += 32) {
        const int32_t at = 4 * k;
        __m128 a = _mm_loadu_ps(a1 + at), b = _mm_loadu_ps(b1 + at), c = _mm_loadu_ps(c1 + at), d = _mm_loadu_ps(d1 + at);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_store_ps(row, a);
        _mm_store_ps(row + 8, b);
        _mm_store_ps(row + 16, c);
        _mm_store_ps(row + 24, d);
        a = _mm_loadu_ps(a2 + at), b = _mm_loadu_ps(b2 + at), c = _mm_loadu_ps(c2 + at), d = _mm_loadu_ps(d2 + at);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_store_ps(row + 4, a);
        _mm_store_ps(row + 12, b);
        _mm_store_ps(row + 20, c);
        _mm_store_ps(row + 28, d);
      }
    }

#if defined(GALILEO_AVX2_LANES)
    // blocksOfFourSse2() with tap i's entries of both tables in one register, replica 1's in
    // the low half: the transpose within each half gives whole rows.
    __attribute__((target("avx2"))) static void blocksOfFourAvx2(const float* t1, const float* t2,
                                                                 const int32_t* index, float* row, int32_t blocks) {
      const float *a1 = t1 + index[0], *b1 = t1 + index[1], *c1 = t1 + index[2], *d1 = t1 + index[3];
      const float *a2 = t2 + index[0], *b2 = t2 + index[1], *c2 = t2 + index[2], *d2 = t2 + index[3];
      for (int32_t k = 0; k < blocks; ++k, row += 32) {
        const int32_t at = 4 * k;
        const __m256 a = _mm256_set_m128(_mm_loadu_ps(a2 + at), _mm_loadu_ps(a1 + at));
        const __m256 b = _mm256_set_m128(_mm_loadu_ps(b2 + at), _mm_loadu_ps(b1 + at));
        const __m256 c = _mm256_set_m128(_mm_loadu_ps(c2 + at), _mm_loadu_ps(c1 + at));
        const __m256 d = _mm256_set_m128(_mm_loadu_ps(d2 + at), _mm_loadu_ps(d1 + at));
        const __m256d ab0 = _mm256_castps_pd(_mm256_unpacklo_ps(a, b)), ab2 = _mm256_castps_pd(_mm256_unpackhi_ps(a, b));
        const __m256d cd0 = _mm256_castps_pd(_mm256_unpacklo_ps(c, d)), cd2 = _mm256_castps_pd(_mm256_unpackhi_ps(c, d));
        _mm256_store_ps(row, _mm256_castpd_ps(_mm256_unpacklo_pd(ab0, cd0)));
        _mm256_store_ps(row + 8, _mm256_castpd_ps(_mm256_unpackhi_pd(ab0, cd0)));
        _mm256_store_ps(row + 16, _mm256_castpd_ps(_mm256_unpacklo_pd(ab2, cd2)));
        _mm256_store_ps(row + 24, _mm256_castpd_ps(_mm256_unpackhi_pd(ab2, cd2)));
      }
    }
#endif

    // read() through a span whose first chip is `first`: each state's taps from its chip's
    // row, and the next row where a tap carries.
    template <int lanes>
    void readSpan(const float* acc, const float* chip, int32_t n, int32_t first, float* out1, float* out2,
                  size_t stride) const {
      if (P == WordPrecision::Double && !unitsAreSingle_) return readSpanWide<lanes>(acc, chip, n, first, out1, out2, stride);
#if defined(GALILEO_AVX2_LANES)
      if (lanes_ == SimdLanes::Avx2) return readSpanAvx2<lanes>(acc, chip, n, first, out1, out2, stride);
#endif
      const SingleLanes k = singleLanes(0);
      for (int32_t i = 0; i < n; ++i, out1 += stride, out2 += stride) {
        const float* row = span_ + 8 * (static_cast<int32_t>(chip[i]) - first);
        const __m128 this1 = _mm_load_ps(row), this2 = _mm_load_ps(row + 4);
        __m128 carry;
        const __m128 p = k.phases(acc[i], carry);
        storeTaps<lanes>(p, carry, k.half, this1, _mm_xor_ps(this1, _mm_load_ps(row + 8)), this2,
                         _mm_xor_ps(this2, _mm_load_ps(row + 12)), out1, out2);
      }
    }

#if defined(GALILEO_AVX2_LANES)
    // readSpan() with each row's eight values in one AVX2 register, both replicas' taps
    // selected and signed at once.
    template <int lanes>
    __attribute__((target("avx2"))) void readSpanAvx2(const float* acc, const float* chip, int32_t n, int32_t first,
                                                      float* out1, float* out2, size_t stride) const {
      const SingleLanes k = singleLanes(0);
      int32_t i = 0;
      // The rows' offsets eight states at a time (the chips are whole and in the span, so
      // each truncation is the chip itself), then each state's taps from its row.
      alignas(32) int32_t offsets[8];
      for (; n - i >= 8; i += 8) {
        const __m256i c = _mm256_cvttps_epi32(_mm256_loadu_ps(chip + i));
        _mm256_store_si256(reinterpret_cast<__m256i*>(offsets),
                           _mm256_slli_epi32(_mm256_sub_epi32(c, _mm256_set1_epi32(first)), 3));
        for (int32_t j = 0; j < 8; ++j, out1 += stride, out2 += stride) {
          selectFromRow<lanes>(k, acc[i + j], span_ + offsets[j], out1, out2);
        }
      }
      for (; i < n; ++i, out1 += stride, out2 += stride) {
        selectFromRow<lanes>(k, acc[i], span_ + 8 * (static_cast<int32_t>(chip[i]) - first), out1, out2);
      }
    }

    // One state's taps from its chip's row and the next: the next row's values where a tap
    // carries, the sign bit flipped where the BOC(1,1) sign is negative.
    template <int lanes>
    __attribute__((target("avx2"), always_inline)) static inline void selectFromRow(const SingleLanes& k, float acc,
                                                                                    const float* row, float* out1,
                                                                                    float* out2) {
      const __m256 here = _mm256_load_ps(row), toNext = _mm256_xor_ps(here, _mm256_loadu_ps(row + 8));
      __m128 carry;
      [[maybe_unused]] const __m128 p = k.phases(acc, carry);
      __m256 v = _mm256_xor_ps(here, _mm256_and_ps(_mm256_set_m128(carry, carry), toNext));
      if constexpr (Member::subcarrier) {
        const __m128 sign = _mm_and_ps(_mm_cmpnlt_ps(p, k.half), _mm_set1_ps(-0.0f));
        v = _mm256_xor_ps(v, _mm256_set_m128(sign, sign));
      }
      storeLanes<lanes>(_mm256_castps256_ps128(v), out1);
      storeLanes<lanes>(_mm256_extractf128_ps(v, 1), out2);
    }
#endif

    // readSpan() with the phases in double lanes.
    template <int lanes>
    void readSpanWide(const float* acc, const float* chip, int32_t n, int32_t first, float* out1, float* out2,
                      size_t stride) const {
      for (int32_t i = 0; i < n; ++i, out1 += stride, out2 += stride) {
        const float* row = span_ + 8 * (static_cast<int32_t>(chip[i]) - first);
        const __m128 this1 = _mm_load_ps(row), this2 = _mm_load_ps(row + 4);
        const __m128 toNext1 = _mm_xor_ps(this1, _mm_load_ps(row + 8));
        const __m128 toNext2 = _mm_xor_ps(this2, _mm_load_ps(row + 12));
        readLanes<lanes>(0, acc[i], this1, toNext1, this2, toNext2, out1, out2);
      }
    }

    // read() of states that share one chip.
    void readRun(const float* acc, int32_t n, float chip, float* out1, float* out2, size_t stride) {
      if (!(chip == heldChip_)) {  // a NaN chip never equals it: derived every time
        heldChip_ = chip;
        for (int32_t g = 0; g < groups_; ++g) holdChip(g, chip);
      }
      for (int32_t g = 0; g < groups_; ++g) {
        switch (count_ - kLanes * g) {
          case 1: readGroup<1>(g, acc, n, out1, out2, stride); break;
          case 2: readGroup<2>(g, acc, n, out1, out2, stride); break;
          case 3: readGroup<3>(g, acc, n, out1, out2, stride); break;
          default: readGroup<4>(g, acc, n, out1, out2, stride);
        }
      }
    }

    // read() of one group's taps, its held values in registers between chips.
    template <int lanes>
    void readOneGroup(const float* acc, const float* chip, int32_t n, float* out1, float* out2, size_t stride) {
      __m128 this1 = this1_[0], this2 = this2_[0];
      __m128 toNext1 = _mm_xor_ps(this1, next1_[0]), toNext2 = _mm_xor_ps(this2, next2_[0]);
      for (int32_t i = 0; i < n; ++i, out1 += stride, out2 += stride) {
        if (!(chip[i] == heldChip_)) [[unlikely]] {  // a NaN chip never equals it: derived every time
          heldChip_ = chip[i];
          holdChip(0, chip[i]);
          this1 = this1_[0];
          this2 = this2_[0];
          toNext1 = _mm_xor_ps(this1, next1_[0]);
          toNext2 = _mm_xor_ps(this2, next2_[0]);
        }
        readLanes<lanes>(0, acc[i], this1, toNext1, this2, toNext2, out1, out2);
      }
    }

    // Group g's first `lanes` taps at one state of the held chip. A tap's value is the held
    // chip's without the carry, its bits flipped to the next chip's where the tap carries
    // (toNext: the two values' difference in bits) and its sign bit flipped where the
    // BOC(1,1) sign is negative (-x is x with its sign bit flipped).
    template <int lanes>
    void readLanes(int32_t g, float acc, __m128 this1, __m128 toNext1, __m128 this2, __m128 toNext2, float* out1,
                   float* out2) const {
      __m128 carry;
      const __m128 p = phases(acc, g, carry);
      storeTaps<lanes>(p, carry, half_, this1, toNext1, this2, toNext2, out1, out2);
    }

    // The taps of phase p in their chip and carries `carry`, as readLanes() forms them.
    template <int lanes>
    static void storeTaps(__m128 p, __m128 carry, __m128 half, __m128 this1, __m128 toNext1, __m128 this2,
                          __m128 toNext2, float* out1, float* out2) {
      const __m128 sign = Member::subcarrier ? _mm_and_ps(_mm_cmpnlt_ps(p, half), _mm_set1_ps(-0.0f)) : _mm_setzero_ps();
      storeLanes<lanes>(_mm_xor_ps(_mm_xor_ps(this1, _mm_and_ps(carry, toNext1)), sign), out1);
      storeLanes<lanes>(_mm_xor_ps(_mm_xor_ps(this2, _mm_and_ps(carry, toNext2)), sign), out2);
    }

    // Group g's first `lanes` taps at states of the held chip.
    template <int lanes>
    void readGroup(int32_t g, const float* acc, int32_t n, float* out1, float* out2, size_t stride) const {
      const __m128 this1 = this1_[g], this2 = this2_[g];
      const __m128 toNext1 = _mm_xor_ps(this1, next1_[g]), toNext2 = _mm_xor_ps(this2, next2_[g]);
      out1 += kLanes * g;
      out2 += kLanes * g;
      for (int32_t i = 0; i < n; ++i, out1 += stride, out2 += stride) {
        readLanes<lanes>(g, acc[i], this1, toNext1, this2, toNext2, out1, out2);
      }
    }

    template <int lanes>
    static void storeLanes(__m128 v, float* out) {
      if constexpr (lanes == 4) {
        _mm_storeu_ps(out, v);
      } else if constexpr (lanes == 1) {
        _mm_store_ss(out, v);
      } else {
        _mm_storel_pi(reinterpret_cast<__m64*>(out), v);
        if constexpr (lanes == 3) _mm_store_ss(out + 2, _mm_movehl_ps(v, v));
      }
    }

    // The phase p of each tap of group g in its chip, and which taps carry. A carrying
    // tap's phase is s(p - M); the others' p - 0, which is p: the phase only meets the
    // comparison with half a chip.
    //
    // Under Double, where every tap's units are a single (always for a modulus that is a
    // power of two), the same four lanes serve: s(acc + units) and s(p - M) formed in double
    // and rounded once are the single-precision operations, and p > M - 1 holds exactly
    // where p exceeds the largest single not above M - 1.
    __m128 phases(float acc, int32_t g, __m128& carry) const {
      using namespace chipgen_detail;
      if (P == WordPrecision::Single || unitsAreSingle_) {
        return singleLanes(g).phases(acc, carry);
      } else {
        const __m128d a = _mm_set1_pd(toDouble(acc)), M = _mm_set1_pd(toDouble(M_)), last = _mm_set1_pd(lastUnit_);
        const __m128 p = toSingle4(_mm_add_pd(a, unitsWide_[2 * g]), _mm_add_pd(a, unitsWide_[2 * g + 1]));
        const __m128d lo = _mm_cvtps_pd(p), hi = _mm_cvtps_pd(_mm_movehl_ps(p, p));  // exact widening
        const __m128d carryLo = _mm_cmpgt_pd(lo, last), carryHi = _mm_cmpgt_pd(hi, last);
        carry = _mm_shuffle_ps(_mm_castpd_ps(carryLo), _mm_castpd_ps(carryHi), _MM_SHUFFLE(2, 0, 2, 0));
        return toSingle4(_mm_sub_pd(lo, _mm_and_pd(carryLo, M)), _mm_sub_pd(hi, _mm_and_pd(carryHi, M)));
      }
    }

    // What phases() takes in single lanes for one group, held in locals by a loop (whose
    // stores to the outputs could otherwise be taken to overwrite the members).
    struct SingleLanes {
      __m128 units, last, M, half;
      __m128 phases(float acc, __m128& carry) const {
        using namespace chipgen_detail;
        const __m128 p = addS4(_mm_set1_ps(acc), units);  // s(acc + units)
        carry = _mm_cmpgt_ps(p, last);
        return subS4(p, _mm_and_ps(carry, M));
      }
    };
    SingleLanes singleLanes(int32_t g) const { return {units_[g], _mm_set1_ps(lastUnitSingle_), _mm_set1_ps(M_), half_}; }

    // The table values of group g's taps at this chip, without and with the carry.
    void holdChip(int32_t g, float chip) {
      using namespace chipgen_detail;
      bool same;  // this chip's sums are the previous chip's sums with the carry
      __m128i k = _mm_setzero_si128();
      if constexpr (P == WordPrecision::Single) {
        const __m128 sum = addS4(whole_[g], _mm_set1_ps(chip));  // s(dF + chipIndex)
        same = _mm_movemask_ps(_mm_cmpeq_ps(sum, nextSum_[g])) == 0xF;
        if (!same) k = tableIndices(sum);
        nextSum_[g] = addS4(sum, _mm_set1_ps(1.0f));  // s(that + 1) on a carry
      } else {
        const __m128d c = _mm_set1_pd(toDouble(chip)), one = _mm_set1_pd(1.0);
        const __m128d lo = _mm_add_pd(c, wholeWide_[2 * g]), hi = _mm_add_pd(c, wholeWide_[2 * g + 1]);
        same = _mm_movemask_pd(_mm_and_pd(_mm_cmpeq_pd(lo, nextSumWide_[2 * g]),
                                          _mm_cmpeq_pd(hi, nextSumWide_[2 * g + 1]))) == 0x3;
        if (!same) k = tableIndices(lo, hi);
        nextSumWide_[2 * g] = _mm_add_pd(lo, one);  // chipIndex + dF + 1 on a carry
        nextSumWide_[2 * g + 1] = _mm_add_pd(hi, one);
      }
      if (same) {
        this1_[g] = next1_[g];
        this2_[g] = next2_[g];
      } else {
        gather(k, this1_[g], this2_[g]);
      }
      if constexpr (P == WordPrecision::Single) {
        k = tableIndices(nextSum_[g]);
      } else {
        k = tableIndices(nextSumWide_[2 * g], nextSumWide_[2 * g + 1]);
      }
      gather(k, next1_[g], next2_[g]);
    }

    // tableIndex of four sums: of singles (Single) or of two pairs of doubles (Double).
    // Sums whose truncation lies within -L ... 2L-1 take the single wrap in SIMD lanes.
    static __m128i tableIndices(__m128 sum) {
      const __m128 inRange = _mm_and_ps(_mm_cmpgt_ps(sum, _mm_set1_ps(-static_cast<float>(L) - 1.0f)),
                                        _mm_cmplt_ps(sum, _mm_set1_ps(2.0f * static_cast<float>(L))));
      if (_mm_movemask_ps(inRange) == 0xF) [[likely]] return wrapOnce(_mm_cvttps_epi32(sum));
      alignas(16) float lanes[kLanes];
      _mm_store_ps(lanes, sum);
      using chipgen_detail::tableIndex;
      return _mm_setr_epi32(tableIndex(toDouble(lanes[0]), L), tableIndex(toDouble(lanes[1]), L),
                            tableIndex(toDouble(lanes[2]), L), tableIndex(toDouble(lanes[3]), L));
    }
    static __m128i tableIndices(__m128d lo, __m128d hi) {
      const __m128d low = _mm_set1_pd(-static_cast<double>(L) - 1.0), high = _mm_set1_pd(2.0 * static_cast<double>(L));
      const int inRange = _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(lo, low), _mm_cmplt_pd(lo, high))) &
                          _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(hi, low), _mm_cmplt_pd(hi, high)));
      if (inRange == 0x3) [[likely]] {
        return wrapOnce(_mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi)));
      }
      alignas(16) double lanes[kLanes];
      _mm_store_pd(lanes, lo);
      _mm_store_pd(lanes + 2, hi);
      using chipgen_detail::tableIndex;
      return _mm_setr_epi32(tableIndex(lanes[0], L), tableIndex(lanes[1], L), tableIndex(lanes[2], L),
                            tableIndex(lanes[3], L));
    }
    static float singleNotAbove(double x) {
      const float f = toSingle(x);
      return toDouble(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
    }

    // tableIndex's single wrap by L of truncated sums within -L ... 2L-1.
    static __m128i wrapOnce(__m128i k) {
      const __m128i len = _mm_set1_epi32(L);
      k = _mm_sub_epi32(k, _mm_and_si128(_mm_cmpgt_epi32(k, _mm_set1_epi32(L - 1)), len));
      return _mm_add_epi32(k, _mm_and_si128(_mm_cmplt_epi32(k, _mm_setzero_si128()), len));
    }

    // Both tables' values at the four indices, taken out of their lanes in registers.
    void gather(__m128i k, __m128& v1, __m128& v2) const {
      const int32_t k0 = _mm_cvtsi128_si32(k), k1 = _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 1)),
                    k2 = _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 2)), k3 = _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 3));
      v1 = _mm_setr_ps(table1_[k0], table1_[k1], table1_[k2], table1_[k3]);
      v2 = _mm_setr_ps(table2_[k0], table2_[k1], table2_[k2], table2_[k3]);
    }

    const float* table1_;
    const float* table2_;
    int32_t count_, groups_;
    float M_;
    WorkT<P> lastUnit_;
    float lastUnitSingle_;  // the largest single not above lastUnit_: lastUnit_ itself under Single
    bool unitsAreSingle_ = true;
    __m128 half_;
    __m128 whole_[kGroups], units_[kGroups];                   // Single
    __m128d wholeWide_[2 * kGroups], unitsWide_[2 * kGroups];  // Double
    float heldChip_ = std::numeric_limits<float>::quiet_NaN();
    // The sums with the carry at the held chip; NaN before any, so that none is taken over.
    __m128 nextSum_[kGroups];
    __m128d nextSumWide_[2 * kGroups];
    __m128 this1_[kGroups], this2_[kGroups], next1_[kGroups], next2_[kGroups];
    SimdLanes lanes_;
    bool spans_ = false;
    int32_t wholeChips_[kLanes] = {};
    // A span's rows, with room for the four rows laid out at a time beyond its last.
    alignas(32) float span_[8 * (kSpanRows + 4)];
  };

  // 1.0 on the last sample of an epoch, else 0.0: on the corrected state with the nominal
  // increment. Under Double with N >= 25 an epoch end whose sum lies within half a single
  // spacing below M carries in advance without a flag: the flag tests the exact sum, the
  // advance its rounding, and the 32-bit builds have always behaved so.
  static float epochFlag(const ChipGenState& s, float periods, float M, uint32_t inc) {
    using namespace chipgen_detail;
    const bool lastPeriod = work<P>(s.periodIndex) == lastOf<P>(periods);
    const bool onLastChip = s.chipIndex == lastChip;
    const bool carries = accPlusStep<P>(s.phaseAcc, stepOf(inc)) > lastOf<P>(M);
    return (lastPeriod && onLastChip && carries) ? 1.0f : 0.0f;
  }

  // The nominal advance by one sample, after the output phase.
  static void advance(ChipGenState& s, float M, uint32_t inc, float periods) {
    using namespace chipgen_detail;
    s.phaseAcc = addS(s.phaseAcc, stepOf(inc));  // s(phaseAcc + s(inc)) under both
    if (work<P>(s.phaseAcc) > lastOf<P>(M)) {
      s.phaseAcc = subS(s.phaseAcc, M);
      s.chipIndex = addS(s.chipIndex, 1.0f);
      if (s.chipIndex > lastChip) {  // a value beyond the end is set to 0, not reduced
        s.chipIndex = 0.0f;
        s.periodIndex = addS(s.periodIndex, 1.0f);
        if (work<P>(s.periodIndex) > lastOf<P>(periods)) s.periodIndex = 0.0f;
      }
    }
  }
};

}  // namespace galileo
