// The loops the acquisition spends its time in besides the FFTs: complex products (a
// spectrum times a replica's spectrum, samples times a mixer), the power of a correlation
// added into the sums of its lags, and the direct correlation of wiped-off samples with
// replicas. Each output is the same single-precision products, sum or difference, rounded
// one operation at a time, as the scalar code that finishes each loop; SSE2 lanes do two
// complex values (or four powers) at once, AVX2's twice as many where the CPU has them.
#pragma once

#include <emmintrin.h>

#include <cstddef>

#include "simd_lanes.hpp"

namespace galtrack {

namespace detail {

#if defined(GALILEO_AVX2_LANES)
// Whole groups of four complex values; returns how many it took. Each 128-bit half does
// what the SSE2 loop does, the blend taking the real parts from the differences and the
// imaginary parts from the sums.
__attribute__((target("avx2"))) inline std::size_t multiplyComplexAvx2(const float* x, const float* r, float* out,
                                                                       std::size_t count) {
  std::size_t n = 0;
  for (; n + 4 <= count; n += 4) {
    const __m256 a = _mm256_loadu_ps(x + 2 * n);
    const __m256 b = _mm256_loadu_ps(r + 2 * n);
    const __m256 aRe = _mm256_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 0, 0));
    const __m256 aIm = _mm256_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 1, 1));
    const __m256 bSwapped = _mm256_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256 first = _mm256_mul_ps(aRe, b);
    const __m256 second = _mm256_mul_ps(aIm, bSwapped);
    _mm256_storeu_ps(out + 2 * n, _mm256_blend_ps(_mm256_sub_ps(first, second), _mm256_add_ps(first, second), 0xaa));
  }
  return n;
}

// Whole groups of eight powers; returns how many it took. Within each 128-bit half the
// shuffles take the parts of values 0, 1, 4, 5 and 2, 3, 6, 7; the permutation puts the
// powers in order.
__attribute__((target("avx2"))) inline std::size_t addPowersAvx2(const float* c, float* acc, std::size_t count) {
  std::size_t n = 0;
  for (; n + 8 <= count; n += 8) {
    const __m256 a = _mm256_loadu_ps(c + 2 * n);
    const __m256 b = _mm256_loadu_ps(c + 2 * n + 8);
    const __m256 re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 power = _mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im));
    const __m256 ordered = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(power), _MM_SHUFFLE(3, 1, 2, 0)));
    _mm256_storeu_ps(acc + n, _mm256_add_ps(_mm256_loadu_ps(acc + n), ordered));
  }
  return n;
}
#endif

}  // namespace detail

// out[n] = x[n] * r[n] for n < count, complex values as interleaved re, im floats: a
// spectrum times a replica's, or samples times a mixer.
inline void multiplyComplex(const float* x, const float* r, float* out, std::size_t count,
                            galileo::SimdLanes lanes = galileo::widestLanes()) {
  std::size_t n = 0;
#if defined(GALILEO_AVX2_LANES)
  if (lanes == galileo::SimdLanes::Avx2) n = detail::multiplyComplexAvx2(x, r, out, count);
#else
  (void)lanes;
#endif
  for (; n + 2 <= count; n += 2) {
    const __m128 a = _mm_loadu_ps(x + 2 * n);
    const __m128 b = _mm_loadu_ps(r + 2 * n);
    const __m128 aRe = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 0, 0));
    const __m128 aIm = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 1, 1));
    const __m128 bSwapped = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
    const __m128 first = _mm_mul_ps(aRe, b);            // ar br, ar bi
    const __m128 second = _mm_mul_ps(aIm, bSwapped);    // ai bi, ai br
    const __m128 difference = _mm_sub_ps(first, second);  // the real parts in lanes 0, 2
    const __m128 sum = _mm_add_ps(first, second);         // the imaginary parts in lanes 1, 3
    const __m128 parts = _mm_shuffle_ps(difference, sum, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_ps(out + 2 * n, _mm_shuffle_ps(parts, parts, _MM_SHUFFLE(3, 1, 2, 0)));
  }
  for (; n < count; ++n) {
    const float ar = x[2 * n], ai = x[2 * n + 1];
    out[2 * n] = ar * r[2 * n] - ai * r[2 * n + 1];
    out[2 * n + 1] = ar * r[2 * n + 1] + ai * r[2 * n];
  }
}

// acc[n] += |c[n]|^2 for n < count, c interleaved re, im.
inline void addPowers(const float* c, float* acc, std::size_t count, galileo::SimdLanes lanes = galileo::widestLanes()) {
  std::size_t n = 0;
#if defined(GALILEO_AVX2_LANES)
  if (lanes == galileo::SimdLanes::Avx2) n = detail::addPowersAvx2(c, acc, count);
#else
  (void)lanes;
#endif
  for (; n + 4 <= count; n += 4) {
    const __m128 a = _mm_loadu_ps(c + 2 * n);
    const __m128 b = _mm_loadu_ps(c + 2 * n + 4);
    const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 power = _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
    _mm_storeu_ps(acc + n, _mm_add_ps(_mm_loadu_ps(acc + n), power));
  }
  for (; n < count; ++n) acc[n] += c[2 * n] * c[2 * n] + c[2 * n + 1] * c[2 * n + 1];
}

