// The tracking loops of one channel, run once per integration (dump): discriminators,
// loop filters, the C/N0 estimator and the lock detectors.
//
// Units throughout: carrier phase in cycles, frequencies in Hz, code phase in chips, code
// rates in chips/s, integration times in seconds. A loop filter is a small value object:
// made by its create function from bandwidths, stepped with one discriminator output,
// with all of its state in public fields.
#pragma once

#include <cstdint>

namespace galtrack {

inline constexpr double kTwoPi = 6.283185307179586476925286766559;

// One correlator output: the in-phase and quadrature sums of an integration.
struct Correlation {
  double i = 0.0;
  double q = 0.0;
};

inline double power(Correlation p) { return p.i * p.i + p.q * p.q; }

// ---- discriminators ---------------------------------------------------------------------

// Phase error of a pilot whose sign is known (four quadrants), cycles in (-0.5, 0.5].
double pllPhaseError(Correlation p);

// Costas phase error, blind to a sign flip of the prompt (a data bit or an unknown
// secondary chip), cycles in [-0.25, 0.25].
double costasPhaseError(Correlation p);

// Frequency error from two consecutive prompts `dt` seconds apart, Hz. The four-quadrant
// form pulls in over ±1/(2·dt); the sign-blind form over ±1/(4·dt).
double fllFrequencyError(Correlation previous, Correlation current, double dt);
double fllFrequencyErrorSignBlind(Correlation previous, Correlation current, double dt);

// Normalised early-minus-late envelope, dimensionless in [-1, 1]; positive when the signal
// is ahead of the replica (the early tap sees more of it). 0 when both envelopes are 0.
double earlyMinusLate(double earlyEnvelope, double lateEnvelope);

// Chips of code error per unit of earlyMinusLate for a replica whose early and late taps
// sit `halfSpacing` chips either side of the prompt, from the slope k of the ideal
// correlation peak 1 − k|τ| around the prompt (SignalInfo::correlationSlope).
double dllChipsPerUnit(double correlationSlope, double halfSpacing);

// The widest FLL noise bandwidth, Hz, that keeps the FLL's frequency jitter at `jitterHz`
// rms on integrations of `dt` seconds at `cn0DbHz`, from the jitter of a cross-product FLL,
// σ = 1/(2π·dt)·√(4·Bn/(C/N0)·(1 + 1/(dt·C/N0))). On short integrations at low C/N0 the
// discriminator is mostly noise, and this bandwidth falls towards 0.
double fllBandwidthForJitter(double jitterHz, double cn0DbHz, double dt);

// ---- loop filters -----------------------------------------------------------------------

// FLL-assisted PLL of second or third order. Both discriminators drive the frequency
// integrator and the phase error the proportional path; the third-order loop adds a
// frequency-rate integrator, so that a Doppler ramp leaves no static phase error and the
// commanded frequency no lag.
struct CarrierLoopFilter {
  int order = 3;
  double w0p = 0.0;             // PLL natural frequency, 1/s
  double w0p2 = 0.0;            // natural frequency of the second-order loop of the same bandwidth
  double w0f = 0.0;             // FLL natural frequency, 1/s
  double lagWindowSeconds = 0.0;
  double frequencyHz = 0.0;     // state: the frequency integrator
  double rateHzPerS = 0.0;      // state: the frequency-rate integrator (third order)
  double meanPhaseErrorCycles = 0.0;  // state: the phase error's mean over the lag window
  double lagGainHzPerCycle = 0.0;     // the proportional gain of the last step

  // Second order: ζ = 0.707. Third order: the coefficients of the usual a3 = 1.1,
  // b3 = 2.4 design.
  static constexpr double kA2 = 1.414;
  static constexpr double kA3 = 1.1;
  static constexpr double kB3 = 2.4;

