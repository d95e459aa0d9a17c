// Carrier-phase NCO of a tracking channel: a phase accumulator of 2^N counts per carrier
// cycle, driven by a frequency in Hz, read out as a 3-bit quantised 3·e^(−jθ).
//
// The phase lives in a cell the caller owns (in the block, its one RWork element); a
// PhaseRotor only binds to it, so one may be made afresh for every call. Nothing is cached
// between steps: accBits and sampleRate take effect at the step they are passed to.
#pragma once

#include <cmath>
#include <cstdint>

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
    return planOf(powerOfTwo(toDouble(n)), powerOfTwo(toDouble(n - WorkT<P>(1))),
                  powerOfTwo(toDouble(n - WorkT<P>(2))), powerOfTwo(toDouble(n - WorkT<P>(3))));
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
    phase = phase + static_cast<double>(u);
    // A single wrap only: an increment of 2^N or more leaves the phase above the cycle,
    // where it reads as the last sector until smaller increments bring it back.
    if (phase >= static_cast<double>(k.modulus)) phase = phase - static_cast<double>(k.modulus);
    return out;
  }

  // The eight sectors, E wide: a phase is in the sector of the first threshold it lies
  // below, and past the seventh (a phase of 2^N or more included) in the last one. The
  // thresholds are ascending sums of powers of two, so that sector is the number of
  // thresholds the phase is not below: seven comparisons and no branch. A NaN threshold
  // (a NaN word length makes them all NaN) is never above the phase, so that reads as the
  // last sector as well.
  static constexpr PhaseAmplitude phaseToAmplitude(double p, const Plan& k) noexcept {
    constexpr PhaseAmplitude kSectors[8] = {{3.0f, 0.0f},  {2.0f, -2.0f}, {0.0f, -3.0f}, {-2.0f, -2.0f},
                                            {-3.0f, 0.0f}, {-2.0f, 2.0f}, {0.0f, 3.0f},  {2.0f, 2.0f}};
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