struct ComplexSum {
  float re, im;
};

// The number of partial sums of correlate: the floats of four complex values.
inline constexpr std::size_t kCorrelateLanes = 8;

namespace detail {

// The whole groups of kCorrelateLanes floats of R correlations' partial sums, s[i] those of
// replica i, each replica's sums advancing side by side with the others' so that their
// additions overlap rather than wait on one another; returns the floats taken. The loops
// over the replicas are unrolled so that every sum stays in a register.
template <std::size_t R>
inline std::size_t partialSumsSse2(const float* z, const float* const (&r)[R], std::size_t floats,
                                   float (&s)[R][kCorrelateLanes]) {
  __m128 low[R], high[R];
  for (std::size_t i = 0; i < R; ++i) low[i] = high[i] = _mm_setzero_ps();
  std::size_t m = 0;
  for (; m + kCorrelateLanes <= floats; m += kCorrelateLanes) {
    const __m128 zLow = _mm_loadu_ps(z + m), zHigh = _mm_loadu_ps(z + m + 4);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < R; ++i) {
      low[i] = _mm_add_ps(low[i], _mm_mul_ps(zLow, _mm_loadu_ps(r[i] + m)));
      high[i] = _mm_add_ps(high[i], _mm_mul_ps(zHigh, _mm_loadu_ps(r[i] + m + 4)));
    }
  }
  for (std::size_t i = 0; i < R; ++i) {
    _mm_storeu_ps(s[i], low[i]);
    _mm_storeu_ps(s[i] + 4, high[i]);
  }
  return m;
}

#if defined(GALILEO_AVX2_LANES)
// The same with a replica's eight partial sums in one AVX2 register.
template <std::size_t R>
__attribute__((target("avx2"))) inline std::size_t partialSumsAvx2(const float* z, const float* const (&r)[R],
                                                                   std::size_t floats, float (&s)[R][kCorrelateLanes]) {
  __m256 sums[R];
  for (std::size_t i = 0; i < R; ++i) sums[i] = _mm256_setzero_ps();
  std::size_t m = 0;
  for (; m + kCorrelateLanes <= floats; m += kCorrelateLanes) {
    const __m256 zm = _mm256_loadu_ps(z + m);
#pragma GCC unroll 16
    for (std::size_t i = 0; i < R; ++i) sums[i] = _mm256_add_ps(sums[i], _mm256_mul_ps(zm, _mm256_loadu_ps(r[i] + m)));
  }
  for (std::size_t i = 0; i < R; ++i) _mm256_storeu_ps(s[i], sums[i]);
  return m;
}
#endif

}  // namespace detail

// out[i] = sum over n < count of z[n] * r[i][n] for each of R replicas: z complex, r[i]
// real with each value given twice (r[i][2n] = r[i][2n + 1]), all as interleaved floats.
// Float m of the 2 * count products of a replica goes into its partial sum m % 8, in
// order; the real part is then (s0 + s2) + (s4 + s6), the imaginary part (s1 + s3) +
// (s5 + s7). The lanes only group those additions; every kind gives the same bits.
template <std::size_t R>
inline void correlateEach(const float* z, const float* const (&r)[R], std::size_t count, ComplexSum (&out)[R],
                          galileo::SimdLanes lanes = galileo::widestLanes()) {
  const std::size_t floats = 2 * count;
  float s[R][kCorrelateLanes];
  std::size_t m = 0;
#if defined(GALILEO_AVX2_LANES)
  if (lanes == galileo::SimdLanes::Avx2) m = detail::partialSumsAvx2<R>(z, r, floats, s);
  else m = detail::partialSumsSse2<R>(z, r, floats, s);
#else
  (void)lanes;
  m = detail::partialSumsSse2<R>(z, r, floats, s);
#endif
  for (; m < floats; ++m) {
    for (std::size_t i = 0; i < R; ++i) s[i][m % kCorrelateLanes] += z[m] * r[i][m];
  }
  for (std::size_t i = 0; i < R; ++i) {
    const float* v = s[i];
    out[i] = {(v[0] + v[2]) + (v[4] + v[6]), (v[1] + v[3]) + (v[5] + v[7])};
  }
}

// One such correlation.
inline ComplexSum correlate(const float* z, const float* r, std::size_t count,
                            galileo::SimdLanes lanes = galileo::widestLanes()) {
  const float* const replicas[1] = {r};
  ComplexSum out[1];
  correlateEach(z, replicas, count, out, lanes);
  return out[0];
}

}  // namespace galtrack
