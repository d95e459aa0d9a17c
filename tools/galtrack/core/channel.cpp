#include "channel.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace galtrack {

namespace {

// Code NCO word length. With M = 2^23 every accumulator value, every sum of a value and a
// correction below 2M, and every correction n/M of fewer than 2^23 units is exact in single
// precision, so the replica moves by exactly the units commanded in either build.
constexpr float kCodeAccBits = 23.0f;
// Carrier NCO word length: a frequency resolution of fs/2^32 (about 1 mHz at 4 MHz).
constexpr float kCarrierAccBits = 32.0f;
constexpr float kPeriodsPerEpoch = 1.0f;

// The noise tap sits half a code plus this fraction of a chip off the prompt, where the
// code's own correlation is down at the level of its random sidelobes.
constexpr double kNoiseTapFraction = 0.25;
constexpr double kFixedOne = 4294967296.0;  // 2^32: one accumulator unit in 32.32 fixed point

// Loop-detector settings.
constexpr double kCn0WindowSeconds = 0.5;
constexpr double kPhaseLockWindowSeconds = 0.1;
constexpr double kPhaseLockOn = 0.6;   // cos 2Δφ: a phase jitter below about 27°
constexpr double kPhaseLockOff = 0.3;
constexpr double kPhaseLockConfirmSeconds = 0.04;
constexpr double kPhaseLockReleaseSeconds = 0.2;
constexpr double kCodeLockOnDbHz = 24.0;
constexpr double kCodeLockOffDbHz = 21.0;
constexpr double kCodeLockConfirmSeconds = 0.02;
constexpr double kCodeLockReleaseSeconds = 0.2;
// FLL assist after the start and after each loss of phase lock: four time constants of the
// FLL at its default bandwidth, then a quarter of its bandwidth until the phase locks.
constexpr double kPullInSeconds = 0.1;
constexpr double kSettleFllShare = 0.25;
// The DLL runs at this multiple of its bandwidth for the first part of a pull-in.
constexpr double kCodePullInFactor = 4.0;
constexpr double kCodePullInSeconds = 0.2;
// Secondary-code search: the best rotation must explain this share of the summed prompt
// magnitudes and beat every other rotation by this factor.
constexpr double kSyncShare = 0.6;
constexpr double kSyncMargin = 2.0;

int periodsOf(double seconds, double period) {
  return std::max(1, static_cast<int>(std::lround(seconds / period)));
}

Correlation rotate(Correlation p, double re, double im) { return {p.i * re - p.q * im, p.i * im + p.q * re}; }
Correlation scale(Correlation p, double k) { return {p.i * k, p.q * k}; }

simhost::Array single(float v) { return simhost::makeSingle(v); }

}  // namespace

