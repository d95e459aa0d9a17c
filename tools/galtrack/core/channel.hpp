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

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "loops.hpp"
#include "signal/band.hpp"
#include "simhost.hpp"

namespace galtrack {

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
  double pllBandwidthHz = 15.0;
  double fllBandwidthHz = 10.0;
  double dllBandwidthHz = 1.0;
  double halfSpacingChips = 0.0;  // early/late offset from the prompt; 0 = the signal's default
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
  double earlyPower = 0.0;     // |E|² of both components
  double latePower = 0.0;      // |L|² of both components
  double dopplerHz = 0.0;      // carrier Doppler estimate of the loop after the integration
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

  void build(simhost::PluginCache& cache);
  void calibrateIncrement();
  void stepSample(float i, float q);
  void dump(std::vector<Record>& out);
  void setCodeRate(double chipsPerSecond);
  void searchSecondary(Correlation pilot);

  ChannelConfig config_;
  const SignalInfo& plan_;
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
  CodeLoopFilter codePullIn_;      // the wider DLL of a pull-in
  double codePullInLeft_ = 0.0;    // seconds of it still to run
  Cn0Estimator cn0_;
  PhaseLockDetector phaseDetector_;
  LockState phaseLock_;
  LockState codeLock_;
  double dopplerHz_ = 0.0;      // commanded for the current integration
  double pullInLeft_ = 0.0;     // seconds of FLL assist still to run
  double codeRateChipsPerS_ = 0.0;  // commanded for the current integration
  Correlation previousData_;
  Correlation previousPilot_;
  bool havePrevious_ = false;

  // Secondary code of the pilot: found by correlating the last period's prompts against
  // every rotation of the code, then wiped off period by period.
  std::vector<float> secondary_;
  std::vector<Correlation> pilotHistory_;  // ring of the last secondary_.size() + 1 pilot prompts
  std::size_t historyCount_ = 0;
  bool secondarySync_ = false;
  std::size_t secondaryIndex_ = 0;  // chip of the integration in progress
  double secondaryPolarity_ = 1.0;

  std::int64_t sampleIndex_ = 0;
  std::int64_t lastEpoch_ = -1;
  bool haveEpoch_ = false;
  float pendingI_ = 0.0f;
  bool havePending_ = false;
};

}  // namespace galtrack
