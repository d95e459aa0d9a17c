// One tracking channel closed into loops around the four plug-ins.
//
// Per sample (the only per-sample work of the program; it allocates nothing and names
// nothing):
//   phase_rotor   input: carrier frequency (IF + Doppler), Hz -> the replica 3·e^(−jθ)
//   wipe-off      the sample times that replica, split into I and Q (done here)
//   chipgen_*     input: code-phase correction, chips -> early/prompt/late taps of the
//                 data and the pilot code, the epoch flag
//   accum_clear   two instances, for I and for Q, against [data taps, pilot taps], dumped
//                 by the epoch flag
// At each epoch (one primary code period) the loops run and set both block inputs for
// the next integration.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loops.hpp"
#include "nav/gst.hpp"
#include "signal/band.hpp"
#include "simhost.hpp"

namespace galtrack {

// The loop and lock constants of a channel. The defaults are the program's; every field
// travels to the 32-bit worker, so that both builds run the same loops.
struct TrackingSettings {
  int pllOrder = 3;  // 2 or 3
  double pllBandwidthHz = 15.0;
  double fllBandwidthHz = 10.0;
  double dllBandwidthHz = 1.0;
  double cn0WindowSeconds = 0.5;  // of the C/N0 reported
  // The code lock follows a C/N0 on a shorter window, so that a lost signal shows within a
  // fraction of a second rather than the reported estimate's slow decay.
  double codeLockWindowSeconds = 0.1;
  double phaseLockWindowSeconds = 0.1;
  double phaseLockOn = 0.6;  // cos 2Δφ: a phase jitter below about 27°
  double phaseLockOff = 0.3;
  double phaseLockConfirmSeconds = 0.04;
  double phaseLockReleaseSeconds = 0.2;
  double codeLockOnDbHz = 24.0;
  double codeLockOffDbHz = 21.0;
  double codeLockConfirmSeconds = 0.02;
  double codeLockReleaseSeconds = 0.2;
  // FLL assist after the start and after each loss of phase lock: four time constants of
  // the FLL at its default bandwidth at full share, then this share until the phase locks.
  double pullInSeconds = 0.1;
  double settleFllShare = 0.25;
  // The FLL's bandwidth is narrowed below its setting where its frequency jitter, at the
  // C/N0 the code lock sees, would pass this rms: a wide FLL on 1 ms integrations at
  // 30 dB-Hz adds tens of Hz of noise, which keeps the PLL from ever locking.
  double fllJitterHz = 6.0;
  // Far from the signal's frequency (its mean error clear of its noise) the FLL may jitter
  // by this share of that error, and keeps its full share past the assist while the error
  // exceeds the jitter above: it pulls in from an acquisition's half bin at its full width
  // and narrows on the way in.
  double fllJitterShareOfError = 0.5;
  // The FLL's mean error below which the rate integrator joins before the phase locks.
  double handOverFllErrorHz = 2.0;
  // The DLL runs at this multiple of its bandwidth for the first part of a pull-in.
  double codePullInFactor = 4.0;
  double codePullInSeconds = 0.2;
  // Secondary-code search: the best rotation must explain this share of the summed prompt
  // magnitudes and beat every other rotation by this factor.
  double syncShare = 0.6;
  double syncMargin = 2.0;
};

// Every field of the settings, by name, for the wire and for checks that must not miss
// one: f(name, field) for each double, g(name, field) for each int.
template <class S, class Doubles, class Ints>
void forEachSetting(S& s, Doubles&& f, Ints&& g) {
  g("pll order", s.pllOrder);
  f("PLL bandwidth", s.pllBandwidthHz);
  f("FLL bandwidth", s.fllBandwidthHz);
  f("DLL bandwidth", s.dllBandwidthHz);
  f("C/N0 window", s.cn0WindowSeconds);
  f("code-lock window", s.codeLockWindowSeconds);
  f("phase-lock window", s.phaseLockWindowSeconds);
  f("phase-lock threshold", s.phaseLockOn);
  f("phase-lock release threshold", s.phaseLockOff);
  f("phase-lock confirmation", s.phaseLockConfirmSeconds);
  f("phase-lock release time", s.phaseLockReleaseSeconds);
  f("code-lock threshold", s.codeLockOnDbHz);
  f("code-lock release threshold", s.codeLockOffDbHz);
  f("code-lock confirmation", s.codeLockConfirmSeconds);
  f("code-lock release time", s.codeLockReleaseSeconds);
  f("FLL pull-in time", s.pullInSeconds);
  f("FLL settling share", s.settleFllShare);
  f("FLL jitter", s.fllJitterHz);
  f("FLL jitter share of its error", s.fllJitterShareOfError);
  f("hand-over FLL error", s.handOverFllErrorHz);
  f("DLL pull-in factor", s.codePullInFactor);
  f("DLL pull-in time", s.codePullInSeconds);
  f("secondary-code share", s.syncShare);
  f("secondary-code margin", s.syncMargin);
}

struct ChannelConfig {
  Band signal = Band::E1;
  int prn = 1;
  double sampleRateHz = 4.092e6;
  double intermediateHz = 0.0;
  bool complexSamples = true;  // interleaved I, Q; otherwise real samples at the IF
  // Where the loops start: the carrier Doppler and the code phase of the signal at the
  // first sample (chips into the primary code, [0, codeLength)).
  double initialDopplerHz = 0.0;
  double initialCodePhaseChips = 0.0;
  double halfSpacingChips = 0.0;  // early/late offset from the prompt; 0 = the signal's default
  TrackingSettings tracking;
  // Run the blocks a frame of samples at a time (each frame ending before a code epoch);
  // otherwise one sample hit at a time. The records are the same to the bit.
  bool frames = true;
};

// Checks a configuration before any block is built; returns an empty string when it is
// usable, else a message that says what is wrong.
std::string validate(const ChannelConfig& config);

// The outcome of one integration.
struct Record {
  std::int64_t endSample = 0;  // index of the last sample of the integration
  std::int32_t samples = 0;    // samples integrated
  double time = 0.0;           // s, time of the last sample
  Correlation data;            // prompt of the data component
  Correlation pilot;           // prompt of the pilot, secondary code wiped off once in sync
  Correlation dataEarly;       // early and late taps of both components, as the sums
  Correlation dataLate;        // themselves, so that any discriminator can be formed
  Correlation pilotEarly;      // from a record (the pilot's on the data's axis, like
  Correlation pilotLate;       // its prompt)
  double earlyPower = 0.0;     // |E|² of both components
  double latePower = 0.0;      // |L|² of both components
  double dopplerHz = 0.0;      // carrier Doppler the NCO was commanded over the integration
  double midTime = 0.0;        // s, the middle of the integration: the instant dopplerHz is of
  // The carrier loop's filtered frequency behind that command: its frequency integrator,
  // without the phase corrections the PLL adds on top (see CarrierLoopFilter::filteredHz).
  double filteredDopplerHz = 0.0;
  double noisePower = 0.0;     // mean noise power of one correlator (noise tap)
  double codePhaseChips = 0.0; // replica code phase at the last sample, chips
  double codeRateChipsPerS = 0.0;  // replica code rate during the integration
  double cn0DbHz = 0.0;
  double phaseError = 0.0;     // carrier discriminator, cycles
  double frequencyError = 0.0; // frequency discriminator, Hz
  double codeError = 0.0;      // code discriminator, chips
  double phaseLockMetric = 0.0;
  bool phaseLock = false;
  bool codeLock = false;
  bool secondarySync = false;
  // GST, as transmitted, of the code epoch that closes the integration, once the navigation
  // message has told the time: set by the message reader from the records, not by the
  // channel, and so never on the worker's wire.
  std::optional<nav::Gst> gst;
};

class Channel {
 public:
  // Loads the plug-ins from `cache` and builds the block instances. Throws simhost::Error
  // or std::invalid_argument with a message when anything refuses.
  Channel(const ChannelConfig& config, simhost::PluginCache& cache);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Runs the channel over interleaved I, Q samples (or real samples) and appends one record
  // per completed integration. A complex sample split across two calls is carried over.
  void process(std::span<const float> samples, std::vector<Record>& out);

