// FFT acquisition of Galileo OS satellites: a parallel code-phase search over a grid of
// Doppler bins (64-bit builds only: it uses FFTW).
#pragma once

#include "band.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace galtrack {

struct AcqResult {
  // Code phase at the first sample: the chip of the primary code arriving then, in [0, L)
  // (the same quantity as Truth::codePhaseChips at t = 0).
  double codePhaseChips;
  double dopplerHz;  // centre of the winning Doppler bin (IF excluded)
  // The highest cell of the grid over its bin's noise scale: the detection statistic,
  // gamma-distributed of shape 2K for noise alone (see detectionThreshold). 0 when the
  // samples leave no peak to measure (no power, or values that are not finite).
  double peakMetric;
  double threshold;  // what peakMetric is compared with, from the false-alarm probability
  bool found;        // peakMetric >= threshold
  // The peak lies nearer the edge of its Doppler bin than its centre (a neighbouring bin
  // holds at least the share of its power that a signal a quarter of a step off the
  // centre leaves there): the Doppler is uncertain by up to a whole step.
  bool atBinEdge;
  // Cells of the grid at or above the threshold: about cells * falseAlarmPerCell for
  // noise alone, what shows the threshold holds its rate.
  std::size_t cellsOverThreshold;
  std::size_t cells;  // in the grid: code lags times Doppler bins
};

// Every cell of the search is a sum of 2K squared magnitudes of complex Gaussian
// correlations under noise alone (K periods, two components), so normalised by the noise
// scale theta (the mean of a bin's cells over 2K) it is Gamma(2K, 1), i.e. twice it is
// chi-square with 4K degrees of freedom. The threshold g solves Q(2K, g) = pfa, Q the
// regularised upper incomplete gamma function, so that each cell of noise crosses it with
// probability pfa. Throws std::invalid_argument for pfa outside (0, 1) or K < 1.
double detectionThreshold(int nonCoherentPeriods, double falseAlarmPerCell);

// The default: with 50 Hz steps over +-5 kHz an E1 search at 4 MHz has 3.2 million cells,
// so noise alone gives a false detection in fewer than one in 3000 searches of a PRN
// (fewer than one in 60 searches of all 50). E1 then finds about 35 dB-Hz with 4 periods;
// E5a about 38 dB-Hz with 8.
inline constexpr double kAcqFalseAlarmPerCell = 1e-10;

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
  double falseAlarmPerCell = kAcqFalseAlarmPerCell;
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

// The same search for each of `prns` (settings.prn is not used) in one pass: each window's
// spectrum at each Doppler bin is computed once and correlated with every PRN's replica,
// and bins and PRNs share the threads. Each result is, to the bit, what acquire gives for
// that PRN alone.
std::vector<AcqResult> acquireAll(std::span<const float> samples, const AcqSettings& settings,
                                  std::span<const int> prns);

// Samples (complex or real, not floats) that a search with these settings reads.
std::size_t acqSamplesNeeded(const AcqSettings& settings);

}  // namespace galtrack
