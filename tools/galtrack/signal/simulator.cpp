#include "simulator.hpp"
#include "common/cores.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

namespace galtrack {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int positiveMod(std::int64_t a, int m) {
  const std::int64_t r = a % m;
  return static_cast<int>(r < 0 ? r + m : r);
}

// The carrier and code are re-anchored to their closed forms every block so that
// recurrence errors cannot build up over long runs.
constexpr std::size_t kBlock = 4096;
// Samples whose noise is drawn, and whose satellites are rendered side by side, at a time.
constexpr std::size_t kSpan = 8 * kBlock;

void requireRange(const char* what, double value, ValueRange range) {
  if (range.holds(value)) return;
  std::ostringstream m;
  m << what << " " << value << " is outside [" << range.lo << ", " << range.hi << "]";
  throw std::invalid_argument(m.str());
}

void requireSatellite(const SatelliteSpec& sat) {
  if (sat.prn < 1 || sat.prn > galcodes::kMaxPrn) {
    throw std::invalid_argument("PRN " + std::to_string(sat.prn) + " outside 1.." +
                                std::to_string(galcodes::kMaxPrn));
  }
  requireRange("C/N0 (dB-Hz)", sat.cn0DbHz, kSimCn0DbHz);
  requireRange("Doppler (Hz)", sat.dopplerHz, kSimDopplerHz);
  requireRange("Doppler rate (Hz/s)", sat.dopplerRateHzPerS, kSimDopplerRateHzPerS);
  requireRange("code delay (chips)", sat.codeDelayChips, kSimCodeDelayChips);
  if (!std::isfinite(sat.carrierPhaseCycles)) throw std::invalid_argument("IF and carrier phase must be finite");
}

void requireSpec(const SignalSpec& spec) {
  requireRange("sample rate (Hz)", spec.sampleRateHz, kSimSampleRateHz);
  if (!std::isfinite(spec.ifHz)) throw std::invalid_argument("IF and carrier phase must be finite");
  requireRange("outage start (s)", spec.outage.startSeconds, kSimOutageSeconds);
  requireRange("outage length (s)", spec.outage.seconds, kSimOutageSeconds);
  std::vector<int> prns{spec.prn};
  requireSatellite(spec.firstSatellite());
  for (const SatelliteSpec& sat : spec.moreSatellites) {
    requireSatellite(sat);
    if (std::find(prns.begin(), prns.end(), sat.prn) != prns.end()) {
      throw std::invalid_argument("PRN " + std::to_string(sat.prn) + " given twice");
    }
    prns.push_back(sat.prn);
  }
}

}  // namespace

// Helper threads, held for the simulator's life, that take the satellites of a span with
// the generating thread.
class Simulator::Crew {
 public:
  explicit Crew(unsigned helpers) {
    for (unsigned k = 0; k < helpers; ++k) threads_.emplace_back([this] { serve(); });
  }
  ~Crew() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    posted_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // task(i) for every i < count, while this thread first does `alongside` and then takes
  // tasks too; returns when all are done, throwing the first failure.
  void run(std::size_t count, const std::function<void(std::size_t)>& task, const std::function<void()>& alongside) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      count_ = count;
      next_ = done_ = 0;
      failure_ = nullptr;
      ++generation_;
    }
    posted_.notify_all();
    std::exception_ptr failed;
    try {
      alongside();
    } catch (...) {
      failed = std::current_exception();
    }
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return done_ == count_; });
    task_ = nullptr;
    if (failed) std::rethrow_exception(failed);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void work() {
    for (;;) {
      std::size_t i = 0;
      const std::function<void(std::size_t)>* task = nullptr;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!task_ || next_ >= count_) return;
        i = next_++;
        task = task_;
      }
      std::exception_ptr failed;
      try {
        (*task)(i);
      } catch (...) {
        failed = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      if (failed && !failure_) failure_ = failed;
      if (++done_ == count_) finished_.notify_all();
    }
  }

  void serve() {
    std::size_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        posted_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
      }
      work();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable posted_, finished_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0, next_ = 0, done_ = 0, generation_ = 0;
  std::exception_ptr failure_;
  bool stopping_ = false;
};