std::string validate(const ChannelConfig& c) {
  const SignalInfo& plan = signalInfo(c.signal);
  std::ostringstream m;
  m << std::setprecision(10);
  if (c.prn < 1 || c.prn > galcodes::kMaxPrn) {
    m << "PRN " << c.prn << " is out of range (1 to " << galcodes::kMaxPrn << ")";
    return m.str();
  }
  if (!std::isfinite(c.sampleRateHz) || c.sampleRateHz <= 0.0) {
    m << "sampling rate " << c.sampleRateHz << " Hz is not a positive number";
    return m.str();
  }
  const double need = plan.minComplexSampleRateHz * (c.complexSamples ? 1.0 : 2.0);
  if (c.sampleRateHz < need) {
    m << "sampling rate " << c.sampleRateHz << " Hz is below the " << need << " Hz that "
      << (c.complexSamples ? "complex" : "real") << " " << plan.name << " samples need";
    return m.str();
  }
  if (!std::isfinite(c.intermediateHz) || std::abs(c.intermediateHz) >= c.sampleRateHz / 2.0 ||
      (!c.complexSamples && c.intermediateHz <= 0.0)) {
    m << "intermediate frequency " << c.intermediateHz << " Hz must lie "
      << (c.complexSamples ? "within ±fs/2" : "between 0 and fs/2") << " (fs = " << c.sampleRateHz << " Hz)";
    return m.str();
  }
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(c.pllBandwidthHz) || !positive(c.dllBandwidthHz) || !std::isfinite(c.fllBandwidthHz) ||
      c.fllBandwidthHz < 0.0) {
    return "loop bandwidths must be positive numbers (the FLL's may be 0)";
  }
  const double periodSeconds = plan.codePeriodS();
  if (c.pllBandwidthHz * periodSeconds > 0.25 || c.fllBandwidthHz * periodSeconds > 0.25 ||
      c.dllBandwidthHz * periodSeconds > 0.25) {
    m << "loop bandwidths must stay below " << 0.25 / periodSeconds << " Hz for " << plan.name
      << " integrations of " << periodSeconds * 1e3 << " ms";
    return m.str();
  }
  const double maxHalf = plan.maxHalfSpacingChips;
  if (!std::isfinite(c.halfSpacingChips) || c.halfSpacingChips < 0.0 || c.halfSpacingChips > maxHalf) {
    m << "early-late spacing " << 2.0 * c.halfSpacingChips << " chips is out of range (0 to "
      << 2.0 * maxHalf << " for " << plan.name << ")";
    return m.str();
  }
  if (!std::isfinite(c.initialDopplerHz) || !std::isfinite(c.initialCodePhaseChips)) {
    return "the initial Doppler and code phase must be finite";
  }
  return {};
}

Channel::Channel(const ChannelConfig& config, simhost::PluginCache& cache)
    : config_(config), plan_(signalInfo(config.signal)) {
  if (const std::string why = validate(config_); !why.empty()) throw std::invalid_argument(why);
  halfSpacing_ = config_.halfSpacingChips > 0.0 ? config_.halfSpacingChips : plan_.defaultHalfSpacingChips;
  build(cache);
  calibrateIncrement();

  const double dt = plan_.codePeriodS();
  carrierLoop_ = CarrierLoopFilter::create(config_.pllBandwidthHz, config_.fllBandwidthHz, config_.initialDopplerHz);
  codeLoop_ = CodeLoopFilter::create(config_.dllBandwidthHz);
  codePullIn_ = CodeLoopFilter::create(config_.dllBandwidthHz * kCodePullInFactor);
  codePullInLeft_ = kCodePullInSeconds;
  cn0_ = Cn0Estimator::create(kCn0WindowSeconds);
  phaseDetector_ = PhaseLockDetector::create(kPhaseLockWindowSeconds, dt);
  phaseLock_ = LockState::create(kPhaseLockOn, kPhaseLockOff, periodsOf(kPhaseLockConfirmSeconds, dt),
                                 periodsOf(kPhaseLockReleaseSeconds, dt));
  codeLock_ = LockState::create(kCodeLockOnDbHz, kCodeLockOffDbHz, periodsOf(kCodeLockConfirmSeconds, dt),
                                periodsOf(kCodeLockReleaseSeconds, dt));

  secondary_ = galcodes::secondaryCode(plan_.pilot, config_.prn);
  pilotHistory_.assign(secondary_.size() + 1, Correlation{});

  // Align the replica with the signal: whole chips on the first sample, the fraction on
  // the second (each exact in single precision), one sample of nominal advance between.
  double phase = std::fmod(config_.initialCodePhaseChips, static_cast<double>(plan_.codeLength));
  if (phase < 0.0) phase += plan_.codeLength;
  alignWhole_ = static_cast<float>(std::floor(phase));
  alignFraction_ = static_cast<float>(std::floor((phase - std::floor(phase)) * modulus_) / modulus_);
  alignStage_ = 2;

  dopplerHz_ = config_.initialDopplerHz;
  pullInLeft_ = kPullInSeconds;
  carrierHzIn_ = static_cast<float>((config_.intermediateHz + dopplerHz_) * carrierScale_);
  setCodeRate(plan_.chipsPerSecond * (1.0 + dopplerHz_ / plan_.carrierHz));
}

Channel::~Channel() = default;

