// Integrate-and-dump correlator of a tracking channel: one sample times every element of a
// replica vector, added to that element's running sum; a positive dump strobe outputs the
// complete sums of that step and restarts them from zero.
//
// The running sums are the caller's N single-precision values (in the block, the first half
// of its RWork); AccumClear holds nothing itself. Between steps an accumulator is exactly
// the value output for its element, times the step's dump factor, so nothing is ever
// carried at more than single precision.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd_lanes.hpp"
#include "word_precision.hpp"

namespace galileo {

struct AccumClear {
  // Every accumulator to +0.0. Nothing is touched for n <= 0.
  static void reset(float* acc, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) acc[i] = 0.0f;
  }

  // One sample: y[i] = s·r[i] + acc[i] for every element, then acc[i] = y[i]·f with f = 0
  // on a dump (d > 0) and 1 otherwise. Nothing is read or written for n <= 0.
  //
  // y must overlap neither acc nor r (acc and r may overlap each other: r is only read,
  // and acc is written only after the last read of it). Saying so with __restrict spares
  // the vector loops a run-time overlap check.
  template <WordPrecision P>
  static void step(float* acc, std::int32_t n, float s, const float* r, float d,
                   float* __restrict y) noexcept {
    // Decided once, before any output: a strict test against +0.0, so -0.0, negatives and
    // NaN carry on, while every positive value up to +inf dumps.
    const float f = d > 0.0f ? 0.0f : 1.0f;

    // All sums first. Under Single the product and the sum are each rounded to single by
    // the float operations themselves (no contraction into a fused multiply-add: the build
    // forbids it), and toSingle of a float is exact. Under Double the product of two floats
    // is exact in double, the sum is rounded to double, and toSingle is the one rounding to
    // single precision.
    //
    // Both passes run in whole groups of kLanes, each a loop of fixed trip count, then the
    // rest one by one: at -O2 the compiler vectorises only loops that need no scalar
    // remainder, and a group of four floats fills one SSE register. The bound is written
    // as n - i so that an n near INT32_MAX cannot overflow.
    const WorkT<P> sw = work<P>(s);
    std::int32_t i = 0;
    for (; n - i >= kLanes; i += kLanes) {
      for (std::int32_t k = i; k < i + kLanes; ++k) {
        y[k] = toSingle(sw * work<P>(r[k]) + work<P>(acc[k]));
      }
    }
    for (; i < n; ++i) y[i] = toSingle(sw * work<P>(r[i]) + work<P>(acc[i]));

    // Then all accumulators, from the sums as stored. Clearing is a multiplication by 0.0,
    // not a store of zero: it keeps the sign of a negative sum and turns an infinite or NaN
    // sum into NaN, which only reset clears. Exact under either precision, since f is 0 or 1.
    i = 0;
    for (; n - i >= kLanes; i += kLanes) {
      for (std::int32_t k = i; k < i + kLanes; ++k) acc[k] = y[k] * f;
    }
    for (; i < n; ++i) acc[i] = y[i] * f;
  }

  // `samples` consecutive steps, exactly as that many calls of step(): step k reads s[k],
  // r + k·n and d[k] and writes y + k·n. Elements never meet, so the steps are taken group
  // of elements by group, each group's sums held in registers from the first sample to the
  // last instead of going through acc at every step; under Single, groups of eight in one
  // AVX2 register where `lanes` says so. acc must overlap neither r nor y.
  //
  // Under Double, a frame whose replica values are all 0 or ±1 (a correlator against a
  // code) runs the Single loops: each product s·r is then ±s or ±0, a single, and the
  // double sum of two singles rounded to single is their single-precision sum (a double
  // carries more than 2·24 + 2 bits, so the two roundings give the one), so the same bits
  // come from a chain a third as long. The loops check every replica value as they go; a
  // frame with any other value is taken again in double from the sums it started with
  // (tried only where the first sample's values are all chips), so y must not overlap s,
  // r or d either: the second pass reads them again.
  template <WordPrecision P>
  static void run(float* __restrict acc, std::int32_t n, const float* s, const float* r, const float* d,
                  float* __restrict y, std::int32_t samples, SimdLanes lanes = widestLanes()) noexcept {
    if constexpr (P == WordPrecision::Single) {
      runSingle<false>(acc, n, s, r, d, y, samples, lanes);
    } else {
      // The first sample's replica decides whether to try: a frame against anything but a
      // code then pays nothing for the check.
      if (n <= kMostSingleWidth && samples > 0 && std::all_of(r, r + n, isChip)) {
        float start[kMostSingleWidth];
        std::memcpy(start, acc, sizeof(float) * static_cast<std::size_t>(std::max<std::int32_t>(n, 0)));
        if (runSingle<true>(acc, n, s, r, d, y, samples, lanes)) return;
        std::memcpy(acc, start, sizeof(float) * static_cast<std::size_t>(std::max<std::int32_t>(n, 0)));
      }
      runDouble(acc, n, s, r, d, y, samples);
    }
  }

