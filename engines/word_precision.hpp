// Build-time arithmetic setting shared by every engine, and the named roundings the
// engines use. A rounding to single precision happens only where one of these helpers is
// called; nothing is left to the compiler's choice of evaluation precision.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace galileo {

enum class WordPrecision {
  // Intermediates of single-precision operands are kept in double precision until they
  // are stored; the 32-bit builds.
  Double,
  // Every operation on single-precision operands is rounded to single precision; the
  // 64-bit builds.
  Single,
};

// The precision of this build, fixed by its word size.
inline constexpr WordPrecision kBuildPrecision =
    sizeof(void*) == 8 ? WordPrecision::Single : WordPrecision::Double;

// The type in which an engine holds the result of an operation on single-precision
// operands under precision P.
template <WordPrecision P>
using WorkT = std::conditional_t<P == WordPrecision::Single, float, double>;

// s(x): round to IEEE 754 binary32, nearest, ties to even.
constexpr float toSingle(double x) { return static_cast<float>(x); }

// Widening is exact; named so that the direction of every conversion is visible.
constexpr double toDouble(float x) { return static_cast<double>(x); }

// A single-precision operand as a working value under P: exact in both cases.
template <WordPrecision P>
constexpr WorkT<P> work(float x) { return static_cast<WorkT<P>>(x); }

// A working value under P as a double: exact in both cases, and no rounding to single
// where the working value is a double.
template <WordPrecision P>
constexpr double widened(WorkT<P> x) { return static_cast<double>(x); }

#if defined(__SSE2__)
// The same conversions lane by lane, for frame loops that hold their values in SSE2
// registers: s(x) of both doubles of x into the two low singles (the high two zero), s(x)
// of lo's lanes then hi's as four singles, and the exact widening of the two low singles.
inline __m128 toSingle2(__m128d x) { return _mm_cvtpd_ps(x); }
inline __m128 toSingle4(__m128d lo, __m128d hi) { return _mm_movelh_ps(toSingle2(lo), toSingle2(hi)); }
inline __m128d toDouble2(__m128 x) { return _mm_cvtps_pd(x); }
#endif

// s(pow(2.0, x)): 2 raised to x in double precision, rounded to single. The accumulator
// moduli of the NCOs are such powers. For a whole x in the normal single range the result
// is exactly 2^x, so it is built directly as the binary32 value with biased exponent
// x + 127: bit-identical to the libm call, which would otherwise dominate a sample.
inline float powerOfTwo(double x) {
  if (x >= -126.0 && x <= 127.0) {  // false for NaN
    const int n = static_cast<int>(x);
    if (static_cast<double>(n) == x) return std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
  }
  return toSingle(std::pow(2.0, x));
}

// Period in seconds of a block that runs at sampleRate fs. Every fixed-rate block of one
// build forms it by this one rule, so that blocks of a build share one rate: the quotient
// rounded once to double under Double; a single-precision quotient, widened, under Single.
template <WordPrecision P>
constexpr double samplePeriod(float fs) {
  if constexpr (P == WordPrecision::Single) {
    return toDouble(work<P>(1.0f) / work<P>(fs));
  } else {
    return 1.0 / toDouble(fs);
  }
}

}  // namespace galileo