  static CarrierLoopFilter create(int order, double pllBandwidthHz, double fllBandwidthHz, double initialHz);
  // Returns the frequency to command for the next integration, Hz. With `pullingIn` the
  // third-order loop runs as the second-order one of its bandwidth and keeps its
  // frequency-rate integrator as it is: until the phase locks, the phase errors are not
  // the small ones that integrator is for, and an offset integrated there would come out
  // as a slow overshoot.
  double step(double phaseErrorCycles, double frequencyErrorHz, double dt, bool pullingIn = false);
  // The frequency the loop has settled on, Hz, for the same integration as the last step's
  // command. The command adds each integration's phase error times the proportional gain,
  // which passes the phase noise into the NCO; here the integrator takes the gain times the
  // phase error's mean over a few loop time constants instead. That mean is the loop's
  // static lag (0 for the third-order loop on a ramp, jerk/ω0³ on a jerk, rate/ω0² for the
  // second-order loop on a ramp), so the mean of both frequencies is the same.
  double filteredHz() const { return frequencyHz + lagGainHzPerCycle * meanPhaseErrorCycles; }
  // The lag window over the loop's time constant 1/Bn.
  static constexpr double kLagWindowTimeConstants = 2.0;
  // Puts the loop back on a frequency and rate it had settled on, with no phase error
  // behind them.
  void resume(double frequencyHz, double rateHzPerS);
  // One integration without a signal to steer by: the frequency holds. The rate
  // integrator is left out: at a low C/N0 it carries several Hz/s of noise, which over an
  // outage of seconds would take the frequency further off than any rate a satellite seen
  // from the ground has. Returns the frequency to command, Hz.
  double coast();
};

// Where the loops stood while their signal was surely there, for them to coast on once it
// is gone. The lock detectors see a lost signal only once their windows have let the noise
// in, a good part of a second at a low C/N0, and all that while the loops run on noise: the
// carrier loop (its frequency-rate integrator above all) wanders by tens of Hz, more than
// an FLL pulls in from when the signal returns, and the DLL moves the replica by a tenth of
// a chip. A fading signal shows sooner as a short-window C/N0 falling below the long-window
// one, but only once the fade is under way: the state kept is one offered while the two
// stood within kFadeDb of each other and that then aged kAgeSeconds, so that it comes from
// before the fade began.
struct LoopHold {
  static constexpr double kFadeDb = 3.0;
  static constexpr double kAgeSeconds = 0.1;
  struct State {
    double frequencyHz = 0.0;  // the carrier loop's filtered frequency
    double rateHzPerS = 0.0;
    double seconds = 0.0;      // on the hold's clock, the integrations it has seen
    double codeChips = 0.0;    // chips the replica had run by then
  };
  State held;
  State candidate;
  bool holds = false;
  bool hasCandidate = false;
  double seconds = 0.0;
  double codeChips = 0.0;

  // Once an integration of `dt` seconds at the code rate it ran at.
  void advance(double codeRateChipsPerS, double dt);
  // The loop's state after that integration, kept while the signal is as strong as it has been.
  void offer(const CarrierLoopFilter& loop, double shortWindowCn0DbHz, double longWindowCn0DbHz);
  // The chips the replica ran since the held state beyond what its frequency implies for
  // a code of `chipsPerSecond` on a carrier of `carrierHz`: what the loops did on noise.
  double codeDriftChips(double chipsPerSecond, double carrierHz) const;
};

// First-order DLL, carrier-aided: the filter turns the code error into a code-rate
// correction on top of the rate that the carrier Doppler implies.
struct CodeLoopFilter {
  double gain = 0.0;  // 1/s: the chips/s commanded per chip of error

  static CodeLoopFilter create(double dllBandwidthHz);
  double step(double codeErrorChips) const { return gain * codeErrorChips; }
};

// ---- C/N0 estimator ---------------------------------------------------------------------

// Power-ratio estimator against a noise correlator: the prompt power of each component,
// less the power of a correlator far off the code peak (which sees the same noise and no
// signal), over that noise power, averaged on a sliding exponential window. Unlike the
// moment estimators it is not biased by envelope changes of the prompt (code tracking
// error, the steps of a sampled correlation), which dominate the noise at high C/N0. The
// C/N0 of the signal is the sum of both components' signal powers over the noise density.
struct Cn0Estimator {
  double windowSeconds = 0.5;
  std::int64_t count = 0;              // integrations seen, for the start-up running mean
  double promptPower[2] = {0.0, 0.0};  // data, pilot
  double noisePower[2] = {0.0, 0.0};

  static Cn0Estimator create(double windowSeconds);
  void update(Correlation data, Correlation pilot, Correlation dataNoise, Correlation pilotNoise, double dt);
  // dB-Hz; kCn0FloorDbHz when no signal power stands above the noise yet.
  double cn0DbHz(double dt) const;
  // Mean noise power of one correlator over one integration.
  double noise() const { return 0.5 * (noisePower[0] + noisePower[1]); }
};

inline constexpr double kCn0FloorDbHz = 0.0;

// ---- lock detectors ---------------------------------------------------------------------

// Phase lock: the narrowband cos 2Δφ of the prompts, (I² − Q²)/(I² + Q² − 2N) averaged
// over a short window, with N the noise power of one correlator. Noise adds the same to
// I² and Q², so the difference holds only the signal, and taking N out of the sum keeps
// the metric near 1 in lock at any C/N0 (without it the metric would fall to
// SNR/(SNR + 1)); near 0 when the carrier phase wanders or there is no signal.
struct PhaseLockDetector {
  double alpha = 0.0;
  double difference = 0.0;  // smoothed I² − Q²
  double total = 0.0;       // smoothed I² + Q²
  std::int64_t count = 0;

  static PhaseLockDetector create(double windowSeconds, double dt);
  void update(Correlation data, Correlation pilot);
  // In [−1, 1]; 0 until some signal power stands above the noise.
  double metric(double noisePower) const;
};

// Hysteresis on a lock metric: `on` after `confirm` integrations at or above the upper
// threshold, `off` after `release` integrations below the lower one.
struct LockState {
  double upper = 0.0;
  double lower = 0.0;
  int confirm = 1;
  int release = 1;
  bool locked = false;
  int run = 0;

  static LockState create(double upper, double lower, int confirm, int release);
  bool update(double metric);
};

}  // namespace galtrack
