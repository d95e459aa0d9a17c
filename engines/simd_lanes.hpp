// The SIMD lanes an engine's frame loops may run in. Every CPU the plug-ins run on has
// SSE2 (the 32-bit builds require it); AVX2's wider lanes are compiled for that target
// alone, in the functions that use them, and taken only where the CPU has it. Either kind
// runs the same IEEE operations lane by lane, so both give the same bits.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__)
#include <immintrin.h>
#define GALILEO_AVX2_LANES 1
#endif
#endif

namespace galileo {

enum class SimdLanes { Sse2, Avx2 };

// The widest lanes this CPU runs.
inline SimdLanes widestLanes() noexcept {
#if defined(GALILEO_AVX2_LANES)
  if (__builtin_cpu_supports("avx2")) return SimdLanes::Avx2;
#endif
  return SimdLanes::Sse2;
}

}  // namespace galileo