Simulator::~Simulator() = default;
Simulator::Simulator(Simulator&&) noexcept = default;
Simulator& Simulator::operator=(Simulator&&) noexcept = default;

Simulator::Simulator(const SignalSpec& spec, unsigned threads) : spec_(spec), band_(&signalInfo(spec.band)) {
  requireSpec(spec);
  if (spec.quantBits != 0 && (spec.quantBits < 2 || spec.quantBits > 8)) {
    throw std::invalid_argument("quantBits must be 0 (float) or 2..8, got " +
                                std::to_string(spec.quantBits));
  }
  std::vector<SatelliteSpec> all{spec.firstSatellite()};
  all.insert(all.end(), spec.moreSatellites.begin(), spec.moreSatellites.end());
  double carrierPerComponent = 0.0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    Satellite s;
    s.spec = all[i];
    if (spec.dataBits) s.nav.emplace(spec.band, syntheticEphemeris(s.spec.prn, spec.startGst), spec.startGst);
    s.dataCode = galcodes::primaryCode(band_->data, s.spec.prn);
    s.pilotCode = galcodes::primaryCode(band_->pilot, s.spec.prn);
    s.pilotSecondary = galcodes::secondaryCode(band_->pilot, s.spec.prn);
    s.dataSecondary = galcodes::secondaryCode(band_->data, s.spec.prn);
    s.amp = std::sqrt(2.0 * std::pow(10.0, s.spec.cn0DbHz / 10.0) / spec.sampleRateHz);
    carrierPerComponent += spec.complexBaseband ? s.amp * s.amp / 2.0 : s.amp * s.amp;
    sats_.push_back(std::move(s));
  }
  if (spec.quantBits != 0) {
    // The AGC holds the input RMS (noise plus the carriers' share) at a fixed level.
    const double rms = std::sqrt(1.0 + carrierPerComponent);
    const double steps = std::ldexp(1.0, spec.quantBits);
    quantInvStep_ = 1.0 / (rms * std::min(1.0, 8.0 / steps));
    quantMax_ = static_cast<int>(steps / 2.0);
  }
  if (spec.outage.seconds > 0.0) {
    // Sample n is silent when n / fs falls in the outage.
    outageFirstSample_ = static_cast<std::uint64_t>(std::ceil(spec.outage.startSeconds * spec.sampleRateHz));
    outageEndSample_ = static_cast<std::uint64_t>(
        std::ceil((spec.outage.startSeconds + spec.outage.seconds) * spec.sampleRateHz));
  }
  rng_.seed(spec.seed);
  const std::size_t per = spec.complexBaseband ? 2 : 1;
  noise_.resize(per * kSpan);
  rendered_.assign(sats_.size(), std::vector<double>(per * kSpan));
  if (threads == 0) threads = toolkit::usableCores();
  const auto helpers = static_cast<unsigned>(std::min<std::size_t>(threads, sats_.size())) - 1;
  if (helpers > 0) crew_ = std::make_unique<Crew>(helpers);
  for (Satellite& s : sats_) startPeriod(s, static_cast<std::int64_t>(std::floor(codePhase(s, 0.0) / band_->codeLength)));
}

double Simulator::codePhase(const Satellite& s, double t) const {
  const double fc = band_->carrierHz;
  const double dopplerCycles = s.spec.dopplerHz * t + 0.5 * s.spec.dopplerRateHzPerS * t * t;
  return -s.spec.codeDelayChips + band_->chipsPerSecond * (t + dopplerCycles / fc);
}

double Simulator::carrierPhase(const Satellite& s, double t) const {
  return s.spec.carrierPhaseCycles + (spec_.ifHz + s.spec.dopplerHz) * t + 0.5 * s.spec.dopplerRateHzPerS * t * t;
}

