// What a channel does to a frame between its blocks. The carrier wipe-off: each sample
// times the carrier replica, I and Q, with the same two products and one sum or difference
// per output, each rounded to single precision, as the per-sample path; four samples at a
// time in SSE2 lanes or eight in AVX2's where the CPU has them, which round each operation
// exactly as the scalar code does. The two codes' taps laid side by side for the
// correlators, with the test for an epoch flag on the way.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "simd_lanes.hpp"

namespace galtrack {

namespace detail {

#if defined(GALILEO_AVX2_LANES)
// Whole groups of eight complex samples; returns how many it took. Within each 128-bit
// half the shuffle takes I (or Q) of samples 0, 1, 4, 5 and 2, 3, 6, 7; the permutation
// puts them in order.
__attribute__((target("avx2"))) inline int wipeComplexAvx2(const float* x, const float* cosine, const float* negSine,
                                                           float* wipedI, float* wipedQ, int n) {
  int k = 0;
  for (; n - k >= 8; k += 8) {
    const __m256 a = _mm256_loadu_ps(x + 2 * k);
    const __m256 b = _mm256_loadu_ps(x + 2 * k + 8);
    const __m256 i = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256 q = _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
    const __m256 c = _mm256_loadu_ps(cosine + k);
    const __m256 s = _mm256_loadu_ps(negSine + k);
    _mm256_storeu_ps(wipedI + k, _mm256_sub_ps(_mm256_mul_ps(i, c), _mm256_mul_ps(q, s)));
    _mm256_storeu_ps(wipedQ + k, _mm256_add_ps(_mm256_mul_ps(i, s), _mm256_mul_ps(q, c)));
  }
  return k;
}
#endif

}  // namespace detail

// Interleaved complex samples x = [I0, Q0, I1, Q1, ...].
inline void wipeComplex(const float* x, const float* cosine, const float* negSine, float* wipedI, float* wipedQ,
                        int n, galileo::SimdLanes lanes = galileo::widestLanes()) {
  int k = 0;
#if defined(GALILEO_AVX2_LANES)
  if (lanes == galileo::SimdLanes::Avx2) k = detail::wipeComplexAvx2(x, cosine, negSine, wipedI, wipedQ, n);
#else
  (void)lanes;
#endif
  for (; n - k >= 4; k += 4) {
    const __m128 a = _mm_loadu_ps(x + 2 * k);
    const __m128 b = _mm_loadu_ps(x + 2 * k + 4);
    const __m128 i = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 q = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    const __m128 c = _mm_loadu_ps(cosine + k);
    const __m128 s = _mm_loadu_ps(negSine + k);
    _mm_storeu_ps(wipedI + k, _mm_sub_ps(_mm_mul_ps(i, c), _mm_mul_ps(q, s)));
    _mm_storeu_ps(wipedQ + k, _mm_add_ps(_mm_mul_ps(i, s), _mm_mul_ps(q, c)));
  }
  for (; k < n; ++k) {
    const float i = x[2 * k], q = x[2 * k + 1];
    wipedI[k] = i * cosine[k] - q * negSine[k];
    wipedQ[k] = i * negSine[k] + q * cosine[k];
  }
}

// Real samples, with the quadrature input 0 as the per-sample path has it (0 · s keeps the
// sign of zero that path gives).
inline void wipeReal(const float* x, const float* cosine, const float* negSine, float* wipedI, float* wipedQ, int n) {
  const __m128 zero = _mm_setzero_ps();
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m128 i = _mm_loadu_ps(x + k);
    const __m128 c = _mm_loadu_ps(cosine + k);
    const __m128 s = _mm_loadu_ps(negSine + k);
    _mm_storeu_ps(wipedI + k, _mm_sub_ps(_mm_mul_ps(i, c), _mm_mul_ps(zero, s)));
    _mm_storeu_ps(wipedQ + k, _mm_add_ps(_mm_mul_ps(i, s), _mm_mul_ps(zero, c)));
  }
  for (; k < n; ++k) {
    const float q = 0.0f;
    wipedI[k] = x[k] * cosine[k] - q * negSine[k];
    wipedQ[k] = x[k] * negSine[k] + q * cosine[k];
  }
}

// Two replicas of `taps` values a sample into one vector of 2·taps a sample, as the
// correlators take them: [first code's taps, second code's taps]. Each code's taps of a
// sample move as one block.
template <int taps>
void interleaveTapsOf(const float* first, const float* second, float* both, int n) {
  constexpr std::size_t kBytes = sizeof(float) * taps;
  for (int k = 0; k < n; ++k) {
    std::memcpy(both + 2 * taps * k, first + taps * k, kBytes);
    std::memcpy(both + 2 * taps * k + taps, second + taps * k, kBytes);
  }
}

// Whether any of n values is greater than zero (an epoch flag raised).
inline bool anyPositive(const float* x, int n) {
  const __m128 zero = _mm_setzero_ps();
  __m128 raised = zero;
  int k = 0;
  for (; k + 4 <= n; k += 4) raised = _mm_or_ps(raised, _mm_cmpgt_ps(_mm_loadu_ps(x + k), zero));
  bool any = _mm_movemask_ps(raised) != 0;
  for (; k < n; ++k) any = any || x[k] > 0.0f;
  return any;
}

}  // namespace galtrack
