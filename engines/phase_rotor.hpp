// Carrier-phase NCO of a tracking channel: a phase accumulator of 2^N counts per carrier
// cycle, driven by a frequency in Hz, read out as a 3-bit quantised 3·e^(−jθ).
//
// The phase lives in a cell the caller owns (in the block, its one RWork element); a
// PhaseRotor only binds to it, so one may be made afresh for every call. Nothing is cached
// between steps: accBits and sampleRate take effect at the step they are passed to.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "simd_lanes.hpp"
#include "word_precision.hpp"

namespace galileo {

// One replica sample: 3·cos θ and −3·sin θ at the start of the phase sector, with
// 3·cos 45° represented by 2. Zero is always +0.0.
struct PhaseAmplitude {
  float cosine;
  float negSine;
};

template <WordPrecision P>
struct PhaseRotor {
  double& phase;

  explicit constexpr PhaseRotor(double& cell) noexcept : phase(cell) {}

  void reset() noexcept { phase = 0.0; }

  // What only the word length decides: the modulus and the seven sector thresholds, in
  // the order the sectors follow each other.
  struct Plan {
    float modulus;
    double thresholds[7];
  };

  static Plan plan(float accBits) noexcept {
    const WorkT<P> n = work<P>(accBits);
    return planOf(powerOfTwo(widened<P>(n)), powerOfTwo(widened<P>(n - WorkT<P>(1))),
                  powerOfTwo(widened<P>(n - WorkT<P>(2))), powerOfTwo(widened<P>(n - WorkT<P>(3))));
  }

  static constexpr Plan planOf(float modulus, float half, float quarter, float eighth) noexcept {
    // The sums are thresholds of the working precision: rounded to single under Single.
    const WorkT<P> e = work<P>(eighth);
    const WorkT<P> hq = work<P>(half) + work<P>(quarter);
    return {modulus,
            {toDouble(eighth), toDouble(quarter), static_cast<double>(work<P>(quarter) + e), toDouble(half),
             static_cast<double>(work<P>(half) + e), static_cast<double>(hq), static_cast<double>(hq + e)}};
  }

  // One sample: the pair of the current phase, then the advance by one increment with at
  // most one wrap. The phase is a whole number of counts, so the double-precision sum is
  // exact while it stays below 2^53 (accBits up to 52).
  PhaseAmplitude step(float f, float accBits, float sampleRate) noexcept {
    return step(f, plan(accBits), sampleRate);
  }

  PhaseAmplitude step(float f, const Plan& k, float sampleRate) noexcept {
    return stepBy(phaseIncrement(f, k.modulus, sampleRate), k);
  }

  // step() with its increment u already formed, for callers that hold it while the
  // frequency stays the same.
  PhaseAmplitude stepBy(std::uint32_t u, const Plan& k) noexcept {
    const PhaseAmplitude out = phaseToAmplitude(phase, k);
    phase = advanced(phase, u, static_cast<double>(k.modulus));
    return out;
  }

  // n consecutive steps, exactly as n calls of step(f[i], k, sampleRate): sample i's pair
  // in cosine[i] and negSine[i]. The increment is formed again only where the frequency's
  // bits change. The phases come first, a chunk at a time (in lanes where one increment
  // holds, see phasesBy), then their pairs in `lanes`.
  void run(const float* f, const Plan& k, float sampleRate, float* cosine, float* negSine, std::int32_t n,
           SimdLanes lanes = widestLanes()) noexcept {
    double phases[kChunk];
    double p = phase;
    std::uint32_t u = 0;
    std::uint32_t heldBits = 0;
    bool held = false;
    for (std::int32_t first = 0; first < n; first += kChunk) {
      const std::int32_t m = std::min(kChunk, n - first);
      const float* chunk = f + first;
      for (std::int32_t i = 0; i < m;) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(chunk[i]);
        if (!held || bits != heldBits) {
          u = phaseIncrement(chunk[i], k.modulus, sampleRate);
          heldBits = bits;
          held = true;
        }
        const std::int32_t end = endOfRun(chunk, i + 1, m, bits, lanes);
        p = phasesBy(p, u, k.modulus, phases + i, end - i, lanes);
        i = end;
      }
      amplitudesOf(phases, k, cosine + first, negSine + first, m, lanes);
    }
    phase = p;
  }