std::int64_t Simulator::symbolOfPeriod(std::int64_t period) const {
  return floorDiv(period, band_->symbolPeriods);
}

nav::Gst Simulator::gstOfCodePeriod(std::int64_t period) const {
  const auto periodMs = static_cast<std::int64_t>(std::llround(band_->codePeriodS() * 1000.0));
  return nav::addMs(spec_.startGst, period * periodMs);
}

std::vector<SentPage> Simulator::pagesSent(double untilS, std::size_t index) const {
  const Satellite& s = sats_.at(index);
  if (!s.nav) return {};
  const std::int64_t first = symbolOfPeriod(truth(0.0, index).codePeriod);
  const std::int64_t end = symbolOfPeriod(truth(untilS, index).codePeriod) + 1;
  return s.nav->pagesBetween(first, end);
}

void Simulator::startPeriod(Satellite& s, std::int64_t period) {
  s.period = period;
  s.pilotSign = s.pilotSecondary[static_cast<std::size_t>(
      positiveMod(period, static_cast<int>(s.pilotSecondary.size())))];
  s.dataSign = s.nav ? s.nav->level(symbolOfPeriod(period)) : 1.0f;
  if (!s.dataSecondary.empty()) {
    s.dataSign *= s.dataSecondary[static_cast<std::size_t>(
        positiveMod(period, static_cast<int>(s.dataSecondary.size())))];
  }
}

Truth Simulator::truth(double t, std::size_t index) const {
  const Satellite& s = sats_.at(index);
  const double phi = codePhase(s, t);
  const double L = band_->codeLength;
  double periods = std::floor(phi / L);
  double phase = phi - periods * L;
  if (phase >= L) {  // rounding at the top of a period
    phase -= L;
    periods += 1.0;
  }
  Truth out{};
  out.codePhaseChips = phase;
  out.dopplerHz = s.spec.dopplerHz + s.spec.dopplerRateHzPerS * t;
  out.carrierPhaseCycles = carrierPhase(s, t);
  out.codePeriod = static_cast<std::int64_t>(periods);
  out.secondaryChip = positiveMod(out.codePeriod, static_cast<int>(s.pilotSecondary.size()));
  out.dataSymbol = s.nav ? s.nav->levelAt(symbolOfPeriod(out.codePeriod)) : 1.0f;
  return out;
}

