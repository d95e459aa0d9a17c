// The loop pieces on their own: discriminators against known geometry, loop filters closed
// around an ideal NCO, the C/N0 estimator on prompts of known SNR, the lock hysteresis.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "loops.hpp"

namespace galtrack {
namespace {

Correlation phasor(double amplitude, double cycles) {
  return {amplitude * std::cos(kTwoPi * cycles), amplitude * std::sin(kTwoPi * cycles)};
}

TEST(Discriminators, PhaseErrorsInCycles) {
  for (double c : {-0.4, -0.2, -0.01, 0.0, 0.05, 0.2, 0.45}) {
    EXPECT_NEAR(pllPhaseError(phasor(7.0, c)), c, 1e-12) << c;
    // A sign flip turns the prompt by half a cycle: the Costas error stays the same.
    const double folded = c - std::round(2.0 * c) / 2.0;
    EXPECT_NEAR(costasPhaseError(phasor(7.0, c)), folded, 1e-12) << c;
    EXPECT_NEAR(costasPhaseError(phasor(-7.0, c)), folded, 1e-12) << c;
  }
  EXPECT_EQ(pllPhaseError({0.0, 0.0}), 0.0);
  EXPECT_EQ(costasPhaseError({0.0, 0.0}), 0.0);
}

TEST(Discriminators, FrequencyErrorFromTwoPrompts) {
  const double dt = 0.004;
  for (double hz : {-100.0, -20.0, 3.0, 60.0}) {
    const Correlation a = phasor(5.0, 0.1);
    const Correlation b = phasor(5.0, 0.1 + hz * dt);
    EXPECT_NEAR(fllFrequencyError(a, b, dt), hz, 1e-9) << hz;
    if (std::abs(hz) < 1.0 / (4.0 * dt)) {
      EXPECT_NEAR(fllFrequencyErrorSignBlind(a, b, dt), hz, 1e-9) << hz;
      EXPECT_NEAR(fllFrequencyErrorSignBlind(a, {-b.i, -b.q}, dt), hz, 1e-9) << hz;
    }
  }
}

// The ideal correlation peak near the prompt: 1 − k|τ|, k = 1 (BPSK) or 3 (BOC(1,1)).
double peak(double k, double tau) { return 1.0 - k * std::abs(tau); }

TEST(Discriminators, EarlyMinusLateRecoversTheCodeError) {
  struct Case {
    double slope;
    double halfSpacing;
    double error;
  };
  for (const Case c : {Case{3.0, 0.1, 0.05}, Case{3.0, 0.1, -0.08}, Case{3.0, 0.05, 0.02},
                       Case{1.0, 0.5, 0.3}, Case{1.0, 0.5, -0.45}, Case{1.0, 0.25, 0.1}}) {
    // Signal ahead of the replica by `error`: the early tap reads the code halfSpacing ahead.
    const double e = peak(c.slope, c.error - c.halfSpacing);
    const double l = peak(c.slope, c.error + c.halfSpacing);
    EXPECT_NEAR(earlyMinusLate(e, l) * dllChipsPerUnit(c.slope, c.halfSpacing), c.error, 1e-12)
        << c.slope << " " << c.halfSpacing << " " << c.error;
  }
  EXPECT_EQ(earlyMinusLate(0.0, 0.0), 0.0);
}

// A carrier loop around an ideal NCO: the phase error of each integration is the mean
// phase difference over it, the NCO holds the commanded frequency for one integration.
struct CarrierRun {
  double finalPhaseError;
  double finalFrequencyError;
  double finalFilteredError;  // of the loop's filtered frequency, for the same integration
};

CarrierRun runCarrier(int order, double pllBw, double fllBw, double offsetHz, double rateHzPerS, double seconds) {
  const double dt = 0.004;
  CarrierLoopFilter f = CarrierLoopFilter::create(order, pllBw, fllBw, 0.0);
  double nco = 0.0;
  double signalPhase = 0.0, ncoPhase = 0.0, previousError = 0.0;
  CarrierRun out{};
  for (int k = 0; k * dt < seconds; ++k) {
    const double t = k * dt;
    const double signalHz = offsetHz + rateHzPerS * (t + dt / 2);
    const double error = (signalPhase - ncoPhase) + (signalHz - nco) * dt / 2;
    signalPhase += signalHz * dt;
    ncoPhase += nco * dt;
    const double freqError = k > 0 ? (error - previousError) / dt : 0.0;
    previousError = error;
    nco = f.step(error, freqError, dt);
    const double nextHz = offsetHz + rateHzPerS * (t + 1.5 * dt);
    out = {error, nextHz - nco, nextHz - f.filteredHz()};
  }
  return out;
}

TEST(CarrierLoopFilter, PullsInAFrequencyStep) {
  for (int order : {2, 3}) {
    const CarrierRun step = runCarrier(order, 15.0, 10.0, 40.0, 0.0, 5.0);
    EXPECT_NEAR(step.finalPhaseError, 0.0, 1e-5) << order;
    EXPECT_NEAR(step.finalFrequencyError, 0.0, 1e-3) << order;
  }
}

TEST(CarrierLoopFilter, FollowsARampWithoutLagAtThirdOrder) {
  // PLL alone on a Doppler ramp. The second-order loop keeps a constant phase lag of
  // rate/ω0² cycles; the third-order loop none. Both command the frequency of the middle of
  // the next integration, and the filtered frequency is that frequency too: the second-order
  // loop's integrator alone would lag it by 1.414·rate/ω0, 2.5 Hz at 50 Hz/s.
  for (double rate : {-10.0, 50.0, 100.0}) {
    const CarrierRun second = runCarrier(2, 15.0, 0.0, 5.0, rate, 3.0);
    const double w0 = 15.0 / 0.53;
    EXPECT_NEAR(second.finalPhaseError, rate / (w0 * w0), 2e-3) << rate;
    EXPECT_NEAR(second.finalFrequencyError, 0.0, 0.05) << rate;
    EXPECT_NEAR(second.finalFilteredError, 0.0, 0.05) << rate;
    const CarrierRun third = runCarrier(3, 15.0, 0.0, 5.0, rate, 3.0);
    EXPECT_NEAR(third.finalPhaseError, 0.0, 1e-4) << rate;
    EXPECT_NEAR(third.finalFrequencyError, 0.0, 1e-3) << rate;
    EXPECT_NEAR(third.finalFilteredError, 0.0, 1e-3) << rate;
  }
}

// The loop's state through a fade: every offer while both C/N0 windows agree, one a
// kAgeSeconds old is held; once the short window falls away the held state stays one from
// before the fade, and the code drift counts only what ran beyond the held frequency.
TEST(LoopHold, HoldsAStateFromBeforeTheFade) {
  constexpr double dt = 0.004, rc = 1.023e6, fc = 1575.42e6;
  CarrierLoopFilter loop = CarrierLoopFilter::create(3, 15.0, 10.0, 0.0);
  LoopHold hold;
  double t = 0.0;
  const auto integrate = [&](double hz, double shortCn0, double longCn0) {
    loop.resume(hz, 2.0);
    hold.advance(rc * (1.0 + hz / fc), dt);
    t += dt;
    hold.offer(loop, shortCn0, longCn0);
  };
  integrate(1000.0, 35.0, 35.0);
  EXPECT_FALSE(hold.holds);
  // One second at a frequency rising 1 Hz an integration, the signal as strong throughout.
  for (int k = 1; k < 250; ++k) integrate(1000.0 + k, 35.0 + (k % 2 ? 1.0 : -1.0), 35.0);
  ASSERT_TRUE(hold.holds);
  EXPECT_GE(t - hold.held.seconds, LoopHold::kAgeSeconds - 1e-9);
  EXPECT_LE(t - hold.held.seconds, 2.0 * LoopHold::kAgeSeconds + dt);
  const LoopHold::State before = hold.held;
  EXPECT_DOUBLE_EQ(before.frequencyHz, 1000.0 + std::round(before.seconds / dt) - 1.0);
  EXPECT_EQ(before.rateHzPerS, 2.0);
  // The signal fades: the loop wanders on, the hold keeps what it had.
  for (int k = 0; k < 100; ++k) integrate(1300.0 + 10.0 * k, 35.0 - 0.2 * k - 3.5, 35.0);
  EXPECT_EQ(hold.held.frequencyHz, before.frequencyHz);
  EXPECT_EQ(hold.held.seconds, before.seconds);
  // The code ran at the rates the wandering frequencies implied: beyond the held one by
  // the sum of their differences.
  double beyond = 0.0;
  for (int k = static_cast<int>(std::round(before.seconds / dt)); k < 250; ++k) beyond += 1000.0 + k - before.frequencyHz;
  for (int k = 0; k < 100; ++k) beyond += 1300.0 + 10.0 * k - before.frequencyHz;
  EXPECT_NEAR(hold.codeDriftChips(rc, fc), rc / fc * dt * beyond, 1e-6);
}

TEST(CodeLoopFilter, GainFromBandwidth) {
  // First order: Bn = K/4.
  EXPECT_DOUBLE_EQ(CodeLoopFilter::create(1.0).step(0.1), 0.4);
  EXPECT_DOUBLE_EQ(CodeLoopFilter::create(2.5).step(-0.2), -2.0);
}

TEST(Cn0Estimator, MatchesTheSnrOfSyntheticPrompts) {
  const double dt = 0.004;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> n(0.0, 1.0);
  for (double cn0 : {30.0, 40.0, 50.0}) {
    // Noise of unit variance per component: complex noise power 2; per component the
    // signal carries half the C/N0. Data flips its sign, the pilot does not.
    const double perComponent = std::pow(10.0, cn0 / 10.0) / 2.0;
    const double a = std::sqrt(perComponent * dt * 2.0);
    Cn0Estimator e = Cn0Estimator::create(0.5);
    double sum = 0.0;
    int count = 0;
    for (int k = 0; k < 2000; ++k) {
      const double sign = (k % 7 < 3) ? -1.0 : 1.0;
      const Correlation data{sign * a * 0.8 + n(rng), sign * a * 0.6 + n(rng)};
      const Correlation pilot{a * 0.8 + n(rng), a * 0.6 + n(rng)};
      e.update(data, pilot, {n(rng), n(rng)}, {n(rng), n(rng)}, dt);
      if (k >= 250) {
        sum += e.cn0DbHz(dt);
        ++count;
      }
    }
    EXPECT_NEAR(sum / count, cn0, 0.3) << cn0;
  }
}

TEST(Cn0Estimator, NoSignalGivesTheFloor) {
  Cn0Estimator e = Cn0Estimator::create(0.5);
  e.update({1.0, 0.0}, {0.0, 1.0}, {2.0, 0.0}, {0.0, 2.0}, 0.004);
  EXPECT_EQ(e.cn0DbHz(0.004), kCn0FloorDbHz);
}

TEST(LockState, HysteresisWithConfirmAndRelease) {
  LockState s = LockState::create(0.5, 0.2, 3, 2);
  // metric, expected state after it
  const std::pair<double, bool> steps[] = {{0.6, false}, {0.6, false}, {0.4, false}, {0.6, false}, {0.6, false},
                                           {0.6, true},  {0.3, true},  {0.1, true},  {0.3, true},  {0.1, true},
                                           {0.1, false}, {0.6, false}};
  int k = 0;
  for (const auto& [metric, locked] : steps) EXPECT_EQ(s.update(metric), locked) << "step " << k++;
}

TEST(PhaseLockDetector, NearOneInLockNearZeroWhenThePhaseWanders) {
  const double dt = 0.004;
  PhaseLockDetector locked = PhaseLockDetector::create(0.1, dt);
  PhaseLockDetector wandering = PhaseLockDetector::create(0.1, dt);
  for (int k = 0; k < 200; ++k) {
    locked.update(phasor(k % 2 ? 10.0 : -10.0, 0.01), phasor(10.0, -0.01));
    wandering.update(phasor(10.0, 0.37 * k), phasor(10.0, 0.37 * k + 0.1));
  }
  EXPECT_GT(locked.metric(0.0), 0.99);
  EXPECT_LT(std::abs(wandering.metric(0.0)), 0.1);
}

TEST(PhaseLockDetector, TheNoiseFloorDoesNotLowerTheMetric) {
  // Weak prompts in noise of unit variance per component (noise power 2 per correlator),
  // locked with 10° of static phase error: cos 20° whatever the SNR.
  const double dt = 0.001;
  std::mt19937_64 rng(8);
  std::normal_distribution<double> n(0.0, 1.0);
  for (double snr : {0.5, 2.0, 20.0}) {
    PhaseLockDetector d = PhaseLockDetector::create(2.0, dt);
    const double a = std::sqrt(2.0 * snr);
    const Correlation p = phasor(a, 10.0 / 360.0);
    for (int k = 0; k < 20000; ++k) {
      d.update({p.i + n(rng), p.q + n(rng)}, {-p.i + n(rng), -p.q + n(rng)});
    }
    EXPECT_NEAR(d.metric(2.0), std::cos(kTwoPi * 20.0 / 360.0), 0.08) << snr;
    EXPECT_LT(d.metric(0.0), d.metric(2.0)) << snr;
  }
}

}  // namespace
}  // namespace galtrack
