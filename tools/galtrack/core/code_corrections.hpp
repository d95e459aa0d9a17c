// The code-phase corrections of a run of samples, planned ahead of a frame.
//
// The code NCO block advances by its own increment each sample; the rest of the commanded
// rate goes in as a whole number of accumulator units a sample, the fraction carried in a
// 32.32 fixed-point residue. A frame may run only while the replica stays clear of the
// period's end: each sample's position plus its correction must lie in [0, last).
//
// planCorrections() takes that one sample at a time. planCorrectionsAhead() gives the
// same corrections, count and state from the closed form of the sum: with the residue's
// fraction in 32 bits, each sample's whole units are the rate's whole part plus the carry
// out of one 32-bit addition, so the per-sample work is a 32-bit sum and a comparison in
// SIMD lanes, and the 64-bit position is formed only a few times a frame.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace galtrack {

// The state the plan advances: the 32.32 residue and the replica's position, both in
// accumulator units.
struct CorrectionState {
  std::int64_t residue = 0;
  std::int64_t positionUnits = 0;
};

// What stays fixed over a frame: the commanded correction a sample in 32.32 units, the
// block's own step, and the first position a correction may not reach.
struct CorrectionRate {
  std::int64_t fixed = 0;
  std::int64_t stepUnits = 0;
  std::int64_t lastUnits = 0;
  float unitChips = 0.0f;  // one accumulator unit in chips
};

// A sample's correction input, in chips: the one rule both plans share.
inline float correctionChips(std::int64_t wholeUnits, float unitChips) {
  return static_cast<float>(wholeUnits) * unitChips;
}

// The whole accumulator units of the next sample's correction, the fraction left in the
// 32.32 residue.
inline std::int64_t takeWholeUnits(std::int64_t& residue, std::int64_t fixed) {
  residue += fixed;
  const std::int64_t whole = residue >> 32;  // floor
  residue -= whole * (std::int64_t{1} << 32);
  return whole;
}

// Sample by sample: up to `most` corrections into `chips`, stopping before the first
// sample whose position plus correction leaves [0, last); returns how many.
inline int planCorrections(CorrectionState& s, const CorrectionRate& rate, float* chips, int most) {
  // The state in locals, so that the loop keeps it in registers (a store of a correction
  // could otherwise alias it).
  std::int64_t residue = s.residue;
  std::int64_t position = s.positionUnits;
  int n = 0;
  for (; n < most; ++n) {
    std::int64_t next = residue;
    const std::int64_t whole = takeWholeUnits(next, rate.fixed);
    const std::int64_t at = position + whole;
    if (at >= rate.lastUnits || at < 0) break;
    residue = next;
    chips[n] = correctionChips(whole, rate.unitChips);
    // at lies in [0, last), below the period's end by more than a step: no wrap.
    position = at + rate.stepUnits;
  }
  s.residue = residue;
  s.positionUnits = position;
  return n;
}

namespace detail {

// Samples a plan ahead may take at once, and the largest whole part of a rate and step it
// takes: with these, every product below stays far inside 64 bits.
inline constexpr int kMostAhead = 1 << 20;
inline constexpr std::int64_t kMostWholeUnits = std::int64_t{1} << 30;
inline constexpr std::int64_t kMostStepUnits = std::int64_t{1} << 40;

// Whether sample k's carry is raised: its residue fraction r plus the rate's fraction
// overflows 32 bits, that is r > 2^32 − 1 − fraction.
inline bool carries(std::uint32_t r, std::uint32_t fraction) { return r > ~fraction; }

// chips[k] for k in [0, n): c1 where the residue fraction carries, c0 elsewhere; r the
// fraction before sample 0. Four samples at a time in SSE2's 32-bit lanes (the unsigned
// comparison as a signed one of both sides with the sign bit flipped).
inline void fillCorrections(std::uint32_t r, std::uint32_t fraction, float c0, float c1, float* chips, int n) {
  int k = 0;
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  const __m128i limit = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(~fraction)), flip);
  const __m128i fourSteps = _mm_set1_epi32(static_cast<int>(4u * fraction));
  // Lane j holds the fraction before sample k + j.
  __m128i lanes = _mm_setr_epi32(static_cast<int>(r), static_cast<int>(r + fraction),
                                 static_cast<int>(r + 2u * fraction), static_cast<int>(r + 3u * fraction));
  const __m128 v0 = _mm_set1_ps(c0);
  const __m128 v1 = _mm_set1_ps(c1);
  for (; n - k >= 4; k += 4) {
    const __m128 carry = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_xor_si128(lanes, flip), limit));
    _mm_storeu_ps(chips + k, _mm_or_ps(_mm_and_ps(carry, v1), _mm_andnot_ps(carry, v0)));
    lanes = _mm_add_epi32(lanes, fourSteps);
  }
  r += static_cast<std::uint32_t>(k) * fraction;
  for (; k < n; ++k, r += fraction) chips[k] = carries(r, fraction) ? c1 : c0;
}

}  // namespace detail

// The same plan as planCorrections(), to the bit, from the closed form of the sum where it
// applies: the residue in [0, 2^32) (so its fraction is all of it), a whole part of the
// rate of at most 2^30 units either way, a step of at most 2^40 units, and corrections
// that never move the replica back
// (step + whole part ≥ 0, so that the positions only rise and the first one to reach the
// limit ends the run). Anything else goes sample by sample.
inline int planCorrectionsAhead(CorrectionState& s, const CorrectionRate& rate, float* chips, int most) {
  const std::int64_t whole = rate.fixed >> 32;  // floor
  const bool closedForm = s.residue >= 0 && s.residue < (std::int64_t{1} << 32) && most <= detail::kMostAhead &&
                          whole >= -detail::kMostWholeUnits && whole <= detail::kMostWholeUnits &&
                          rate.stepUnits <= detail::kMostStepUnits && rate.stepUnits + whole >= 0;
  if (!closedForm) return planCorrections(s, rate, chips, most);
  const auto fraction = static_cast<std::uint32_t>(rate.fixed);
  const std::int64_t r0 = s.residue;
  // The units of the first j corrections, and where sample k's correction leaves the
  // replica (before its step).
  const auto unitsOf = [&](std::int64_t j) { return j * whole + ((r0 + j * fraction) >> 32); };
  const auto at = [&](std::int64_t k) { return s.positionUnits + k * rate.stepUnits + unitsOf(k + 1); };
  if (most <= 0 || at(0) < 0 || at(0) >= rate.lastUnits) return 0;
  // The positions rise: the run is the longest prefix below the limit.
  int lo = 1, hi = most;  // at(lo − 1) is below it; the answer lies in [lo, hi]
  while (lo < hi) {
    const int mid = lo + (hi - lo + 1) / 2;
    if (at(mid - 1) < rate.lastUnits) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const int n = lo;
  detail::fillCorrections(static_cast<std::uint32_t>(r0), fraction, correctionChips(whole, rate.unitChips),
                          correctionChips(whole + 1, rate.unitChips), chips, n);
  s.positionUnits += n * rate.stepUnits + unitsOf(n);
  s.residue = static_cast<std::uint32_t>(r0 + std::int64_t{n} * fraction);
  return n;
}

}  // namespace galtrack