double Channel::samplesPerPeriod() const { return config_.sampleRateHz * plan_.codePeriodS(); }

void Channel::build(simhost::PluginCache& cache) {
  const float fs = static_cast<float>(config_.sampleRateHz);
  // The blocks run at the single-precision rate; the carrier word is scaled so that the
  // frequency realised at the true rate is the one commanded.
  carrierScale_ = static_cast<double>(fs) / config_.sampleRateHz;

  const std::vector<float> dataCode = galcodes::primaryCode(plan_.data, config_.prn);
  const std::vector<float> pilotCode = galcodes::primaryCode(plan_.pilot, config_.prn);
  // Early leads the prompt: it reads the code `halfSpacing` chips ahead.
  const float noiseTap = static_cast<float>(plan_.codeLength / 2.0 + kNoiseTapFraction);
  const float taps[kTaps] = {static_cast<float>(halfSpacing_), 0.0f, static_cast<float>(-halfSpacing_), noiseTap};

  std::vector<simhost::Array> codeParams;
  codeParams.push_back(single(kCodeAccBits));
  codeParams.push_back(single(fs));
  codeParams.push_back(simhost::makeSingle(dataCode));
  codeParams.push_back(simhost::makeSingle(pilotCode));
  codeParams.push_back(simhost::makeSingle(std::span<const float>(taps, kTaps)));
  codeParams.push_back(single(kPeriodsPerEpoch));
  code_ = std::make_unique<simhost::Block>(cache.get(plan_.codePlugin), "code", std::move(codeParams));
  code_->initializeSizes();
  code_->initializeSampleTimes();
  code_->allocate();
  code_->connectInput(0, &codeCorrectionIn_);
  code_->checkConnected();
  code_->initializeConditions();

  std::vector<simhost::Array> carrierParams;
  carrierParams.push_back(single(kCarrierAccBits));
  carrierParams.push_back(single(fs));
  carrier_ = std::make_unique<simhost::Block>(cache.get("phase_rotor"), "carrier", std::move(carrierParams));
  carrier_->initializeSizes();
  carrier_->initializeSampleTimes();
  carrier_->allocate();
  carrier_->connectInput(0, &carrierHzIn_);
  carrier_->checkConnected();
  carrier_->initializeConditions();

  if (code_->samplePeriod(0) != carrier_->samplePeriod(0)) {
    throw simhost::Error("the code and carrier blocks declare different sample periods");
  }

  tapsData_ = code_->output<float>(0);
  tapsPilot_ = code_->output<float>(1);
  epochFlag_ = code_->output<float>(2);
  codePhaseUnits_ = code_->output<double>(3);
  cosine_ = carrier_->output<float>(0);
  negSine_ = carrier_->output<float>(1);

  auto makeSum = [&](const char* name, const float* sample) {
    auto b = std::make_unique<simhost::Block>(cache.get("accum_clear"), name, std::vector<simhost::Array>{});
    b->initializeSizes();
    if (b->has(SS_HAS_SET_INPUT_PORT_FRAME_DATA)) {
      for (int port = 0; port < 3; ++port) b->setInputPortFrameData(port, FRAME_NO);
    }
    b->setInputPortWidth(1, 2 * kTaps);
    if (b->has(SS_HAS_SET_WORK_WIDTHS)) b->setWorkWidths();
    b->initializeSampleTimes();
    b->allocate();
    b->connectInput(0, sample);
    b->connectInput(1, replicas_);
    b->connectInput(2, epochFlag_);
    b->checkConnected();
    b->initializeConditions();
    if (b->output(0).width != 2 * kTaps) throw simhost::Error(std::string(name) + ": output width did not follow");
    return b;
  };
  sumI_ = makeSum("sumI", &wipedI_);
  sumQ_ = makeSum("sumQ", &wipedQ_);
  sumsI_ = sumI_->output<float>(0);
  sumsQ_ = sumQ_->output<float>(0);
}

