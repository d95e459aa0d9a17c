#include "loops.hpp"

#include <algorithm>
#include <cmath>

namespace galtrack {

namespace {
// Natural frequency from noise bandwidth: Bn = ω0·(1 + 4ζ²)/(8ζ) for a second-order loop,
// 0.53·ω0 at ζ = 0.707; 0.7845·ω0 for the third-order design; ω0/4 for a first-order loop.
constexpr double kSecondOrderBnPerW0 = 0.53;
constexpr double kThirdOrderBnPerW0 = 0.7845;
constexpr double kFirstOrderBnPerW0 = 0.25;
}  // namespace

double pllPhaseError(Correlation p) {
  if (p.i == 0.0 && p.q == 0.0) return 0.0;
  return std::atan2(p.q, p.i) / kTwoPi;
}

double costasPhaseError(Correlation p) {
  if (p.i == 0.0) return p.q == 0.0 ? 0.0 : std::copysign(0.25, p.q);
  return std::atan(p.q / p.i) / kTwoPi;
}

double fllFrequencyError(Correlation a, Correlation b, double dt) {
  const double cross = a.i * b.q - b.i * a.q;
  const double dot = a.i * b.i + a.q * b.q;
  if (cross == 0.0 && dot == 0.0) return 0.0;
  return std::atan2(cross, dot) / (kTwoPi * dt);
}

double fllFrequencyErrorSignBlind(Correlation a, Correlation b, double dt) {
  const double cross = a.i * b.q - b.i * a.q;
  const double dot = a.i * b.i + a.q * b.q;
  if (dot == 0.0) return 0.0;
  // A sign flip between the two prompts turns the rotation by π, which atan folds away.
  return std::atan(cross / dot) / (kTwoPi * dt);
}

double fllBandwidthForJitter(double jitterHz, double cn0DbHz, double dt) {
  const double cn0 = std::pow(10.0, cn0DbHz / 10.0);
  const double cycles = jitterHz * kTwoPi * dt;
  return cycles * cycles * cn0 / (4.0 * (1.0 + 1.0 / (dt * cn0)));
}

double earlyMinusLate(double e, double l) {
  const double sum = e + l;
  return sum > 0.0 ? (e - l) / sum : 0.0;
}

double dllChipsPerUnit(double k, double d) {
  // With the prompt error ε inside the linear part of the peak, E = 1 − k(d − ε) and
  // L = 1 − k(d + ε), so (E − L)/(E + L) = kε/(1 − kd).
  return (1.0 - k * d) / k;
}

CarrierLoopFilter CarrierLoopFilter::create(int order, double pllBw, double fllBw, double initialHz) {
  CarrierLoopFilter f;
  f.order = order;
  f.w0p = pllBw / (order == 3 ? kThirdOrderBnPerW0 : kSecondOrderBnPerW0);
  f.w0p2 = pllBw / kSecondOrderBnPerW0;
  f.w0f = fllBw / kFirstOrderBnPerW0;
  f.lagWindowSeconds = kLagWindowTimeConstants / pllBw;
  f.frequencyHz = initialHz;
  return f;
}

double CarrierLoopFilter::step(double phaseErrorCycles, double frequencyErrorHz, double dt, bool pullingIn) {
  const double e = phaseErrorCycles;
  meanPhaseErrorCycles += std::min(1.0, dt / lagWindowSeconds) * (e - meanPhaseErrorCycles);
  if (order == 3 && !pullingIn) {
    const double w = w0p;
    rateHzPerS += dt * w * w * w * e;
    frequencyHz += dt * (rateHzPerS + kA3 * w * w * e + w0f * frequencyErrorHz);
    lagGainHzPerCycle = kB3 * w;
    return frequencyHz + lagGainHzPerCycle * e;
  }
  const double w = w0p2;
  frequencyHz += dt * (rateHzPerS + w * w * e + w0f * frequencyErrorHz);
  lagGainHzPerCycle = kA2 * w;
  return frequencyHz + lagGainHzPerCycle * e;
}

void CarrierLoopFilter::resume(double hz, double rate) {
  frequencyHz = hz;
  rateHzPerS = rate;
  meanPhaseErrorCycles = 0.0;
}

double CarrierLoopFilter::coast() {
  meanPhaseErrorCycles = 0.0;
  return frequencyHz;
}

void LoopHold::advance(double codeRateChipsPerS, double dt) {
  seconds += dt;
  codeChips += codeRateChipsPerS * dt;
}

void LoopHold::offer(const CarrierLoopFilter& loop, double shortWindowCn0DbHz, double longWindowCn0DbHz) {
  if (!(shortWindowCn0DbHz >= longWindowCn0DbHz - kFadeDb)) return;
  const bool aged = hasCandidate && seconds - candidate.seconds >= kAgeSeconds;
  if (aged) {
    held = candidate;
    holds = true;
  }
  if (aged || !hasCandidate) {
    candidate = {loop.filteredHz(), loop.rateHzPerS, seconds, codeChips};
    hasCandidate = true;
  }
}

double LoopHold::codeDriftChips(double chipsPerSecond, double carrierHz) const {
  const double implied = chipsPerSecond * (1.0 + held.frequencyHz / carrierHz) * (seconds - held.seconds);
  return (codeChips - held.codeChips) - implied;
}

CodeLoopFilter CodeLoopFilter::create(double dllBw) {
  CodeLoopFilter f;
  f.gain = dllBw / kFirstOrderBnPerW0;
  return f;
}

Cn0Estimator Cn0Estimator::create(double windowSeconds) {
  Cn0Estimator e;
  e.windowSeconds = windowSeconds;
  return e;
}

void Cn0Estimator::update(Correlation data, Correlation pilot, Correlation dataNoise, Correlation pilotNoise,
                          double dt) {
  ++count;
  // A running mean until the window is full, an exponential window after.
  const double alpha = std::max(dt / windowSeconds, 1.0 / static_cast<double>(count));
  const double p[2] = {power(data), power(pilot)};
  const double n[2] = {power(dataNoise), power(pilotNoise)};
  for (int c = 0; c < 2; ++c) {
    promptPower[c] += alpha * (p[c] - promptPower[c]);
    noisePower[c] += alpha * (n[c] - noisePower[c]);
  }
}

double Cn0Estimator::cn0DbHz(double dt) const {
  const double n = noise();
  double signal = 0.0;
  for (int c = 0; c < 2; ++c) signal += std::max(promptPower[c] - n, 0.0);
  if (signal <= 0.0 || dt <= 0.0) return kCn0FloorDbHz;
  if (n <= 0.0) return 99.0;  // no noise seen: an upper bound rather than infinity
  // Per integration SNR = C·T/N0 for each correlator's noise power N.
  return std::max(10.0 * std::log10(signal / (n * dt)), kCn0FloorDbHz);
}

PhaseLockDetector PhaseLockDetector::create(double windowSeconds, double dt) {
  PhaseLockDetector d;
  d.alpha = std::min(1.0, dt / windowSeconds);
  return d;
}

void PhaseLockDetector::update(Correlation data, Correlation pilot) {
  ++count;
  const double a = std::max(alpha, 1.0 / static_cast<double>(count));
  const double diff = data.i * data.i - data.q * data.q + pilot.i * pilot.i - pilot.q * pilot.q;
  const double tot = power(data) + power(pilot);
  difference += a * (diff - difference);
  total += a * (tot - total);
}

double PhaseLockDetector::metric(double noisePower) const {
  // Both components' sums hold the noise of two correlators. Without a signal the
  // difference over the corrected sum is noise over noise, anywhere in [−1, 1]: the sum
  // taken at no less than a third of its whole keeps the metric near 0 there, and changes
  // nothing while the signal holds a third of the power or more.
  const double signal = std::max(total - 2.0 * noisePower, total / 3.0);
  if (!(signal > 0.0)) return 0.0;
  return std::clamp(difference / signal, -1.0, 1.0);
}

LockState LockState::create(double upper, double lower, int confirm, int release) {
  LockState s;
  s.upper = upper;
  s.lower = lower;
  s.confirm = confirm;
  s.release = release;
  return s;
}

bool LockState::update(double metric) {
  if (!locked) {
    run = metric >= upper ? run + 1 : 0;
    if (run >= confirm) {
      locked = true;
      run = 0;
    }
  } else {
    run = metric < lower ? run + 1 : 0;
    if (run >= release) {
      locked = false;
      run = 0;
    }
  }
  return locked;
}

}  // namespace galtrack
