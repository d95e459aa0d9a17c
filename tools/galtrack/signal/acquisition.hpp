// FFT acquisition of one Galileo OS satellite: a parallel code-phase search over a grid of
// Doppler bins (64-bit builds only: it uses FFTW).
#pragma once

#include "band.hpp"

#include <span>

namespace galtrack {

struct AcqResult {
  // Code phase at the first sample: the chip of the primary code arriving then, in [0, L)
  // (the same quantity as Truth::codePhaseChips at t = 0).
  double codePhaseChips;
  double dopplerHz;  // centre of the winning Doppler bin (IF excluded)
  // Highest cell of the search grid over the highest cell at least 1.5 chips away from it
  // in code phase, in any Doppler bin. Near 1 for noise alone; see kAcqThreshold.
  double peakMetric;
  bool found;  // peakMetric >= kAcqThreshold
};

// Noise alone gives a peak ratio above 2 far less often than once in a million searches,
// while a 4 ms E1 search with one period finds signals down to about 39 dB-Hz; more
// non-coherent periods lower that.
inline constexpr double kAcqThreshold = 2.0;

// Searches `samples` (interleaved I,Q if `complex`, else real) taken at fs with the carrier
// at ifHz + Doppler, over Doppler -dopplerMaxHz..+dopplerMaxHz in steps of dopplerStepHz
// (0: half the inverse coherent time, 125 Hz for E1 and 500 Hz for E5a).
//
// Coherent integration is one primary period (E1 4 ms, E5a 1 ms) and the powers of
// nonCoherentPeriods consecutive periods are added. Each period is correlated inside a
// window of two periods against a replica of one, so a secondary-code or data sign change
// never falls inside a coherent sum. Both components are searched and their powers added:
// E1-B and E1-C with BOC(1,1), E5a-I and E5a-Q. Needs nonCoherentPeriods + 1 periods of
// samples; throws std::invalid_argument if there are fewer, or for a bad PRN or parameter.
// Not thread-safe (FFTW planning).
AcqResult acquire(std::span<const float> samples, bool complex, double fs, double ifHz,
                  Band band, int prn, double dopplerMaxHz, double dopplerStepHz,
                  int nonCoherentPeriods);

}  // namespace galtrack