namespace {

// Marsaglia and Tsang's ziggurat, 128 layers, driven by 32-bit halves of the 64-bit
// generator: a normal deviate costs half a draw in nearly every case, several times less
// than the polar or Box-Muller methods (the noise dominates the cost of a sample). Our own
// tables and draws keep the stream the same on every platform, unlike
// std::normal_distribution. The 24-bit position within a layer is ample for noise.
struct Ziggurat {
  static constexpr int kLayers = 128;
  static constexpr double kR = 3.442619855899;       // start of the tail
  static constexpr double kV = 9.91256303526217e-3;  // area of every layer
  double x[kLayers + 1];  // layer i spans [0, x[i]] between heights f[i] and f[i+1]
  double f[kLayers + 1];
  Ziggurat() {
    x[0] = kV / std::exp(-0.5 * kR * kR);  // base layer: rectangle plus tail
    x[1] = kR;
    for (int i = 1; i < kLayers - 1; ++i) {
      x[i + 1] = std::sqrt(-2.0 * std::log(kV / x[i] + std::exp(-0.5 * x[i] * x[i])));
    }
    x[kLayers] = 0.0;
    for (int i = 0; i <= kLayers; ++i) f[i] = std::exp(-0.5 * x[i] * x[i]);
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat z;
  return z;
}

double uniform01(std::mt19937_64& rng) {  // open interval (0, 1)
  return (static_cast<double>(rng() >> 11) + 0.5) * 0x1.0p-53;
}

}  // namespace

namespace {
inline double zigguratFast(std::uint32_t w, const double* zx, bool& ok) {
  const int i = static_cast<int>(w & 127u);
  const double x = static_cast<double>(w >> 8) * 0x1.0p-24 * zx[i];
  // The sign is random: a multiply, not a branch that would be mispredicted half the time.
  const double sign = static_cast<double>(1 - static_cast<int>((w >> 6) & 2u));
  ok = x < zx[i + 1];
  return sign * x;
}
}  // namespace

// Normal deviates in stream order: the low half of each draw, then its high half, kept
// across calls so that the stream does not depend on how it is cut into blocks.
void Simulator::fillNoise(double* out, std::size_t m) {
  const double* zx = ziggurat().x;
  std::size_t k = 0;
  const auto one = [&](std::uint32_t w) {
    bool ok;
    const double v = zigguratFast(w, zx, ok);
    out[k++] = ok ? v : gaussianSlow(static_cast<int>(w & 127u),
                                     std::fabs(v), (w & 128u) != 0);
  };
  if (havePending_ && k < m) {
    havePending_ = false;
    one(pending_);
  }
  while (k + 2 <= m) {
    const std::uint64_t r = rng_();
    one(static_cast<std::uint32_t>(r));
    one(static_cast<std::uint32_t>(r >> 32));
  }
  if (k < m) {
    const std::uint64_t r = rng_();
    one(static_cast<std::uint32_t>(r));
    pending_ = static_cast<std::uint32_t>(r >> 32);
    havePending_ = true;
  }
}

double Simulator::gaussianSlow(int layer, double x, bool negative) {
  const Ziggurat& z = ziggurat();
  for (;;) {
    if (layer == 0) {  // tail beyond R
      double a, b;
      do {
        a = -std::log(uniform01(rng_)) / Ziggurat::kR;
        b = -std::log(uniform01(rng_));
      } while (2.0 * b < a * a);
      return negative ? -(Ziggurat::kR + a) : Ziggurat::kR + a;
    }
    const double y = z.f[layer] + uniform01(rng_) * (z.f[layer + 1] - z.f[layer]);
    if (y < std::exp(-0.5 * x * x)) return negative ? -x : x;
    // Rejected: a fresh draw, through the fast path first.
    const std::uint64_t r = rng_();
    const auto w = static_cast<std::uint32_t>(r >> 32);
    layer = static_cast<int>(w & 127u);
    negative = (w & 128u) != 0;
    x = static_cast<double>(w >> 8) * 0x1.0p-24 * z.x[layer];
    if (x < z.x[layer + 1]) return negative ? -x : x;
  }
}

// Level index floor(x / step) clamped to [-max, max - 1], returned as the odd level
// 2k + 1. Shifted to be non-negative so that truncation is the floor (std::floor is a
// library call without SSE4.1).
inline float Simulator::quantise(double x) const {
  const double top = 2.0 * quantMax_ - 0.5;
  const double y = std::min(std::max(x * quantInvStep_ + quantMax_, 0.0), top);
  const int k = static_cast<int>(y) - quantMax_;
  return static_cast<float>(2 * k + 1);
}

// One satellite's samples of (part of) a block into `out`, which the noise and the
// satellites before it are then added to in order; the switches are template parameters to
// keep them out of the per-sample loop.
template <bool Boc, bool Cplx>
void Simulator::renderBlock(Satellite& s, double* out, std::size_t n) {
  const double L = band_->codeLength;
  constexpr double kInvSqrt2 = 0.70710678118654752440;
  // complex: A x per component; real: sqrt(2) A Re{x z} with the 1/sqrt(2) of x folded in.
  const double amp = Cplx ? s.amp * kInvSqrt2 : s.amp;
  const float* dcode = s.dataCode.data();
  const float* pcode = s.pilotCode.data();
  BlockState& st = s.block;
  double phi = st.phi, dphi = st.dphi;
  double zr = st.zr, zi = st.zi, wr = st.wr, wi = st.wi;
  for (std::size_t k = 0; k < n; ++k) {
    const int chip = static_cast<int>(phi);
    double xi, xq;
    if constexpr (Boc) {
      const double sub = bocSign(phi - chip);
      xi = sub * (dcode[chip] * s.dataSign - pcode[chip] * s.pilotSign);
      xq = 0.0;
    } else {
      xi = dcode[chip] * s.dataSign;
      xq = pcode[chip] * s.pilotSign;
    }
    const double si = xi * zr - xq * zi;
    if constexpr (Cplx) {
      const double sq = xi * zi + xq * zr;
      out[2 * k] = amp * si;
      out[2 * k + 1] = amp * sq;
    } else {
      out[k] = amp * si;
    }
    const double nzr = zr * wr - zi * wi;
    zi = zr * wi + zi * wr;
    zr = nzr;
    const double nwr = wr * st.cr - wi * st.ci;
    wi = wr * st.ci + wi * st.cr;
    wr = nwr;
    phi += dphi;
    dphi += st.ddphi;
    if (phi >= L || phi < 0.0) wrapCodePhase(s, phi);
  }
  st.phi = phi;
  st.dphi = dphi;
  st.zr = zr;
  st.zi = zi;
  st.wr = wr;
  st.wi = wi;
}

template <bool Quant>
void Simulator::storeBlock(float* out, const double* sum, std::size_t count) const {
  for (std::size_t k = 0; k < count; ++k) out[k] = Quant ? quantise(sum[k]) : static_cast<float>(sum[k]);
}

// Brings the code phase back into [0, L) and moves to its period. A step usually crosses
// one period boundary (forward, or backward under a Doppler rate that reverses the code),
// but at a sampling rate below the chip rate a step can cross several.
void Simulator::wrapCodePhase(Satellite& s, double& phi) {
  const double L = band_->codeLength;
  if (phi >= L && phi < 2.0 * L) {
    phi -= L;
    startPeriod(s, s.period + 1);
    return;
  }
  if (phi < 0.0 && phi >= -L) {
    phi += L;
    // A phase a hair below 0 rounds to L itself, which is no chip of this period.
    if (phi >= L) phi = std::nextafter(L, 0.0);
    startPeriod(s, s.period - 1);
    return;
  }
  double periods = std::floor(phi / L);
  phi -= periods * L;
  if (phi >= L) {  // rounding at the top of a period
    phi -= L;
    periods += 1.0;
  }
  if (phi < 0.0) phi = 0.0;
  startPeriod(s, s.period + static_cast<std::int64_t>(periods));
}

// The code phase and carrier rotator at the first sample of a block, from their closed
// forms, with the per-sample increments that carry them through the block.
void Simulator::anchorBlock(Satellite& s, std::uint64_t firstSample) {
  const double fs = spec_.sampleRateHz;
  const double fc = band_->carrierHz;
  const double rc = band_->chipsPerSecond;
  const double fdot = s.spec.dopplerRateHzPerS;
  const double L = band_->codeLength;
  const double t0 = static_cast<double>(firstSample) / fs;
  BlockState& st = s.block;

  // Code: exact per-sample increments of the quadratic phase.
  double phi = codePhase(s, t0);
  std::int64_t period = static_cast<std::int64_t>(std::floor(phi / L));
  phi -= static_cast<double>(period) * L;
  if (phi >= L) { phi -= L; ++period; }
  if (period != s.period) startPeriod(s, period);
  st.phi = phi;
  st.dphi = rc * (1.0 + (s.spec.dopplerHz + fdot * (t0 + 0.5 / fs)) / fc) / fs;
  st.ddphi = rc * fdot / (fc * fs * fs);

  // Carrier: rotator z advanced by w, w itself turned by the chirp c. Written out by
  // hand: std::complex multiplication without -ffast-math goes through a library call.
  const double th = carrierPhase(s, t0);
  const double th0 = kTwoPi * (th - std::floor(th));
  st.zr = std::cos(th0);
  st.zi = std::sin(th0);
  const double f0 = kTwoPi * (spec_.ifHz + s.spec.dopplerHz + fdot * (t0 + 0.5 / fs)) / fs;
  st.wr = std::cos(f0);
  st.wi = std::sin(f0);
  st.cr = std::cos(kTwoPi * fdot / (fs * fs));
  st.ci = std::sin(kTwoPi * fdot / (fs * fs));
}

std::size_t Simulator::generate(std::span<float> out) {
  const std::size_t per = spec_.complexBaseband ? 2 : 1;
  const std::size_t total = out.size() / per;
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(kSpan, total - done);
    generateSpan(out.data() + done * per, n);
    done += n;
  }
  return total;
}