void Channel::calibrateIncrement() {
  // The block's own nominal step, read off its code phase after one advance, so that the
  // correction matches the increment of whichever build is loaded.
  modulus_ = std::ldexp(1.0, static_cast<int>(kCodeAccBits));
  unitChips_ = static_cast<float>(1.0 / modulus_);
  codeCorrectionIn_ = 0.0f;
  code_->outputs();
  code_->update();
  code_->outputs();
  nominalStepUnits_ = *codePhaseUnits_;
  code_->initializeConditions();
  if (!(nominalStepUnits_ > 0.0)) throw simhost::Error("the code block does not advance at this sampling rate");
}

void Channel::setCodeRate(double chipsPerSecond) {
  codeRateChipsPerS_ = chipsPerSecond;
  const double units = chipsPerSecond / config_.sampleRateHz * modulus_ - nominalStepUnits_;
  correctionFixed_ = std::llround(units * kFixedOne);
}

inline void Channel::stepSample(float xi, float xq) {
  carrier_->outputs();
  const float c = *cosine_;
  const float s = *negSine_;
  wipedI_ = xi * c - xq * s;
  wipedQ_ = xi * s + xq * c;

  if (alignStage_ == 0) {
    correctionResidue_ += correctionFixed_;
    const std::int64_t whole = correctionResidue_ >> 32;  // floor
    correctionResidue_ -= whole * static_cast<std::int64_t>(kFixedOne);
    codeCorrectionIn_ = static_cast<float>(whole) * unitChips_;
  } else {
    codeCorrectionIn_ = alignStage_ == 2 ? alignWhole_ : alignFraction_;
    --alignStage_;
  }
  code_->outputs();
  for (int k = 0; k < kTaps; ++k) {
    replicas_[k] = tapsData_[k];
    replicas_[kTaps + k] = tapsPilot_[k];
  }
  sumI_->outputs();
  sumQ_->outputs();
  code_->update();
}

void Channel::process(std::span<const float> samples, std::vector<Record>& out) {
  std::size_t k = 0;
  const std::size_t n = samples.size();
  if (config_.complexSamples) {
    if (havePending_ && n > 0) {
      havePending_ = false;
      stepSample(pendingI_, samples[0]);
      if (*epochFlag_ > 0.0f) dump(out);
      ++sampleIndex_;
      k = 1;
    }
    for (; k + 1 < n; k += 2) {
      stepSample(samples[k], samples[k + 1]);
      if (*epochFlag_ > 0.0f) dump(out);
      ++sampleIndex_;
    }
    if (k < n) {
      pendingI_ = samples[k];
      havePending_ = true;
    }
  } else {
    for (; k < n; ++k) {
      stepSample(samples[k], 0.0f);
      if (*epochFlag_ > 0.0f) dump(out);
      ++sampleIndex_;
    }
  }
}