 private:
  static constexpr std::int32_t kLanes = 4;
  // The widest vector whose Double frames try the Single loops (its starting sums are kept
  // on the stack).
  static constexpr std::int32_t kMostSingleWidth = 64;

  // The Single loops over every group of elements. With Check, also whether every replica
  // value was 0 or ±1 (where not, what they wrote is to be discarded).
  template <bool Check>
  static bool runSingle(float* acc, std::int32_t n, const float* s, const float* r, const float* d, float* y,
                        std::int32_t samples, SimdLanes lanes) noexcept {
    constexpr WordPrecision P = WordPrecision::Single;
    bool exact = true;
    std::int32_t i = 0;
#if defined(GALILEO_AVX2_LANES)
    if (lanes == SimdLanes::Avx2) {
      for (; n - i >= 2 * kLanes; i += 2 * kLanes) exact &= runEightAvx2<Check>(acc + i, n, s, r + i, d, y + i, samples);
    }
#else
    (void)lanes;
#endif
    for (; n - i >= 2 * kLanes; i += 2 * kLanes) exact &= runGroup<P, 2 * kLanes, Check>(acc + i, n, s, r + i, d, y + i, samples);
    if (n - i >= kLanes) {
      exact &= runGroup<P, kLanes, Check>(acc + i, n, s, r + i, d, y + i, samples);
      i += kLanes;
    }
    for (; i < n; ++i) exact &= runGroup<P, 1, Check>(acc + i, n, s, r + i, d, y + i, samples);
    return exact;
  }

  // The Double loops: pairs of double lanes in SSE2, or the generic lanes.
  static void runDouble(float* acc, std::int32_t n, const float* s, const float* r, const float* d, float* y,
                        std::int32_t samples) noexcept {
    constexpr WordPrecision P = WordPrecision::Double;
    std::int32_t i = 0;
    for (; n - i >= 2 * kLanes; i += 2 * kLanes) group<P, 2 * kLanes>(acc + i, n, s, r + i, d, y + i, samples);
    if (n - i >= kLanes) {
      group<P, kLanes>(acc + i, n, s, r + i, d, y + i, samples);
      i += kLanes;
    }
    for (; i < n; ++i) runGroup<P, 1>(acc + i, n, s, r + i, d, y + i, samples);
  }

  // Whether a replica value is 0 or ±1, one of each sign.
  static bool isChip(float x) noexcept { return x == 1.0f || x == -1.0f || x == 0.0f; }

  // Four lanes of single-precision values, and the same widened: each operation on them is
  // the IEEE operation lane by lane, exactly as on scalars.
  using Lanes = float __attribute__((vector_size(16)));
  using WideLanes = double __attribute__((vector_size(32)));

