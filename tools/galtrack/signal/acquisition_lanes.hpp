// The two loops the acquisition spends its time in besides the FFTs: a spectrum times a
// replica's spectrum, and the power of a correlation added into the sums of its lags. Each
// output is the same single-precision products, sum or difference, rounded one operation
// at a time, as the scalar code that finishes each loop; SSE2 lanes do two complex values
// (or four powers) at once.
#pragma once

#include <emmintrin.h>

#include <cstddef>

namespace galtrack {

// out[n] = x[n] * r[n] for n < count, complex values as interleaved re, im floats.
inline void multiplySpectra(const float* x, const float* r, float* out, std::size_t count) {
  std::size_t n = 0;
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
inline void addPowers(const float* c, float* acc, std::size_t count) {
  std::size_t n = 0;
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

}  // namespace galtrack
