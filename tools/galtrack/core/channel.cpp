#include "channel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <limits>
#include <stdexcept>

#include "block_ports.hpp"
#include "carrier_wipe.hpp"
#include "code_corrections.hpp"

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
constexpr std::int64_t kFixedOneUnits = std::int64_t{1} << 32;

// The replica's position one sample on, back into [0, period).
std::int64_t advancedPosition(std::int64_t position, std::int64_t units, std::int64_t period) {
  position += units;
  if (position >= period) position -= period;
  if (position < 0) position += period;
  return position;
}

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
  const TrackingSettings& t = c.tracking;
  if (t.pllOrder != 2 && t.pllOrder != 3) {
    m << "PLL order " << t.pllOrder << " is not 2 or 3";
    return m.str();
  }
  std::string bad;
  forEachSetting(
      t, [&](const char* name, double v) { if (bad.empty() && !std::isfinite(v)) bad = name; }, [](const char*, int) {});
  if (!bad.empty()) return "the " + bad + " setting is not a finite number";
  const auto positive = [](double v) { return v > 0.0; };
  if (!positive(t.pllBandwidthHz) || !positive(t.dllBandwidthHz) || t.fllBandwidthHz < 0.0) {
    return "loop bandwidths must be positive numbers (the FLL's may be 0)";
  }
  const double periodSeconds = plan.codePeriodS();
  if (t.pllBandwidthHz * periodSeconds > 0.25 || t.fllBandwidthHz * periodSeconds > 0.25 ||
      t.dllBandwidthHz * t.codePullInFactor * periodSeconds > 0.25) {
    m << "loop bandwidths must stay below " << 0.25 / periodSeconds << " Hz for " << plan.name
      << " integrations of " << periodSeconds * 1e3 << " ms (the DLL's during its pull-in too)";
    return m.str();
  }
  if (!positive(t.cn0WindowSeconds) || !positive(t.codeLockWindowSeconds) || !positive(t.phaseLockWindowSeconds) ||
      !positive(t.codePullInFactor)) {
    return "the C/N0 and lock windows and the DLL pull-in factor must be positive";
  }
  if (t.phaseLockOff > t.phaseLockOn || t.codeLockOffDbHz > t.codeLockOnDbHz) {
    return "a lock's release threshold must not lie above its lock threshold";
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
    : config_(config), plan_(signalInfo(config.signal)), settings_(config_.tracking) {
  if (const std::string why = validate(config_); !why.empty()) throw std::invalid_argument(why);
  halfSpacing_ = config_.halfSpacingChips > 0.0 ? config_.halfSpacingChips : plan_.defaultHalfSpacingChips;
  build(cache);
  calibrateIncrement();

  const TrackingSettings& t = settings_;
  const double dt = plan_.codePeriodS();
  carrierLoop_ = CarrierLoopFilter::create(t.pllOrder, t.pllBandwidthHz, t.fllBandwidthHz, config_.initialDopplerHz);
  codeLoop_ = CodeLoopFilter::create(t.dllBandwidthHz);
  codePullIn_ = CodeLoopFilter::create(t.dllBandwidthHz * t.codePullInFactor);
  pullIn_.restart(t);
  cn0_ = Cn0Estimator::create(t.cn0WindowSeconds);
  lockCn0_ = Cn0Estimator::create(t.codeLockWindowSeconds);
  phaseDetector_ = PhaseLockDetector::create(t.phaseLockWindowSeconds, dt);
  phaseLock_ = LockState::create(t.phaseLockOn, t.phaseLockOff, periodsOf(t.phaseLockConfirmSeconds, dt),
                                 periodsOf(t.phaseLockReleaseSeconds, dt));
  codeLock_ = LockState::create(t.codeLockOnDbHz, t.codeLockOffDbHz, periodsOf(t.codeLockConfirmSeconds, dt),
                                periodsOf(t.codeLockReleaseSeconds, dt));

  secondary_ = galcodes::secondaryCode(plan_.pilot, config_.prn);
  pilotHistory_.assign(secondary_.size() + 1, Correlation{});
  differentials_.assign(secondary_.size() + 1, 0.0);
  for (int twice = 0; twice < 2; ++twice) secondaryTwice_.insert(secondaryTwice_.end(), secondary_.begin(), secondary_.end());

  // Align the replica with the signal: whole chips on the first sample, the fraction on
  // the second (each exact in single precision), one sample of nominal advance between.
  // A phase in the last chip is taken as chip -1: the fraction could otherwise carry the
  // block's chip count past the period's end, where it flags no epoch and then restarts
  // the code a chip late.
  const double length = plan_.codeLength;
  double phase = std::fmod(config_.initialCodePhaseChips, length);
  if (phase < 0.0) phase += length;
  if (phase >= length - 1.0) phase -= length;
  const double wholeChips = std::floor(phase);
  const double fractionUnits = std::floor((phase - wholeChips) * modulus_);
  alignWhole_ = static_cast<float>(wholeChips);
  alignFraction_ = static_cast<float>(fractionUnits / modulus_);
  alignStage_ = 2;
  // Where the two aligning samples leave the replica: their corrections and two advances.
  const std::int64_t aligned = std::llround(wholeChips * modulus_ + fractionUnits) + 2 * stepUnits_;
  positionUnits_ = (aligned % periodUnits_ + periodUnits_) % periodUnits_;

  command({config_.initialDopplerHz, plan_.chipsPerSecond * (1.0 + config_.initialDopplerHz / plan_.carrierHz),
           config_.initialDopplerHz});
}

Channel::~Channel() = default;

double Channel::samplesPerPeriod() const { return config_.sampleRateHz * plan_.codePeriodS(); }

void Channel::build(simhost::PluginCache& cache) {
  namespace cg = galileo::ports::chipgen;
  namespace rot = galileo::ports::phase_rotor;
  namespace acc = galileo::ports::accum_clear;
  const float fs = static_cast<float>(config_.sampleRateHz);
  // The blocks run at the single-precision rate; the carrier word is scaled so that the
  // frequency realised at the true rate is the one commanded.
  carrierScale_ = static_cast<double>(fs) / config_.sampleRateHz;

  const std::vector<float> dataCode = galcodes::primaryCode(plan_.data, config_.prn);
  const std::vector<float> pilotCode = galcodes::primaryCode(plan_.pilot, config_.prn);
  // Early leads the prompt: it reads the code `halfSpacing` chips ahead.
  const float noiseTap = static_cast<float>(plan_.codeLength / 2.0 + kNoiseTapFraction);
  const float taps[kTaps] = {static_cast<float>(halfSpacing_), 0.0f, static_cast<float>(-halfSpacing_), noiseTap};

  std::vector<simhost::Array> codeParams(cg::kNumParams);
  codeParams[cg::kAccBits] = single(kCodeAccBits);
  codeParams[cg::kSampleRate] = single(fs);
  codeParams[cg::kCodeTable1] = simhost::makeSingle(dataCode);
  codeParams[cg::kCodeTable2] = simhost::makeSingle(pilotCode);
  codeParams[cg::kTapOffsets] = simhost::makeSingle(std::span<const float>(taps, kTaps));
  codeParams[cg::kPeriodsPerEpoch] = single(kPeriodsPerEpoch);
  code_ = std::make_unique<simhost::Block>(cache.get(plan_.codePlugin), "code", std::move(codeParams));
  code_->start({{cg::kCorrection, &codeCorrectionIn_}});

  std::vector<simhost::Array> carrierParams(rot::kNumParams);
  carrierParams[rot::kAccBits] = single(kCarrierAccBits);
  carrierParams[rot::kSampleRate] = single(fs);
  carrier_ = std::make_unique<simhost::Block>(cache.get("phase_rotor"), "carrier", std::move(carrierParams));
  carrier_->start({{rot::kFrequency, &carrierHzIn_}});

  if (code_->samplePeriod(0) != carrier_->samplePeriod(0)) {
    throw simhost::Error("the code and carrier blocks declare different sample periods");
  }

  tapsData_ = code_->output<float>(cg::kReplica1);
  tapsPilot_ = code_->output<float>(cg::kReplica2);
  epochFlag_ = code_->output<float>(cg::kEpochFlag);
  codePhaseUnits_ = code_->output<double>(cg::kCodePhase);
  cosine_ = carrier_->output<float>(rot::kCosine);
  negSine_ = carrier_->output<float>(rot::kNegSine);

  auto makeSum = [&](const char* name, const float* sample) {
    auto b = std::make_unique<simhost::Block>(cache.get("accum_clear"), name, std::vector<simhost::Array>{});
    b->start({{acc::kSample, sample}, {acc::kReplica, replicas_, 2 * kTaps}, {acc::kStrobe, epochFlag_}});
    if (b->output(acc::kSums).width != 2 * kTaps) {
      throw simhost::Error(std::string(name) + ": output width did not follow");
    }
    return b;
  };
  sumI_ = makeSum("sumI", &wipedI_);
  sumQ_ = makeSum("sumQ", &wipedQ_);
  sumsI_ = sumI_->output<float>(acc::kSums);
  sumsQ_ = sumQ_->output<float>(acc::kSums);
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
  stepUnits_ = std::llround(nominalStepUnits_);
  periodUnits_ = static_cast<std::int64_t>(plan_.codeLength) * std::llround(modulus_);

  const auto n = static_cast<std::size_t>(kFrameSamples);
  for (std::vector<float>* v : {&frame_.carrierHz, &frame_.cosine, &frame_.negSine, &frame_.wipedI, &frame_.wipedQ,
                                &frame_.correction, &frame_.epoch}) {
    v->assign(n, 0.0f);
  }
  for (std::vector<float>* v : {&frame_.replica1, &frame_.replica2}) v->assign(n * kTaps, 0.0f);
  for (std::vector<float>* v : {&frame_.replicas, &frame_.sumsI, &frame_.sumsQ}) v->assign(n * 2 * kTaps, 0.0f);
  frame_.codePhase.assign(n, 0.0);
}

void Channel::setCodeRate(double chipsPerSecond) {
  codeRateChipsPerS_ = chipsPerSecond;
  const double units = chipsPerSecond / config_.sampleRateHz * modulus_ - nominalStepUnits_;
  correctionFixed_ = std::llround(units * kFixedOne);
}

void Channel::command(const Command& next) {
  dopplerHz_ = next.dopplerHz;
  filteredDopplerHz_ = next.filteredDopplerHz;
  carrierHzIn_ = static_cast<float>((config_.intermediateHz + dopplerHz_) * carrierScale_);
  setCodeRate(next.codeRateChipsPerS);
}

std::int64_t Channel::nextCorrectionUnits() { return takeWholeUnits(correctionResidue_, correctionFixed_); }

// The block's accumulator arithmetic is exact (see kCodeAccBits), so whole units add up.
void Channel::advancePosition(std::int64_t correctionUnits) {
  positionUnits_ = advancedPosition(positionUnits_, correctionUnits + stepUnits_, periodUnits_);
}

inline void Channel::stepSample(float xi, float xq) {
  carrier_->outputs();
  const float c = *cosine_;
  const float s = *negSine_;
  wipedI_ = xi * c - xq * s;
  wipedQ_ = xi * s + xq * c;

  if (alignStage_ == 0) {
    std::int64_t whole = nextCorrectionUnits();
    if (positionUnits_ + whole >= periodUnits_) {
      // A correction that alone would carry the replica out of the period's last chip: the
      // block would flag no epoch there and then restart the code a chip late. Its units
      // wait one sample, until the nominal advance has carried into the next period.
      correctionResidue_ += whole * kFixedOneUnits;
      whole = 0;
    }
    codeCorrectionIn_ = correctionChips(whole, unitChips_);
    advancePosition(whole);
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

int Channel::prepareFrame(std::size_t available) {
  if (!config_.frames || alignStage_ != 0) return 0;
  // A frame stops this many samples of advance short of the first sample that could flag
  // the epoch, and short of a correction that would carry back across the period's start;
  // the per-sample path takes those samples.
  constexpr std::int64_t kMarginSamples = 2;
  const CorrectionRate rate{correctionFixed_, stepUnits_, periodUnits_ - (kMarginSamples + 1) * stepUnits_,
                            unitChips_};
  CorrectionState state{correctionResidue_, positionUnits_};
  const int most = static_cast<int>(std::min<std::size_t>(available, kFrameSamples));
  const int n = planCorrectionsAhead(state, rate, frame_.correction.data(), most);
  correctionResidue_ = state.residue;
  positionUnits_ = state.positionUnits;
  return n;
}

void Channel::runFrame(const float* samples, int n) {
  FrameBuffers& f = frame_;
  // The carrier's input holds one frequency through an integration: written again only
  // when the loops change it.
  if (!f.carrierHzFilled || std::bit_cast<std::uint32_t>(f.carrierHzValue) != std::bit_cast<std::uint32_t>(carrierHzIn_)) {
    std::fill(f.carrierHz.begin(), f.carrierHz.end(), carrierHzIn_);
    f.carrierHzValue = carrierHzIn_;
    f.carrierHzFilled = true;
  }
  {
    const void* in[] = {f.carrierHz.data()};
    void* out[] = {f.cosine.data(), f.negSine.data()};
    carrier_->frame(n, in, out);
  }
  if (config_.complexSamples) {
    wipeComplex(samples, f.cosine.data(), f.negSine.data(), f.wipedI.data(), f.wipedQ.data(), n);
  } else {
    wipeReal(samples, f.cosine.data(), f.negSine.data(), f.wipedI.data(), f.wipedQ.data(), n);
  }
  {
    const void* in[] = {f.correction.data()};
    void* out[] = {f.replica1.data(), f.replica2.data(), f.epoch.data(), f.codePhase.data()};
    code_->frame(n, in, out);
  }
  if (anyPositive(f.epoch.data(), n)) {
    throw simhost::Error("the code block flagged an epoch inside a frame that was to end before it");
  }
  interleaveTapsOf<kTaps>(f.replica1.data(), f.replica2.data(), f.replicas.data(), n);
  {
    const void* in[] = {f.wipedI.data(), f.replicas.data(), f.epoch.data()};
    void* out[] = {f.sumsI.data()};
    sumI_->frame(n, in, out);
  }
  {
    const void* in[] = {f.wipedQ.data(), f.replicas.data(), f.epoch.data()};
    void* out[] = {f.sumsQ.data()};
    sumQ_->frame(n, in, out);
  }
}

void Channel::process(std::span<const float> samples, std::vector<Record>& out) {
  const std::size_t per = config_.complexSamples ? 2 : 1;
  const std::size_t n = samples.size();
  std::size_t k = 0;
  const auto hit = [&](float i, float q) {
    stepSample(i, q);
    if (*epochFlag_ > 0.0f) dump(out);
    ++sampleIndex_;
  };
  if (per == 2 && havePending_ && n > 0) {
    havePending_ = false;
    hit(pendingI_, samples[0]);
    k = 1;
  }
  while (k + per <= n) {
    const int frame = prepareFrame((n - k) / per);
    if (frame > 0) {
      runFrame(samples.data() + k, frame);
      sampleIndex_ += frame;
      k += static_cast<std::size_t>(frame) * per;
      continue;
    }
    hit(samples[k], per == 2 ? samples[k + 1] : 0.0f);
    k += per;
  }
  if (k < n) {
    pendingI_ = samples[k];
    havePending_ = true;
  }
}

void Channel::dump(std::vector<Record>& out) {
  const std::int64_t samples = closeIntegration();
  if (samples == 0) return;
  const double fs = config_.sampleRateHz;
  const double dt = static_cast<double>(samples) / fs;
  const int periods = static_cast<int>(std::lround(static_cast<double>(samples) / samplesPerPeriod()));
  const Correlations c = readCorrelators(periods);

  Record r;
  r.endSample = sampleIndex_;
  r.samples = static_cast<std::int32_t>(samples);
  r.time = static_cast<double>(sampleIndex_) / fs;
  r.midTime = (static_cast<double>(sampleIndex_) - 0.5 * static_cast<double>(samples - 1)) / fs;
  r.data = c.dataP;
  r.pilot = c.pilotP;
  r.dataEarly = c.dataE;
  r.dataLate = c.dataL;
  r.pilotEarly = c.pilotE;
  r.pilotLate = c.pilotL;
  r.earlyPower = power(c.dataE) + power(c.pilotE);
  r.latePower = power(c.dataL) + power(c.pilotL);
  r.codePhaseChips = (plan_.codeLength - 1.0) + *codePhaseUnits_ / modulus_;
  r.codeRateChipsPerS = codeRateChipsPerS_;
  r.dopplerHz = dopplerHz_;
  r.filteredDopplerHz = filteredDopplerHz_;

  // The corrections never carry the replica past a period's end on their own (see
  // stepSample), so the block flags every epoch and an integration spans one period. One
  // that spanned more would mix secondary chips: not fit for the loops, which would carry
  // on with the commands they gave.
  if (periods != 1) {
    forgetHistory();
    fillLoopState(r, plan_.codePeriodS());
    out.push_back(r);
    return;
  }

  const Discriminators d = discriminate(c, dt);
  const Command next = steerLoops(d, dt);
  const bool phaseLockLost = updateLocks(c, dt);
  previousData_ = c.dataP;
  previousPilot_ = c.pilotP;
  havePrevious_ = true;
  trackSecondary(c.pilotP, phaseLockLost);

  r.phaseError = d.phaseCycles;
  r.frequencyError = d.frequencyHz;
  r.codeError = d.codeChips;
  fillLoopState(r, dt);
  out.push_back(r);
  command(next);
}

std::int64_t Channel::closeIntegration() {
  // The block's phase on the epoch sample, after its correction: the advance carries it
  // into the next period.
  positionUnits_ = (periodUnits_ - std::llround(modulus_)) + std::llround(*codePhaseUnits_) + stepUnits_ - periodUnits_;
  const bool first = !haveEpoch_;
  const std::int64_t samples = sampleIndex_ - lastEpoch_;
  haveEpoch_ = true;
  lastEpoch_ = sampleIndex_;
  return first ? 0 : samples;
}

Channel::Correlations Channel::readCorrelators(int periods) {
  const double re = plan_.pilotRotationRe;
  const double im = plan_.pilotRotationIm;
  const auto data = [&](int tap) { return Correlation{sumsI_[tap], sumsQ_[tap]}; };
  const auto pilot = [&](int tap) { return rotate({sumsI_[kTaps + tap], sumsQ_[kTaps + tap]}, re, im); };
  Correlations c{data(kEarly), data(kPromptTap), data(kLate), data(kNoiseTap),
                 pilot(kEarly), pilot(kPromptTap), pilot(kLate),
                 {sumsI_[kTaps + kNoiseTap], sumsQ_[kTaps + kNoiseTap]}};
  if (secondarySync_) {
    const double chip = secondary_[secondaryIndex_] * secondaryPolarity_;
    c.pilotE = scale(c.pilotE, chip);
    c.pilotP = scale(c.pilotP, chip);
    c.pilotL = scale(c.pilotL, chip);
    secondaryIndex_ = (secondaryIndex_ + static_cast<std::size_t>(periods)) % secondary_.size();
  }
  return c;
}

Channel::Discriminators Channel::discriminate(const Correlations& c, double dt) const {
  Discriminators d;
  // Carrier: a pure PLL on the pilot once its secondary code is wiped off; until then a
  // Costas loop on both components, which no sign flip disturbs.
  if (secondarySync_) {
    d.phaseCycles = pllPhaseError(c.pilotP);
    if (havePrevious_) d.frequencyHz = fllFrequencyError(previousPilot_, c.pilotP, dt);
  } else {
    d.phaseCycles = 0.5 * (costasPhaseError(c.dataP) + costasPhaseError(c.pilotP));
    if (havePrevious_) {
      d.frequencyHz = 0.5 * (fllFrequencyErrorSignBlind(previousData_, c.dataP, dt) +
                             fllFrequencyErrorSignBlind(previousPilot_, c.pilotP, dt));
    }
  }
  // Code: early-minus-late on the envelope of both components.
  const double early = std::sqrt(power(c.dataE) + power(c.pilotE));
  const double late = std::sqrt(power(c.dataL) + power(c.pilotL));
  d.codeChips = earlyMinusLate(early, late) * dllChipsPerUnit(plan_.correlationSlope, halfSpacing_);
  return d;
}

Channel::Command Channel::steerLoops(const Discriminators& d, double dt) {
  // A signal that was there and is gone: the loops coast rather than wander on noise, and
  // pull in afresh when the code lock returns.
  if (hadCodeLock_ && !codeLock_.locked) return coast(dt);
  if (coasting_) {
    coasting_ = false;
    pullIn_.restart(settings_);
  }
  // At low C/N0 a wide FLL adds more frequency noise than the PLL can pull in from, so it
  // assists only while the channel pulls in. The DLL, too, runs wider then: an acquisition
  // leaves up to half a sample of code error, which the nominal bandwidth would take a
  // second to remove.
  double fllShare = 0.0;
  // Far from the signal's frequency, where the FLL's mean error stands clear of its noise,
  // the FLL pulls in at its full width, however narrow its jitter would keep it near.
  const double clearErrorHz = pullIn_.clearFrequencyErrorHz(dt, settings_);
  const PullIn::Stage stage = pullIn_.stage(phaseLock_.locked);
  switch (stage) {
    case PullIn::Stage::FllAssist: fllShare = 1.0; break;
    case PullIn::Stage::Settling: fllShare = clearErrorHz > settings_.fllJitterHz ? 1.0 : settings_.settleFllShare; break;
    case PullIn::Stage::Tracking: fllShare = 0.0; break;
  }
  if (settings_.fllBandwidthHz > 0.0) {
    const double jitterHz = std::max(settings_.fllJitterHz, settings_.fllJitterShareOfError * clearErrorHz);
    const double allowedHz = fllBandwidthForJitter(jitterHz, lockCn0_.cn0DbHz(dt), dt);
    fllShare *= std::min(1.0, allowedHz / settings_.fllBandwidthHz);
  }
  const CodeLoopFilter& dll = pullIn_.wideDll() ? codePullIn_ : codeLoop_;
  // Held until the phase locks, the rate integrator would leave a ramp's lag to the
  // second-order loop, whose phase error (rate/ω0², an eighth of a cycle at 100 Hz/s) keeps
  // the lock detector from ever firing: the FLL's small mean error lets it in before.
  const bool rateHeld = pullIn_.rateHeld(stage, settings_);
  pullIn_.advance(d.frequencyHz, dt, settings_);

  Command next;
  next.dopplerHz = carrierLoop_.step(d.phaseCycles, fllShare * d.frequencyHz, dt, rateHeld);
  next.filteredDopplerHz = carrierLoop_.filteredHz();
  // Carrier-aided: the code rate the commanded Doppler implies, plus the DLL's correction.
  next.codeRateChipsPerS = plan_.chipsPerSecond * (1.0 + next.dopplerHz / plan_.carrierHz) + dll.step(d.codeChips);
  return next;
}

Channel::Command Channel::coast(double dt) {
  double takeBackChips = 0.0;
  if (!coasting_ && loopHold_.holds) {
    carrierLoop_.resume(loopHold_.held.frequencyHz, loopHold_.held.rateHzPerS);
    takeBackChips = loopHold_.codeDriftChips(plan_.chipsPerSecond, plan_.carrierHz);
  }
  coasting_ = true;
  const double hz = carrierLoop_.coast();
  return {hz, plan_.chipsPerSecond * (1.0 + hz / plan_.carrierHz) - takeBackChips / dt, hz};
}

bool Channel::updateLocks(const Correlations& c, double dt) {
  cn0_.update(c.dataP, c.pilotP, c.dataN, c.pilotN, dt);
  lockCn0_.update(c.dataP, c.pilotP, c.dataN, c.pilotN, dt);
  const bool codeLocked = codeLock_.update(lockCn0_.cn0DbHz(dt));
  hadCodeLock_ = hadCodeLock_ || codeLocked;
  phaseDetector_.update(c.dataP, c.pilotP);
  const bool wasLocked = phaseLock_.locked;
  const bool phaseLocked = phaseLock_.update(codeLocked ? phaseDetector_.metric(cn0_.noise()) : 0.0);
  loopHold_.advance(codeRateChipsPerS_, dt);
  if (codeLocked && phaseLocked) loopHold_.offer(carrierLoop_, lockCn0_.cn0DbHz(dt), cn0_.cn0DbHz(dt));
  const bool lost = wasLocked && !phaseLocked;
  if (lost) pullIn_.restart(settings_);
  return lost;
}

void Channel::trackSecondary(Correlation pilot, bool phaseLockLost) {
  // Searched while the code is locked and the channel not in sync; the sync goes with a
  // loss of either lock.
  if (!codeLock_.locked || phaseLockLost) {
    secondarySync_ = false;
    historyCount_ = 0;
  } else if (!secondarySync_ && !secondary_.empty()) {
    searchSecondary(pilot);
  }
}

void Channel::forgetHistory() {
  havePrevious_ = false;
  historyCount_ = 0;
}

void Channel::fillLoopState(Record& r, double dt) const {
  r.cn0DbHz = cn0_.cn0DbHz(dt);
  r.noisePower = cn0_.noise();
  r.phaseLockMetric = phaseDetector_.metric(cn0_.noise());
  r.phaseLock = phaseLock_.locked;
  r.codeLock = codeLock_.locked;
  r.secondarySync = secondarySync_;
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

  // Each product of neighbours once, for the magnitude and for every rotation.
  double* const dp = differentials_.data();
  double magnitude = 0.0;
  for (std::size_t k = 1; k < w; ++k) {
    const Correlation a = at(k - 1), b = at(k);
    dp[k] = b.i * a.i + b.q * a.q;
    magnitude += std::abs(dp[k]);
  }
  // The runner-up is the largest magnitude of any other rotation; the scale of the sums
  // (which follows the scale of the samples) must not enter.
  double best = -std::numeric_limits<double>::infinity();
  double second = 0.0;
  std::size_t bestShift = 0;
  for (std::size_t shift = 0; shift < ns; ++shift) {
    // Entry k of the window is chip (shift + k) mod ns, which the code written twice holds
    // at shift + k.
    const float* const chip = secondaryTwice_.data() + shift;
    double d = 0.0;
    for (std::size_t k = 1; k < w; ++k) d += dp[k] * chip[k] * chip[k - 1];
    if (d > best) {
      if (shift > 0) second = std::max(second, std::abs(best));
      best = d;
      bestShift = shift;
    } else {
      second = std::max(second, std::abs(d));
    }
  }
  if (!(best >= settings_.syncShare * magnitude && best >= settings_.syncMargin * second)) return;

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
