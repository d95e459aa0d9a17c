// FFT acquisition of Galileo OS satellites (64-bit builds only: it uses FFTW), in two
// stages. A screen searches every PRN asked for over a coarse grid of Doppler bins with a
// few periods and keeps each PRN's best few cells over a loose threshold; a confirmation
// measures each of those candidates again over many more periods, on later samples, at a
// handful of cells around it, and decides against a strict threshold.
#pragma once

#include "band.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace galtrack {

// What the screen saw of one PRN.
struct AcqScreen {
  // The highest cell of the grid over its bin's noise scale (Gamma(2K, 1) for noise alone,
  // K the screen's periods); 0 when the samples leave no peak to measure.
  double peakMetric;
  double threshold;  // a cell at or above it is a candidate
  std::size_t cellsOverThreshold;
  std::size_t cells;       // in the grid: code lags times Doppler bins
  std::size_t candidates;  // cells kept for confirmation, at distinct code phases
  int periods;             // the screen integrated (the samples may give fewer)
};

struct AcqResult {
  // Code phase at the first sample: the chip of the primary code arriving then, in [0, L)
  // (the same quantity as Truth::codePhaseChips at t = 0).
  double codePhaseChips;
  // Where the confirmation put the carrier (IF excluded): between its Doppler cells,
  // inside the screen's bin, at a fraction of the bin's width.
  double dopplerHz;
  // The highest confirmation cell over the noise scale of its screen bin: the detection
  // statistic, Gamma(2K, 1) for noise alone with K the confirmation's periods (see
  // detectionThreshold). 0 when no candidate was confirmed (none crossed the screen's
  // threshold, or the samples leave no peak to measure).
  double peakMetric;
  double threshold;  // what peakMetric is compared with, from the false-alarm probability
  bool found;        // peakMetric >= threshold
  // The confirmation's cells put the carrier beyond the screen's bin, their powers still
  // rising outwards past its edge: the carrier may be up to a screen step from dopplerHz.
  bool atBinEdge;
  // Confirmation cells of every candidate, and those at or above the threshold: about
  // cells * falseAlarmPerCell for noise alone.
  std::size_t cellsOverThreshold;
  std::size_t cells;
  int confirmPeriods;  // the periods the confirmation integrated (the samples may give fewer)
  AcqScreen screen;
  // Not 0: the PRN of a far stronger satellite found at nearly the same Doppler, whose
  // cross-correlation this confirmed peak is taken for (found is then false).
  int crossCorrelationOf = 0;
};

// Every cell of the search is a sum of 2K squared magnitudes of complex Gaussian
// correlations under noise alone (K periods, two components), so normalised by the noise
// scale theta (the mean of a bin's cells over 2K) it is Gamma(2K, 1), i.e. twice it is
// chi-square with 4K degrees of freedom. The threshold g solves Q(2K, g) = pfa, Q the
// regularised upper incomplete gamma function, so that each cell of noise crosses it with
// probability pfa. Throws std::invalid_argument for pfa outside (0, 1) or K < 1.
double detectionThreshold(int nonCoherentPeriods, double falseAlarmPerCell);

// The confirmation's default: a PRN's few candidates give a few dozen confirmation cells,
// so noise alone confirms a PRN in fewer than one in 10^8 searches.
inline constexpr double kAcqFalseAlarmPerCell = 1e-10;
// The screen's default: about one crossing per PRN of noise in the default E1 grid (1.3
// million cells at 4 MHz), so that most PRNs nobody sends cost one or two confirmations.
inline constexpr double kAcqScreenFalseAlarmPerCell = 1e-6;
// Candidates a PRN keeps at most; a signal under the strongest noise cells of its grid
// still gets confirmed when it is among these.
inline constexpr int kAcqCandidatesPerPrn = 4;