  // The eight sectors, E wide: a phase is in the sector of the first threshold it lies
  // below, and past the seventh (a phase of 2^N or more included) in the last one. The
  // thresholds are ascending sums of powers of two, so that sector is the number of
  // thresholds the phase is not below: seven comparisons and no branch. A NaN threshold
  // (a NaN word length makes them all NaN) is never above the phase, so that reads as the
  // last sector as well.
  static constexpr PhaseAmplitude phaseToAmplitude(double p, const Plan& k) noexcept {
    int sector = 0;
    for (double t : k.thresholds) sector += !(p < t);
    return kSectors[sector];
  }

  static constexpr PhaseAmplitude phaseToAmplitude(double p, float half, float quarter,
                                                   float eighth) noexcept {
    return phaseToAmplitude(p, planOf(2.0f * half, half, quarter, eighth));
  }

  // Frequency word w = (f·M)/fs, truncated toward zero and taken modulo 2^32.
  static constexpr std::uint32_t phaseIncrement(float f, float modulus, float sampleRate) noexcept {
    const WorkT<P> w = (work<P>(f) * work<P>(modulus)) / work<P>(sampleRate);
    return wordToIncrement(w);
  }

 private:
  static constexpr PhaseAmplitude kSectors[8] = {{3.0f, 0.0f},  {2.0f, -2.0f}, {0.0f, -3.0f}, {-2.0f, -2.0f},
                                                 {-3.0f, 0.0f}, {-2.0f, 2.0f}, {0.0f, 3.0f},  {2.0f, 2.0f}};

  // Samples whose phases are held on the stack between the two passes of run().
  static constexpr std::int32_t kChunk = 256;
  // Samples a lane pass of phasesBy() takes at a time: the passes' chain (one sum and one
  // wrap) then costs a sixteenth of a step a sample.
  static constexpr std::int32_t kLanePhases = 16;

  // The phase one increment on, with at most one wrap: an increment of 2^N or more leaves
  // the phase above the cycle, where it reads as the last sector until smaller increments
  // bring it back.
  static double advanced(double p, std::uint32_t u, double modulus) noexcept {
    return wrappedOnce(p + static_cast<double>(u), modulus);
  }
  static double wrappedOnce(double p, double modulus) noexcept { return p >= modulus ? p - modulus : p; }

  // The first sample from i on whose frequency's bits are not `bits`, or m.
  static std::int32_t endOfRun(const float* f, std::int32_t i, std::int32_t m, std::uint32_t bits,
                               SimdLanes lanes) noexcept {
#if defined(GALILEO_AVX2_LANES)
    if (lanes == SimdLanes::Avx2) i = heldAvx2(f, i, m, bits);
#else
    (void)lanes;
#endif
#if defined(__SSE2__)
    const __m128i b = _mm_set1_epi32(static_cast<int>(bits));
    for (; m - i >= 4; i += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(v, b)) != 0xFFFF) break;
    }
#endif
    while (i < m && std::bit_cast<std::uint32_t>(f[i]) == bits) ++i;
    return i;
  }

  // The phase before each of n steps of increment u into out[0..n), and the phase after
  // them. Where the phase is a whole number in [0, M), M is at most 2^52 and u is below M,
  // every sum of the step is exact and below 2M, so the step's one wrap makes it
  // (p + u) mod M, and the phase stays a whole number in [0, M). Then the phase j steps on
  // is (p + o_j) mod M, o_j being the phase j steps on from 0, and p + o_j is again an
  // exact sum below 2M that one wrap reduces. So sixteen phases are formed at once, each
  // by one exact sum and one wrap from the phase before them, the same values the step by
  // step recurrence gives; anything else, and the last few samples, step by step.
  static double phasesBy(double p, std::uint32_t u, float modulus, double* out, std::int32_t n,
                         SimdLanes lanes) noexcept {
    const double m = static_cast<double>(modulus);
    std::int32_t i = 0;
    const bool exactLanes = n >= kLanePhases && static_cast<double>(u) < m && m <= 4503599627370496.0 &&
                            p >= 0.0 && p < m && std::floor(p) == p;
    if (exactLanes) {
      double o[kLanePhases + 1];
      o[0] = 0.0;
      for (std::int32_t j = 1; j <= kLanePhases; ++j) o[j] = advanced(o[j - 1], u, m);
#if defined(GALILEO_AVX2_LANES)
      if (lanes == SimdLanes::Avx2) i = phasesAvx2(p, o, m, out, n);
#else
      (void)lanes;
#endif
      for (; n - i >= kLanePhases; i += kLanePhases) {
        phasesAfter(p, o, m, out + i);
        p = wrappedOnce(p + o[kLanePhases], m);
      }
    }
    for (; i < n; ++i) {
      out[i] = p;
      p = advanced(p, u, m);
    }
    return p;
  }

  // out[j] = wrappedOnce(p + o[j], m) for the kLanePhases offsets, in two-lane doubles.
  static void phasesAfter(double p, const double* o, double m, double* out) noexcept {
#if defined(__SSE2__)
    const __m128d pv = _mm_set1_pd(p);
    const __m128d mv = _mm_set1_pd(m);
#pragma GCC unroll 8
    for (std::int32_t j = 0; j < kLanePhases; j += 2) {
      const __m128d x = _mm_add_pd(pv, _mm_loadu_pd(o + j));
      // x − M where x ≥ M, else x − (+0.0), which is x.
      _mm_storeu_pd(out + j, _mm_sub_pd(x, _mm_and_pd(_mm_cmpge_pd(x, mv), mv)));
    }
#else
    for (std::int32_t j = 0; j < kLanePhases; ++j) out[j] = wrappedOnce(p + o[j], m);
#endif
  }