  const ChannelConfig& config() const { return config_; }
  const SignalInfo& plan() const { return plan_; }

  // Samples per primary code period at the nominal chip rate.
  double samplesPerPeriod() const;

 private:
  // Early, prompt, late, and a noise tap half a code away from the peak.
  static constexpr int kTaps = 4;
  enum : int { kEarly = 0, kPromptTap = 1, kLate = 2, kNoiseTap = 3 };

  // The sums of one integration: the pilot turned onto the data's axis, its secondary
  // chip wiped off once in sync.
  struct Correlations {
    Correlation dataE, dataP, dataL, dataN;
    Correlation pilotE, pilotP, pilotL, pilotN;
  };
  struct Discriminators {
    double phaseCycles = 0.0;
    double frequencyHz = 0.0;
    double codeChips = 0.0;
  };
  // What the loops command for the next integration.
  struct Command {
    double dopplerHz = 0.0;
    double codeRateChipsPerS = 0.0;
    double filteredDopplerHz = 0.0;
  };

  // After the start and after each loss of phase lock: the FLL assists at full share for a
  // while, then at a settling share until the phase locks; the DLL runs wide for a while.
  // The third-order loop's rate integrator waits for the hand-over: the phase lock, or the
  // FLL's mean error (over the assist's time) down to where the PLL holds on its own.
  class PullIn {
   public:
    enum class Stage { FllAssist, Settling, Tracking };
    void restart(const TrackingSettings& s) {
      fllLeftSeconds_ = s.pullInSeconds;
      dllLeftSeconds_ = s.codePullInSeconds;
      meanFrequencyErrorHz_ = 0.0;
      meanSquareHz2_ = 0.0;
      count_ = 0;
    }
    Stage stage(bool phaseLocked) const {
      if (fllLeftSeconds_ > 0.0) return Stage::FllAssist;
      return phaseLocked ? Stage::Tracking : Stage::Settling;
    }
    bool rateHeld(Stage stage, const TrackingSettings& s) const {
      return stage == Stage::FllAssist ||
             (stage == Stage::Settling && !(std::abs(meanFrequencyErrorHz_) < s.handOverFllErrorHz));
    }
    bool wideDll() const { return dllLeftSeconds_ > 0.0; }
    // The FLL's mean error as far as it stands out of its own noise (twice the standard
    // error of the mean), 0 where it does not: far off at a high C/N0, not on the noise of
    // the first integrations at a low one.
    double clearFrequencyErrorHz(double dt, const TrackingSettings& s) const {
      const double n = std::min(static_cast<double>(count_), 2.0 * s.pullInSeconds / dt);
      if (n < 2.0) return 0.0;
      const double variance = std::max(0.0, meanSquareHz2_ - meanFrequencyErrorHz_ * meanFrequencyErrorHz_);
      return std::max(0.0, std::abs(meanFrequencyErrorHz_) - 2.0 * std::sqrt(variance / (n - 1.0)));
    }
    void advance(double frequencyErrorHz, double dt, const TrackingSettings& s) {
      fllLeftSeconds_ -= dt;
      dllLeftSeconds_ -= dt;
      ++count_;
      const double alpha = std::max(dt / s.pullInSeconds, 1.0 / static_cast<double>(count_));
      meanFrequencyErrorHz_ += alpha * (frequencyErrorHz - meanFrequencyErrorHz_);
      meanSquareHz2_ += alpha * (frequencyErrorHz * frequencyErrorHz - meanSquareHz2_);
    }