  static Lanes load(const float* p) noexcept {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(float* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

  // toSingle(s·r + a) lane by lane, in the working precision of P.
  template <WordPrecision P>
  static Lanes sumLanes(float s, Lanes r, Lanes a) noexcept {
    if constexpr (P == WordPrecision::Single) {
      return s * r + a;
    } else {
      const WideLanes wide = toDouble(s) * __builtin_convertvector(r, WideLanes) + __builtin_convertvector(a, WideLanes);
      return __builtin_convertvector(wide, Lanes);  // the one rounding to single, per lane
    }
  }

  // G elements, a whole number of lane groups, through all the samples.
  template <WordPrecision P, int G>
  static void group(float* acc, std::int32_t n, const float* s, const float* r, const float* d, float* y,
                    std::int32_t samples) noexcept {
#if defined(__SSE2__)
    if constexpr (P == WordPrecision::Double) {
      runGroupWide<G>(acc, n, s, r, d, y, samples);
      return;
    }
#endif
    runGroup<P, G>(acc, n, s, r, d, y, samples);
  }

#if defined(GALILEO_AVX2_LANES)
  // runGroup under Single for eight elements in one eight-lane register: the same product,
  // sum and dump as the four-lane groups.
  template <bool Check>
  __attribute__((target("avx2"))) static bool runEightAvx2(float* acc, std::int32_t n, const float* s,
                                                           const float* r, const float* d, float* y,
                                                           std::int32_t samples) noexcept {
    const std::size_t stride = static_cast<std::size_t>(n);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 chips = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    __m256 a = _mm256_loadu_ps(acc);
    for (std::int32_t k = 0; k < samples; ++k) {
      const std::size_t at = stride * static_cast<std::size_t>(k);
      const __m256 rk = _mm256_loadu_ps(r + at);
      const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(s[k]), rk), a);
      _mm256_storeu_ps(y + at, v);
      a = d[k] > 0.0f ? _mm256_mul_ps(v, zero) : v;
      if constexpr (Check) {
        // |r| is 1 or 0 (a NaN is neither).
        const __m256 m = _mm256_and_ps(rk, magnitude);
        chips = _mm256_and_ps(chips, _mm256_or_ps(_mm256_cmp_ps(m, one, _CMP_EQ_OQ), _mm256_cmp_ps(m, zero, _CMP_EQ_OQ)));
      }
    }
    _mm256_storeu_ps(acc, a);
    return !Check || _mm256_movemask_ps(chips) == 0xFF;
  }
#endif

#if defined(__SSE2__)
  // runGroup under Double in two-lane SSE2 doubles. Each pair of sums is held widened
  // (exactly) from one sample to the next, so that a sample's chain is the double sum, its
  // rounding to single and the widening, with nothing stored and loaded in between; the
  // dump multiplies the rounded sums by 0.0 in single precision, as step() does.
  template <int G>
  static void runGroupWide(float* acc, std::int32_t n, const float* s, const float* r, const float* d, float* y,
                           std::int32_t samples) noexcept {
    constexpr int kPairs = G / 2;
    const std::size_t stride = static_cast<std::size_t>(n);
    const __m128 zero = _mm_setzero_ps();
    __m128d a[kPairs];
#pragma GCC unroll 8
    for (int h = 0; h < kPairs; ++h) a[h] = toDouble2(loadPair(acc + 2 * h));
    for (std::int32_t k = 0; k < samples; ++k) {
      const std::size_t at = stride * static_cast<std::size_t>(k);
      const __m128d sd = _mm_set1_pd(toDouble(s[k]));
      const bool dump = d[k] > 0.0f;
#pragma GCC unroll 8
      for (int h = 0; h < kPairs; ++h) {
        const __m128d sum = _mm_add_pd(_mm_mul_pd(sd, toDouble2(loadPair(r + at + 2 * h))), a[h]);
        __m128 v = toSingle2(sum);  // the one rounding to single, per lane
        storePair(y + at + 2 * h, v);
        if (dump) v = _mm_mul_ps(v, zero);
        a[h] = toDouble2(v);
      }
    }
#pragma GCC unroll 8
    for (int h = 0; h < kPairs; ++h) storePair(acc + 2 * h, toSingle2(a[h]));
  }

  // Two consecutive floats from and to the low lanes.
  static __m128 loadPair(const float* p) noexcept {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static void storePair(float* p, __m128 v) noexcept { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(v)); }
#endif

  // G elements (a whole number of lane groups, or one) of a vector of n through all the
  // samples. The same operations as step(): the sum rounded once to single, then kept, or
  // multiplied by 0.0 on a dump (a kept sum is the sum times 1.0, exactly). With Check,
  // whether every replica value was 0 or ±1.
  template <WordPrecision P, int G, bool Check = false>
  static bool runGroup(float* acc, std::int32_t n, const float* s, const float* r, const float* d, float* y,
                       std::int32_t samples) noexcept {
    const std::size_t stride = static_cast<std::size_t>(n);
    bool chips = true;
    if constexpr (G == 1) {
      float a = acc[0];
      for (std::int32_t k = 0; k < samples; ++k) {
        const std::size_t at = stride * static_cast<std::size_t>(k);
        const float v = toSingle(work<P>(s[k]) * work<P>(r[at]) + work<P>(a));
        y[at] = v;
        a = d[k] > 0.0f ? v * 0.0f : v;
        if constexpr (Check) chips &= isChip(r[at]);
      }
      acc[0] = a;
    } else {
      constexpr int kGroups = G / kLanes;
      using Mask = std::int32_t __attribute__((vector_size(16)));
      const Lanes one = {1.0f, 1.0f, 1.0f, 1.0f};
      Mask allChips = {-1, -1, -1, -1};
      Lanes a[kGroups];
      for (int g = 0; g < kGroups; ++g) a[g] = load(acc + kLanes * g);
      for (std::int32_t k = 0; k < samples; ++k) {
        const std::size_t at = stride * static_cast<std::size_t>(k);
        const bool dump = d[k] > 0.0f;
        for (int g = 0; g < kGroups; ++g) {
          const Lanes rk = load(r + at + kLanes * g);
          const Lanes v = sumLanes<P>(s[k], rk, a[g]);
          store(y + at + kLanes * g, v);
          a[g] = dump ? v * 0.0f : v;
          if constexpr (Check) allChips &= (rk == one) | (rk == -one) | (rk == 0.0f);
        }
      }
      for (int g = 0; g < kGroups; ++g) store(acc + kLanes * g, a[g]);
      if constexpr (Check) chips = (allChips[0] & allChips[1] & allChips[2] & allChips[3]) != 0;
    }
    return chips;
  }
};

}  // namespace galileo