void Channel::dump(std::vector<Record>& out) {
  const std::int64_t end = sampleIndex_;
  const bool first = !haveEpoch_;
  const std::int64_t samples = first ? end + 1 : end - lastEpoch_;
  haveEpoch_ = true;
  lastEpoch_ = end;
  const double L = plan_.codeLength;
  const double codePhase = (L - 1.0) + *codePhaseUnits_ / modulus_;
  // The replica started mid-period: the first integration is a fragment.
  if (first) return;

  const double fs = config_.sampleRateHz;
  const double dt = static_cast<double>(samples) / fs;
  const int periods = static_cast<int>(std::lround(static_cast<double>(samples) / samplesPerPeriod()));
  // An epoch the code block could not flag (a correction that carried out of the last chip)
  // leaves an integration over two periods, of mixed secondary chips: not fit for the loops.
  const bool regular = periods == 1;

  const double re = plan_.pilotRotationRe;
  const double im = plan_.pilotRotationIm;
  const Correlation dataE{sumsI_[kEarly], sumsQ_[kEarly]};
  const Correlation dataP{sumsI_[kPromptTap], sumsQ_[kPromptTap]};
  const Correlation dataL{sumsI_[kLate], sumsQ_[kLate]};
  Correlation pilotE = rotate({sumsI_[kTaps + kEarly], sumsQ_[kTaps + kEarly]}, re, im);
  Correlation pilotP = rotate({sumsI_[kTaps + kPromptTap], sumsQ_[kTaps + kPromptTap]}, re, im);
  Correlation pilotL = rotate({sumsI_[kTaps + kLate], sumsQ_[kTaps + kLate]}, re, im);
  const Correlation dataN{sumsI_[kNoiseTap], sumsQ_[kNoiseTap]};
  const Correlation pilotN{sumsI_[kTaps + kNoiseTap], sumsQ_[kTaps + kNoiseTap]};

  const std::size_t ns = secondary_.size();
  if (secondarySync_) {
    const double chip = secondary_[secondaryIndex_] * secondaryPolarity_;
    pilotE = scale(pilotE, chip);
    pilotP = scale(pilotP, chip);
    pilotL = scale(pilotL, chip);
    secondaryIndex_ = (secondaryIndex_ + static_cast<std::size_t>(periods)) % ns;
  }

  Record r;
  r.endSample = end;
  r.samples = static_cast<std::int32_t>(samples);
  r.time = static_cast<double>(end) / fs;
  r.data = dataP;
  r.pilot = pilotP;
  r.earlyPower = power(dataE) + power(pilotE);
  r.latePower = power(dataL) + power(pilotL);
  r.codePhaseChips = codePhase;
  r.codeRateChipsPerS = codeRateChipsPerS_;

  if (!regular) {
    havePrevious_ = false;
    historyCount_ = 0;
    r.cn0DbHz = cn0_.cn0DbHz(plan_.codePeriodS());
    r.dopplerHz = carrierLoop_.frequencyHz;
    r.noisePower = cn0_.noise();
    r.phaseLockMetric = phaseDetector_.metric(cn0_.noise());
    r.phaseLock = phaseLock_.locked;
    r.codeLock = codeLock_.locked;
    r.secondarySync = secondarySync_;
    out.push_back(r);
    return;
  }

  // Carrier: a pure PLL on the pilot once its secondary code is wiped off; until then a
  // Costas loop on both components, which no sign flip disturbs.
  double phaseError = 0.0;
  double frequencyError = 0.0;
  if (secondarySync_) {
    phaseError = pllPhaseError(pilotP);
    if (havePrevious_) frequencyError = fllFrequencyError(previousPilot_, pilotP, dt);
  } else {
    phaseError = 0.5 * (costasPhaseError(dataP) + costasPhaseError(pilotP));
    if (havePrevious_) {
      frequencyError = 0.5 * (fllFrequencyErrorSignBlind(previousData_, dataP, dt) +
                              fllFrequencyErrorSignBlind(previousPilot_, pilotP, dt));
    }
  }
  // The FLL pulls the loop in at its full bandwidth for a while after the start and after
  // a loss of lock, then at a fraction of it until the phase locks, then not at all: at
  // low C/N0 a wide FLL adds more frequency noise than the PLL can pull in from.
  const double fllShare = pullInLeft_ > 0.0 ? 1.0 : (phaseLock_.locked ? 0.0 : kSettleFllShare);
  pullInLeft_ -= dt;
  const double nextDoppler = carrierLoop_.step(phaseError, fllShare * frequencyError, dt);

  // Code: early-minus-late on the envelope of both components, carrier-aided.
  const double early = std::sqrt(r.earlyPower);
  const double late = std::sqrt(r.latePower);
  const double codeError = earlyMinusLate(early, late) * dllChipsPerUnit(plan_.correlationSlope, halfSpacing_);
  // The DLL, too, runs wider while the channel pulls in: an acquisition leaves up to half
  // a sample of code error, which the nominal bandwidth would take a second to remove.
  const CodeLoopFilter& dll = codePullInLeft_ > 0.0 ? codePullIn_ : codeLoop_;
  codePullInLeft_ -= dt;
  const double nextRate =
      plan_.chipsPerSecond * (1.0 + carrierLoop_.frequencyHz / plan_.carrierHz) + dll.step(codeError);

  // C/N0 and lock.
  cn0_.update(dataP, pilotP, dataN, pilotN, dt);
  const double cn0 = cn0_.cn0DbHz(dt);
  const bool codeLocked = codeLock_.update(cn0);
  phaseDetector_.update(dataP, pilotP);
  const double metric = phaseDetector_.metric(cn0_.noise());
  const bool wasLocked = phaseLock_.locked;
  const bool phaseLocked = phaseLock_.update(codeLocked ? metric : 0.0);

  previousData_ = dataP;
  previousPilot_ = pilotP;
  havePrevious_ = true;

  if (wasLocked && !phaseLocked) {
    pullInLeft_ = kPullInSeconds;
    codePullInLeft_ = kCodePullInSeconds;
  }

  // Secondary code: searched while the code is locked and the channel not in sync; the
  // sync goes with a loss of either lock.
  if (!codeLocked || (wasLocked && !phaseLocked)) {
    secondarySync_ = false;
    historyCount_ = 0;
  } else if (!secondarySync_ && ns > 0) {
    searchSecondary(pilotP);
  }

  r.phaseError = phaseError;
  r.frequencyError = frequencyError;
  r.codeError = codeError;
  r.cn0DbHz = cn0;
  r.dopplerHz = carrierLoop_.frequencyHz;
  r.noisePower = cn0_.noise();
  r.phaseLockMetric = metric;
  r.phaseLock = phaseLocked;
  r.codeLock = codeLocked;
  r.secondarySync = secondarySync_;
  out.push_back(r);

  dopplerHz_ = nextDoppler;
  carrierHzIn_ = static_cast<float>((config_.intermediateHz + dopplerHz_) * carrierScale_);
  setCodeRate(nextRate);
}