   private:
    double fllLeftSeconds_ = 0.0;
    double dllLeftSeconds_ = 0.0;
    double meanFrequencyErrorHz_ = 0.0;
    double meanSquareHz2_ = 0.0;
    std::int64_t count_ = 0;
  };

  void build(simhost::PluginCache& cache);
  void calibrateIncrement();
  void stepSample(float i, float q);
  // The whole correction units of the next sample, from the 32.32 residue.
  std::int64_t nextCorrectionUnits();
  void advancePosition(std::int64_t correctionUnits);
  // Prepares the code corrections of up to `available` samples that end safely before
  // the next epoch; returns how many (0 when the per-sample path must take the next one).
  int prepareFrame(std::size_t available);
  void runFrame(const float* samples, int n);
  void dump(std::vector<Record>& out);
  // Closes the integration that ends at this sample; 0 for the fragment before the first
  // epoch, whose sums started mid-period.
  std::int64_t closeIntegration();
  Correlations readCorrelators(int periods);
  Discriminators discriminate(const Correlations& c, double dt) const;
  Command steerLoops(const Discriminators& d, double dt);
  // The commands while a signal that was there is gone: the carrier from where it stood
  // before the signal faded, the code at the rate that carrier implies, less what the
  // loops moved it on the noise in between.
  Command coast(double dt);
  // Updates C/N0 and both locks; true when the phase lock was lost at this integration.
  bool updateLocks(const Correlations& c, double dt);
  void trackSecondary(Correlation pilot, bool phaseLockLost);
  void searchSecondary(Correlation pilot);
  void forgetHistory();
  void fillLoopState(Record& r, double dt) const;
  void command(const Command& next);
  void setCodeRate(double chipsPerSecond);

  ChannelConfig config_;
  const SignalInfo& plan_;
  const TrackingSettings& settings_;
  double halfSpacing_ = 0.0;
  double carrierScale_ = 1.0;  // single-precision rate of the blocks over the true rate