#if defined(GALILEO_AVX2_LANES)
  // endOfRun's test eight frequencies at a time; returns where it stopped.
  __attribute__((target("avx2"))) static std::int32_t heldAvx2(const float* f, std::int32_t i, std::int32_t m,
                                                                std::uint32_t bits) noexcept {
    const __m256i b = _mm256_set1_epi32(static_cast<int>(bits));
    for (; m - i >= 8; i += 8) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + i));
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(v, b)) != -1) break;
    }
    return i;
  }

  // phasesBy's passes in four-lane doubles, the offsets held in registers: whole passes of
  // n, p moved on past them; returns how many phases it wrote.
  __attribute__((target("avx2"))) static std::int32_t phasesAvx2(double& p, const double* o, double m, double* out,
                                                                  std::int32_t n) noexcept {
    constexpr int kGroups = kLanePhases / 4;
    const __m256d mv = _mm256_set1_pd(m);
    __m256d offsets[kGroups];
    for (int g = 0; g < kGroups; ++g) offsets[g] = _mm256_loadu_pd(o + 4 * g);
    std::int32_t i = 0;
    for (; n - i >= kLanePhases; i += kLanePhases) {
      const __m256d pv = _mm256_set1_pd(p);
#pragma GCC unroll 4
      for (int g = 0; g < kGroups; ++g) {
        const __m256d x = _mm256_add_pd(pv, offsets[g]);
        // x − M where x ≥ M, else x − (+0.0), which is x.
        _mm256_storeu_pd(out + i + 4 * g, _mm256_sub_pd(x, _mm256_and_pd(_mm256_cmp_pd(x, mv, _CMP_GE_OQ), mv)));
      }
      p = wrappedOnce(p + o[kLanePhases], m);
    }
    return i;
  }
#endif

  // The pair of each of n phases: the sector counted from the thresholds passed, as in
  // phaseToAmplitude, four or eight phases at a time, in the widest lanes the CPU has.
  static void amplitudesOf(const double* p, const Plan& k, float* cosine, float* negSine, std::int32_t n,
                           SimdLanes lanes) noexcept {
    std::int32_t i = 0;
#if defined(__SSE2__)
    double perEighth = 0.0;
    const bool eighths = inEighths(k, perEighth);
#endif
#if defined(GALILEO_AVX2_LANES)
    if (lanes == SimdLanes::Avx2) {
      i = eighths ? eighthsAvx2(p, perEighth, cosine, negSine, n) : amplitudesAvx2(p, k, cosine, negSine, n);
    } else {
      i = eighths ? eighthsSse2(p, perEighth, cosine, negSine, n) : amplitudesSse2(p, k, cosine, negSine, n);
    }
#elif defined(__SSE2__)
    (void)lanes;
    i = eighths ? eighthsSse2(p, perEighth, cosine, negSine, n) : amplitudesSse2(p, k, cosine, negSine, n);
#else
    (void)lanes;
#endif
    for (; i < n; ++i) {
      const PhaseAmplitude a = phaseToAmplitude(p[i], k);
      cosine[i] = a.cosine;
      negSine[i] = a.negSine;
    }
  }

  // Whether the thresholds are the seven multiples of one eighth of the cycle and that
  // eighth a power of two (as they are for every finite word length); if so, the eighths
  // in one cycle's phase: 1/eighth, a power of two as well. Then a phase p passes
  // threshold j exactly when x = p · (1/eighth), an exact product, is at least j, so its
  // sector is x truncated and held to [0, 7]: the seven comparisons in four operations. A
  // NaN phase is above every threshold, as min(NaN, 7) = 7 has it.
  static bool inEighths(const Plan& k, double& perEighth) noexcept {
    const double e = k.thresholds[0];
    constexpr std::uint64_t kFractionBits = (std::uint64_t{1} << 52) - 1;
    if (!(std::isnormal(e) && e > 0.0 && (std::bit_cast<std::uint64_t>(e) & kFractionBits) == 0)) return false;
    for (int j = 1; j < 7; ++j) {
      if (k.thresholds[j] != static_cast<double>(j + 1) * e) return false;
    }
    perEighth = 1.0 / e;
    return std::isnormal(perEighth);
  }