void Channel::searchSecondary(Correlation pilot) {
  // Differential detection: the product of each pilot prompt with the conjugate of the one
  // before carries the product of their secondary chips, whatever the carrier phase, so the
  // code can be found before the phase locks (only the frequency must hold over one period).
  const std::size_t ns = secondary_.size();
  const std::size_t w = ns + 1;
  pilotHistory_[historyCount_ % w] = pilot;
  ++historyCount_;
  if (historyCount_ < w) return;
  const std::size_t oldest = historyCount_ % w;
  const auto at = [&](std::size_t k) { return pilotHistory_[(oldest + k) % w]; };

  double magnitude = 0.0;
  for (std::size_t k = 1; k < w; ++k) {
    const Correlation a = at(k - 1), b = at(k);
    magnitude += std::abs(b.i * a.i + b.q * a.q);
  }
  double best = -1.0, second = 0.0;
  std::size_t bestShift = 0;
  for (std::size_t shift = 0; shift < ns; ++shift) {
    // Entry k of the window is chip (shift + k) mod ns.
    double d = 0.0;
    for (std::size_t k = 1; k < w; ++k) {
      const Correlation a = at(k - 1), b = at(k);
      d += (b.i * a.i + b.q * a.q) * secondary_[(shift + k) % ns] * secondary_[(shift + k - 1) % ns];
    }
    if (d > best) {
      second = std::max(second, std::abs(best));
      best = d;
      bestShift = shift;
    } else {
      second = std::max(second, std::abs(d));
    }
  }
  if (!(best >= kSyncShare * magnitude && best >= kSyncMargin * second)) return;

  // The sign of the pilot against the found code sets the polarity, so that a locked
  // Costas loop carries on without a half-cycle jump when the pure PLL takes over.
  double coherent = 0.0;
  for (std::size_t k = 0; k < w; ++k) coherent += at(k).i * secondary_[(bestShift + k) % ns];
  secondarySync_ = true;
  secondaryPolarity_ = coherent >= 0.0 ? 1.0 : -1.0;
  // The newest entry (k = ns) was chip bestShift; the next integration is the one after.
  previousPilot_ = scale(pilot, secondary_[bestShift] * secondaryPolarity_);
  secondaryIndex_ = (bestShift + 1) % ns;
}

}  // namespace galtrack