  std::unique_ptr<simhost::Block> code_;
  std::unique_ptr<simhost::Block> carrier_;
  std::unique_ptr<simhost::Block> sumI_;
  std::unique_ptr<simhost::Block> sumQ_;

  // Signals between the blocks, owned here as a model's lines would be.
  float carrierHzIn_ = 0.0f;
  float codeCorrectionIn_ = 0.0f;
  float wipedI_ = 0.0f;
  float wipedQ_ = 0.0f;
  float replicas_[2 * kTaps] = {};  // [data E, P, L, N, pilot E, P, L, N]
  // Output buffers of the blocks, fixed once they are allocated.
  const float* cosine_ = nullptr;
  const float* negSine_ = nullptr;
  const float* tapsData_ = nullptr;
  const float* tapsPilot_ = nullptr;
  const float* epochFlag_ = nullptr;
  const double* codePhaseUnits_ = nullptr;
  const float* sumsI_ = nullptr;
  const float* sumsQ_ = nullptr;

  // Code NCO arithmetic: the block advances s(inc)/M chips a sample on its own; the rest of
  // the commanded rate goes in through its correction input, as a whole number of
  // accumulator units each sample, the remainder carried in 32.32 fixed point so that no
  // fraction of the rate is lost.
  double modulus_ = 0.0;           // M = 2^accBits
  double nominalStepUnits_ = 0.0;  // s(inc), measured from the block
  std::int64_t correctionFixed_ = 0;
  std::int64_t correctionResidue_ = 0;
  float unitChips_ = 0.0f;  // 1/M
  // Whole chips then a fraction, on the first two samples, to align the replica.
  int alignStage_ = 0;
  float alignWhole_ = 0.0f;
  float alignFraction_ = 0.0f;

  // Loops.
  CarrierLoopFilter carrierLoop_;
  CodeLoopFilter codeLoop_;
  CodeLoopFilter codePullIn_;  // the wider DLL of a pull-in
  PullIn pullIn_;
  Cn0Estimator cn0_;
  Cn0Estimator lockCn0_;  // the code lock's, on its shorter window
  PhaseLockDetector phaseDetector_;
  LockState phaseLock_;
  LockState codeLock_;
  bool hadCodeLock_ = false;
  LoopHold loopHold_;
  bool coasting_ = false;
  double dopplerHz_ = 0.0;   // commanded for the current integration
  double filteredDopplerHz_ = 0.0;  // the loop's filtered frequency behind that command
  double codeRateChipsPerS_ = 0.0;  // commanded for the current integration
  Correlation previousData_;
  Correlation previousPilot_;
  bool havePrevious_ = false;

  // Secondary code of the pilot: found by correlating the last period's prompts against
  // every rotation of the code, then wiped off period by period.
  std::vector<float> secondary_;
  std::vector<Correlation> pilotHistory_;  // ring of the last secondary_.size() + 1 pilot prompts
  std::vector<double> differentials_;     // the search's products of neighbouring prompts
  std::vector<float> secondaryTwice_;     // the code twice over, so that no rotation wraps
  std::size_t historyCount_ = 0;
  bool secondarySync_ = false;
  std::size_t secondaryIndex_ = 0;  // chip of the integration in progress
  double secondaryPolarity_ = 1.0;

  // Where the code replica is, in accumulator units into the primary period, after the
  // last sample's advance: from the alignment, then from the block's own phase at each
  // epoch and the whole units commanded since. It tells how far a frame may run, and when
  // a correction must wait for the epoch.
  std::int64_t periodUnits_ = 0;  // L·M
  std::int64_t stepUnits_ = 0;    // s(inc)
  std::int64_t positionUnits_ = 0;

  // The buffers of a frame: every block's inputs and outputs, one entry (of the port's
  // width) per sample.
  static constexpr int kFrameSamples = 1024;
  struct FrameBuffers {
    std::vector<float> carrierHz, cosine, negSine, wipedI, wipedQ;
    std::vector<float> correction, replica1, replica2, epoch, replicas, sumsI, sumsQ;
    std::vector<double> codePhase;
    float carrierHzValue = 0.0f;  // what carrierHz holds throughout, once filled
    bool carrierHzFilled = false;
  };
  FrameBuffers frame_;

  std::int64_t sampleIndex_ = 0;
  std::int64_t lastEpoch_ = -1;
  bool haveEpoch_ = false;
  float pendingI_ = 0.0f;
  bool havePending_ = false;
};

}  // namespace galtrack