#if defined(__SSE2__)
  // The pairs of four samples from their sectors: each pair read as one 64-bit value, so
  // that (c0, c1, s0, s1) and (c2, c3, s2, s3) give the four cosines and the four negative
  // sines.
  static void storeSectors(int s0, int s1, int s2, int s3, float* cosine, float* negSine) noexcept {
    const auto pair = [](int sector) {
      return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kSectors[sector])));
    };
    const __m128 lo = _mm_unpacklo_ps(pair(s0), pair(s1));
    const __m128 hi = _mm_unpacklo_ps(pair(s2), pair(s3));
    _mm_storeu_ps(cosine, _mm_movelh_ps(lo, hi));
    _mm_storeu_ps(negSine, _mm_movehl_ps(hi, lo));
  }

  // Whole groups of four in two-lane doubles; returns how many samples it took.
  static std::int32_t amplitudesSse2(const double* p, const Plan& k, float* cosine, float* negSine,
                                     std::int32_t n) noexcept {
    __m128d t[7];
    for (int j = 0; j < 7; ++j) t[j] = _mm_set1_pd(k.thresholds[j]);
    std::int32_t i = 0;
    for (; n - i >= 4; i += 4) {
      const __m128d a = _mm_loadu_pd(p + i);
      const __m128d b = _mm_loadu_pd(p + i + 2);
      __m128i sa = _mm_setzero_si128();
      __m128i sb = _mm_setzero_si128();
#pragma GCC unroll 7
      for (int j = 0; j < 7; ++j) {
        // A lane not below the threshold is all ones, −1 in each 32-bit half.
        sa = _mm_sub_epi32(sa, _mm_castpd_si128(_mm_cmpnlt_pd(a, t[j])));
        sb = _mm_sub_epi32(sb, _mm_castpd_si128(_mm_cmpnlt_pd(b, t[j])));
      }
      storeSectors(_mm_cvtsi128_si32(sa), _mm_cvtsi128_si32(_mm_unpackhi_epi64(sa, sa)), _mm_cvtsi128_si32(sb),
                   _mm_cvtsi128_si32(_mm_unpackhi_epi64(sb, sb)), cosine + i, negSine + i);
    }
    return i;
  }
#endif

#if defined(__SSE2__)
  // Sectors of whole groups of four phases from the eighths they lie in (see inEighths),
  // min then max so that a NaN phase reads as the last sector.
  static std::int32_t eighthsSse2(const double* p, double perEighth, float* cosine, float* negSine,
                                  std::int32_t n) noexcept {
    const __m128d scale = _mm_set1_pd(perEighth);
    const __m128d last = _mm_set1_pd(7.0);
    const __m128d first = _mm_setzero_pd();
    const auto sectors = [&](const double* q) {
      return _mm_cvttpd_epi32(_mm_max_pd(_mm_min_pd(_mm_mul_pd(_mm_loadu_pd(q), scale), last), first));
    };
    std::int32_t i = 0;
    for (; n - i >= 4; i += 4) {
      const __m128i a = sectors(p + i);
      const __m128i b = sectors(p + i + 2);
      storeSectors(_mm_cvtsi128_si32(a), _mm_cvtsi128_si32(_mm_srli_si128(a, 4)), _mm_cvtsi128_si32(b),
                   _mm_cvtsi128_si32(_mm_srli_si128(b, 4)), cosine + i, negSine + i);
    }
    return i;
  }
