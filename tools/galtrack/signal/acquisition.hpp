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
  // 1 + the gap between the highest cell of the search grid and the highest cell at least
  // 1.5 chips away from it in code phase (any Doppler bin), in units of the noise's tail
  // scale there, over 14. Near 1 for noise alone and growing with sqrt(periods) for a
  // signal; see kAcqThreshold. 0 when the samples leave no peak to measure (no power, or
  // values that are not finite).
  double peakMetric;
  bool found;  // peakMetric >= kAcqThreshold
};

// Noise alone gives a metric of 2 or more about once in a million searches (e^-14). With
// 50 Hz Doppler steps E1 finds about 37 dB-Hz with 4 periods, 32 with 32, 30 with 64; E5a
// about 40 dB-Hz with 8 periods and 35 with 40.
inline constexpr double kAcqThreshold = 2.0;

// What one search looks for and where.
struct AcqSettings {
  Band band = Band::E1;
  int prn = 1;
  double sampleRateHz = 4.092e6;
  double ifHz = 0.0;
  bool complexSamples = true;  // interleaved I,Q; false: real samples
  double dopplerMaxHz = 5000.0;
  double dopplerStepHz = 0.0;  // 0: half the inverse coherent time (125 Hz E1, 500 Hz E5a)
  int nonCoherentPeriods = 1;
  // Threads over the Doppler bins; 0: one per core. The result does not depend on it.
  unsigned threads = 0;
};

// Searches `samples` taken at the settings' rate with the carrier at ifHz + Doppler, over
// Doppler -dopplerMaxHz..+dopplerMaxHz in steps of dopplerStepHz.
//
// Coherent integration is one primary period (E1 4 ms, E5a 1 ms) and the powers of
// nonCoherentPeriods consecutive periods are added. Each period is correlated inside a
// window of two periods against a replica of one, so a secondary-code or data sign change
// never falls inside a coherent sum. Both components are searched and their powers added:
// E1-B and E1-C with BOC(1,1), E5a-I and E5a-Q. Needs nonCoherentPeriods + 1 periods of
// samples (acqSamplesNeeded); throws std::invalid_argument if there are fewer, or for a
// bad PRN or setting. Safe to call from several threads at once.
AcqResult acquire(std::span<const float> samples, const AcqSettings& settings);

// Samples (complex or real, not floats) that a search with these settings reads.
std::size_t acqSamplesNeeded(const AcqSettings& settings);

}  // namespace galtrack