// What one search looks for and where.
struct AcqSettings {
  Band band = Band::E1;
  int prn = 1;
  double sampleRateHz = 4.092e6;
  double ifHz = 0.0;
  bool complexSamples = true;  // interleaved I,Q; false: real samples
  double dopplerMaxHz = 5000.0;
  double dopplerStepHz = 0.0;  // the screen's; 0: half the inverse coherent time (125 Hz E1, 500 Hz E5a)
  int screenPeriods = 1;
  int confirmPeriods = 8;  // at most: fewer when the samples hold fewer, at least one
  int candidatesPerPrn = kAcqCandidatesPerPrn;
  double screenFalseAlarmPerCell = kAcqScreenFalseAlarmPerCell;
  double falseAlarmPerCell = kAcqFalseAlarmPerCell;  // the confirmation's
  // Threads over the Doppler bins and the candidates; 0: one per core. The result does
  // not depend on it.
  unsigned threads = 0;
  // Where every bin's carrier (IF and Doppler) is a whole number of FFT bins, each window
  // is transformed once and each bin's spectrum is that one turned by the bin's carrier,
  // which is, but for float rounding, the window's spectrum wiped off at the bin. false:
  // every bin's windows wiped off and transformed apart, as where the carriers are not
  // whole numbers of FFT bins.
  bool turnWindowSpectra = true;
};

// Searches `samples` taken at the settings' rate with the carrier at ifHz + Doppler, over
// Doppler -dopplerMaxHz..+dopplerMaxHz.
//
// Coherent integration is one primary period (E1 4 ms, E5a 1 ms); the powers of
// consecutive periods are added. Each period is correlated inside a window of two periods
// against a replica of one, so a secondary-code or data sign change never falls inside a
// coherent sum. Both components are searched and their powers added: E1-B and E1-C with
// BOC(1,1), E5a-I and E5a-Q.
//
// The screen takes the first screenPeriods + 1 periods; the confirmation starts a period
// after them, so that its noise is independent of the cells the screen picked, and
// correlates each candidate directly at its lag and half a sample and a sample either side,
// at its bin's centre and a third of a step either side. Samples short of every period
// (acqSamplesNeeded) shorten the confirmation, and if they hold not one confirmation
// period beside the screen, the screen too; throws std::invalid_argument if they hold not
// one period of each, or for a bad PRN or setting. Safe to call from several threads at
// once.
AcqResult acquire(std::span<const float> samples, const AcqSettings& settings);

// The same search for each of `prns` (settings.prn is not used) in one pass: each window's
// spectrum at each Doppler bin is computed once and correlated with every PRN's replica,
// bins, PRNs and candidates share the threads. Each result is, to the bit, what acquire
// gives for that PRN alone.
std::vector<AcqResult> acquireAll(std::span<const float> samples, const AcqSettings& settings,
                                  std::span<const int> prns);

// A satellite's signal correlates with another PRN's code about 24 dB below its own peak
// (E1; less for E5a's longer codes), and over many periods that adds up past the
// confirmation's threshold for a strong one: a peak whose signal part (its metric less the
// noise's mean, 2K) lies more than this far below a found satellite's is taken for a
// cross-correlation when their Dopplers lie within a screen step.
inline constexpr double kAcqCrossCorrelationShare = 0.01;

// Marks the found results of one search (results[i] that of prns[i]) that are a stronger
// found one's cross-correlation by that rule, strongest first: found false and
// crossCorrelationOf its PRN. `dopplerStepHz` is the screen's.
void rejectCrossCorrelations(std::vector<AcqResult>& results, std::span<const int> prns, double dopplerStepHz);

// Samples (complex or real, not floats) that a search with these settings reads with
// every period; the least it accepts is that of one period of each stage.
std::size_t acqSamplesNeeded(const AcqSettings& settings);

// Points of the search's FFTs with these settings: a window of two code periods of
// samples, rounded up to a length FFTW is fast on (fft_plan.hpp plans them).
std::size_t acqFftLength(const AcqSettings& settings);

}  // namespace galtrack