#endif

#if defined(GALILEO_AVX2_LANES)
  // The same in four-lane doubles, eight phases at a time, each pair looked up from its
  // sector in registers that hold all eight cosines and all eight negative sines.
  __attribute__((target("avx2"))) static std::int32_t eighthsAvx2(const double* p, double perEighth, float* cosine,
                                                                   float* negSine, std::int32_t n) noexcept {
    alignas(32) float cosines[8], negSines[8];
    for (int j = 0; j < 8; ++j) {
      cosines[j] = kSectors[j].cosine;
      negSines[j] = kSectors[j].negSine;
    }
    const __m256 cosineOf = _mm256_load_ps(cosines);
    const __m256 negSineOf = _mm256_load_ps(negSines);
    const __m256d scale = _mm256_set1_pd(perEighth);
    const __m256d last = _mm256_set1_pd(7.0);
    const __m256d first = _mm256_setzero_pd();
    const auto sectors = [&](const double* q) __attribute__((target("avx2"))) {
      return _mm256_cvttpd_epi32(_mm256_max_pd(_mm256_min_pd(_mm256_mul_pd(_mm256_loadu_pd(q), scale), last), first));
    };
    std::int32_t i = 0;
    for (; n - i >= 8; i += 8) {
      const __m256i s = _mm256_inserti128_si256(_mm256_castsi128_si256(sectors(p + i)), sectors(p + i + 4), 1);
      _mm256_storeu_ps(cosine + i, _mm256_permutevar8x32_ps(cosineOf, s));
      _mm256_storeu_ps(negSine + i, _mm256_permutevar8x32_ps(negSineOf, s));
    }
    return i;
  }

  // The same comparisons in four-lane doubles.
  __attribute__((target("avx2"))) static std::int32_t amplitudesAvx2(const double* p, const Plan& k, float* cosine,
                                                                      float* negSine, std::int32_t n) noexcept {
    __m256d t[7];
    for (int j = 0; j < 7; ++j) t[j] = _mm256_set1_pd(k.thresholds[j]);
    std::int32_t i = 0;
    for (; n - i >= 4; i += 4) {
      const __m256d a = _mm256_loadu_pd(p + i);
      __m256i sectors = _mm256_setzero_si256();
#pragma GCC unroll 7
      for (int j = 0; j < 7; ++j) {
        // !(p < t), true for a NaN: the predicate of SSE2's cmpnltpd.
        sectors = _mm256_sub_epi64(sectors, _mm256_castpd_si256(_mm256_cmp_pd(a, t[j], _CMP_NLT_US)));
      }
      const __m128i lo = _mm256_castsi256_si128(sectors);
      const __m128i hi = _mm256_extracti128_si256(sectors, 1);
      storeSectors(_mm_cvtsi128_si32(lo), _mm_extract_epi32(lo, 2), _mm_cvtsi128_si32(hi), _mm_extract_epi32(hi, 2),
                   cosine + i, negSine + i);
    }
    return i;
  }
#endif

  // Inside [−2^31, 2^32) both precisions give trunc(w) mod 2^32. Outside it each keeps
  // what its build's hardware conversion yields, reproduced here by range tests so that no
  // out-of-range float-to-integer conversion is ever evaluated.
  static constexpr std::uint32_t wordToIncrement(WorkT<P> w) noexcept {
    if constexpr (P == WordPrecision::Double) {
      // The 32-bit build: 0 from 2^32 up; 2^31 (the integer-indefinite value 0x80000000)
      // below −2^31 and for NaN.
      constexpr double k2p31 = 2147483648.0;
      constexpr double k2p32 = 4294967296.0;
      if (w >= 0.0 && w < k2p32) return static_cast<std::uint32_t>(w);
      if (w < 0.0 && w >= -k2p31) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(w));
      }
      if (w >= k2p32) return 0u;
      return 0x80000000u;
    } else {
      // The 64-bit build converts through a 64-bit integer: trunc(w) mod 2^32 while
      // |w| < 2^63; beyond that, and for NaN, the integer-indefinite value
      // 0x8000000000000000, whose low word is 0.
      constexpr float k2p63 = 9223372036854775808.0f;
      if (!(w < k2p63 && w > -k2p63)) return 0u;
      return static_cast<std::uint32_t>(static_cast<std::int64_t>(w));
    }
  }
};

}  // namespace galileo