// Samples sample_ .. sample_ + n - 1 of satellite `s` into `out`. Blocks start at whole
// multiples of kBlock samples, however the calls cut the stream, so that the re-anchored
// recurrences give the same values for any split.
void Simulator::renderSatellite(Satellite& s, double* out, std::size_t n) {
  const std::size_t per = spec_.complexBaseband ? 2 : 1;
  for (std::size_t done = 0; done < n;) {
    const std::uint64_t at = sample_ + done;
    if (at % kBlock == 0) anchorBlock(s, at);
    const std::size_t m = std::min(kBlock - static_cast<std::size_t>(at % kBlock), n - done);
    double* o = out + done * per;
    if (band_->boc) spec_.complexBaseband ? renderBlock<true, true>(s, o, m) : renderBlock<true, false>(s, o, m);
    else spec_.complexBaseband ? renderBlock<false, true>(s, o, m) : renderBlock<false, false>(s, o, m);
    done += m;
  }
  silenceOutage(out, n);
}

// Zeroes the samples of sample_ .. sample_ + n - 1 that fall in the outage.
void Simulator::silenceOutage(double* out, std::size_t n) const {
  const std::uint64_t from = std::max(sample_, outageFirstSample_);
  const std::uint64_t to = std::min<std::uint64_t>(sample_ + n, outageEndSample_);
  if (from >= to) return;
  const std::size_t per = spec_.complexBaseband ? 2 : 1;
  std::fill(out + per * (from - sample_), out + per * (to - sample_), 0.0);
}

