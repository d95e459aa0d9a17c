// Every kind of SIMD lanes this CPU runs, for tests that hold each against the plain path.
#pragma once

#include <vector>

#include "simd_lanes.hpp"

inline std::vector<galileo::SimdLanes> lanesOfThisCpu() {
  std::vector<galileo::SimdLanes> lanes{galileo::SimdLanes::Sse2};
  if (galileo::widestLanes() == galileo::SimdLanes::Avx2) lanes.push_back(galileo::SimdLanes::Avx2);
  return lanes;
}

inline const char* nameOf(galileo::SimdLanes lanes) { return lanes == galileo::SimdLanes::Avx2 ? "AVX2 lanes" : "SSE2 lanes"; }