// The noise of the span, drawn while the satellites are rendered side by side, and each
// satellite's samples added to it in the order of the scene.
void Simulator::generateSpan(float* out, std::size_t n) {
  const std::size_t values = n * (spec_.complexBaseband ? 2 : 1);
  double* sum = noise_.data();
  const std::function<void()> noise = [&] { fillNoise(sum, values); };
  const std::function<void(std::size_t)> render = [&](std::size_t i) {
    renderSatellite(sats_[i], rendered_[i].data(), n);
  };
  if (crew_) {
    crew_->run(sats_.size(), render, noise);
  } else {
    noise();
    for (std::size_t i = 0; i < sats_.size(); ++i) render(i);
  }
  addRendered(sum, values);
  spec_.quantBits != 0 ? storeBlock<true>(out, sum, values) : storeBlock<false>(out, sum, values);
  sample_ += n;
}

// sum[k] + first satellite's + second's + ..., a few satellites a pass.
void Simulator::addRendered(double* sum, std::size_t values) const {
  std::size_t i = 0;
  for (; i + 4 <= rendered_.size(); i += 4) {
    const double *a = rendered_[i].data(), *b = rendered_[i + 1].data(), *c = rendered_[i + 2].data(),
                 *d = rendered_[i + 3].data();
    for (std::size_t k = 0; k < values; ++k) sum[k] = sum[k] + a[k] + b[k] + c[k] + d[k];
  }
  for (; i < rendered_.size(); ++i) {
    const double* a = rendered_[i].data();
    for (std::size_t k = 0; k < values; ++k) sum[k] += a[k];
  }
}

}  // namespace galtrack
