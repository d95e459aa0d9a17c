#include "simulator.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <sstream>
#include <string>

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

// A well-mixed 64-bit hash, so that a navigation symbol depends only on the seed and its
// index and not on the order in which samples are asked for.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The carrier and code are re-anchored to their closed forms every block so that
// recurrence errors cannot build up over long runs.
constexpr std::size_t kBlock = 4096;

void requireRange(const char* what, double value, ValueRange range) {
  if (range.holds(value)) return;
  std::ostringstream m;
  m << what << " " << value << " is outside [" << range.lo << ", " << range.hi << "]";
  throw std::invalid_argument(m.str());
}

void requireSpec(const SignalSpec& spec) {
  if (spec.prn < 1 || spec.prn > galcodes::kMaxPrn) {
    throw std::invalid_argument("PRN " + std::to_string(spec.prn) + " outside 1.." +
                                std::to_string(galcodes::kMaxPrn));
  }
  requireRange("sample rate (Hz)", spec.sampleRateHz, kSimSampleRateHz);
  requireRange("C/N0 (dB-Hz)", spec.cn0DbHz, kSimCn0DbHz);
  requireRange("Doppler (Hz)", spec.dopplerHz, kSimDopplerHz);
  requireRange("Doppler rate (Hz/s)", spec.dopplerRateHzPerS, kSimDopplerRateHzPerS);
  requireRange("code delay (chips)", spec.codeDelayChips, kSimCodeDelayChips);
  if (!std::isfinite(spec.ifHz) || !std::isfinite(spec.carrierPhaseCycles)) {
    throw std::invalid_argument("IF and carrier phase must be finite");
  }
}

}  // namespace

Simulator::Simulator(const SignalSpec& spec) : spec_(spec), band_(&signalInfo(spec.band)) {
  requireSpec(spec);
  if (spec.quantBits != 0 && (spec.quantBits < 2 || spec.quantBits > 8)) {
    throw std::invalid_argument("quantBits must be 0 (float) or 2..8, got " +
                                std::to_string(spec.quantBits));
  }
  dataCode_ = galcodes::primaryCode(band_->data, spec.prn);
  pilotCode_ = galcodes::primaryCode(band_->pilot, spec.prn);
  pilotSecondary_ = galcodes::secondaryCode(band_->pilot, spec.prn);
  dataSecondary_ = galcodes::secondaryCode(band_->data, spec.prn);

  amp_ = std::sqrt(2.0 * std::pow(10.0, spec.cn0DbHz / 10.0) / spec.sampleRateHz);
  if (spec.quantBits != 0) {
    // The AGC holds the input RMS (noise plus the carrier's share) at a fixed level.
    const double perComponent = spec.complexBaseband ? amp_ * amp_ / 2.0 : amp_ * amp_;
    const double rms = std::sqrt(1.0 + perComponent);
    const double steps = std::ldexp(1.0, spec.quantBits);
    quantInvStep_ = 1.0 / (rms * std::min(1.0, 8.0 / steps));
    quantMax_ = static_cast<int>(steps / 2.0);
  }
  rng_.seed(spec.seed);
  noise_.resize(2 * kBlock);
  startPeriod(static_cast<std::int64_t>(std::floor(codePhase(0.0) / band_->codeLength)));
}

double Simulator::codePhase(double t) const {
  const double fc = band_->carrierHz;
  const double dopplerCycles = spec_.dopplerHz * t + 0.5 * spec_.dopplerRateHzPerS * t * t;
  return -spec_.codeDelayChips + band_->chipsPerSecond * (t + dopplerCycles / fc);
}

double Simulator::carrierPhase(double t) const {
  return spec_.carrierPhaseCycles + (spec_.ifHz + spec_.dopplerHz) * t +
         0.5 * spec_.dopplerRateHzPerS * t * t;
}

float Simulator::symbol(std::int64_t period) const {
  if (!spec_.dataBits) return 1.0f;
  const std::int64_t index = floorDiv(period, band_->symbolPeriods);
  const std::uint64_t h = mix64(spec_.seed ^ mix64(static_cast<std::uint64_t>(index)));
  return (h >> 63) ? -1.0f : 1.0f;
}

void Simulator::startPeriod(std::int64_t period) {
  period_ = period;
  pilotSign_ = pilotSecondary_[static_cast<std::size_t>(
      positiveMod(period, static_cast<int>(pilotSecondary_.size())))];
  dataSign_ = symbol(period);
  if (!dataSecondary_.empty()) {
    dataSign_ *= dataSecondary_[static_cast<std::size_t>(
        positiveMod(period, static_cast<int>(dataSecondary_.size())))];
  }
}

Truth Simulator::truth(double t) const {
  const double phi = codePhase(t);
  const double L = band_->codeLength;
  double periods = std::floor(phi / L);
  double phase = phi - periods * L;
  if (phase >= L) {  // rounding at the top of a period
    phase -= L;
    periods += 1.0;
  }
  Truth out{};
  out.codePhaseChips = phase;
  out.dopplerHz = spec_.dopplerHz + spec_.dopplerRateHzPerS * t;
  out.carrierPhaseCycles = carrierPhase(t);
  out.codePeriod = static_cast<std::int64_t>(periods);
  out.secondaryChip = positiveMod(out.codePeriod, static_cast<int>(pilotSecondary_.size()));
  out.dataSymbol = symbol(out.codePeriod);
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

// One block of samples; the switches are template parameters to keep them out of the
// per-sample loop.
template <bool Boc, bool Cplx, bool Quant>
void Simulator::fillBlock(float* out, std::size_t n, BlockState& st) {
  const double L = band_->codeLength;
  constexpr double kInvSqrt2 = 0.70710678118654752440;
  // complex: A x per component; real: sqrt(2) A Re{x z} with the 1/sqrt(2) of x folded in.
  const double amp = Cplx ? amp_ * kInvSqrt2 : amp_;
  const float* dcode = dataCode_.data();
  const float* pcode = pilotCode_.data();
  const double* noise = noise_.data();
  double phi = st.phi, dphi = st.dphi;
  double zr = st.zr, zi = st.zi, wr = st.wr, wi = st.wi;
  for (std::size_t k = 0; k < n; ++k) {
    const int chip = static_cast<int>(phi);
    double xi, xq;
    if constexpr (Boc) {
      const double sub = bocSign(phi - chip);
      xi = sub * (dcode[chip] * dataSign_ - pcode[chip] * pilotSign_);
      xq = 0.0;
    } else {
      xi = dcode[chip] * dataSign_;
      xq = pcode[chip] * pilotSign_;
    }
    const double si = xi * zr - xq * zi;
    if constexpr (Cplx) {
      const double sq = xi * zi + xq * zr;
      const double vi = amp * si + noise[2 * k];
      const double vq = amp * sq + noise[2 * k + 1];
      out[2 * k] = Quant ? quantise(vi) : static_cast<float>(vi);
      out[2 * k + 1] = Quant ? quantise(vq) : static_cast<float>(vq);
    } else {
      const double v = amp * si + noise[k];
      out[k] = Quant ? quantise(v) : static_cast<float>(v);
    }
    const double nzr = zr * wr - zi * wi;
    zi = zr * wi + zi * wr;
    zr = nzr;
    const double nwr = wr * st.cr - wi * st.ci;
    wi = wr * st.ci + wi * st.cr;
    wr = nwr;
    phi += dphi;
    dphi += st.ddphi;
    if (phi >= L || phi < 0.0) wrapCodePhase(phi);
  }
  st.phi = phi;
  st.dphi = dphi;
  st.zr = zr;
  st.zi = zi;
  st.wr = wr;
  st.wi = wi;
}

// Brings the code phase back into [0, L) and moves to its period. A step usually crosses
// one period boundary (forward, or backward under a Doppler rate that reverses the code),
// but at a sampling rate below the chip rate a step can cross several.
void Simulator::wrapCodePhase(double& phi) {
  const double L = band_->codeLength;
  if (phi >= L && phi < 2.0 * L) {
    phi -= L;
    startPeriod(period_ + 1);
    return;
  }
  if (phi < 0.0 && phi >= -L) {
    phi += L;
    // A phase a hair below 0 rounds to L itself, which is no chip of this period.
    if (phi >= L) phi = std::nextafter(L, 0.0);
    startPeriod(period_ - 1);
    return;
  }
  double periods = std::floor(phi / L);
  phi -= periods * L;
  if (phi >= L) {  // rounding at the top of a period
    phi -= L;
    periods += 1.0;
  }
  if (phi < 0.0) phi = 0.0;
  startPeriod(period_ + static_cast<std::int64_t>(periods));
}

// The code phase and carrier rotator at the first sample of a block, from their closed
// forms, with the per-sample increments that carry them through the block.
void Simulator::anchorBlock() {
  const double fs = spec_.sampleRateHz;
  const double fc = band_->carrierHz;
  const double rc = band_->chipsPerSecond;
  const double fdot = spec_.dopplerRateHzPerS;
  const double L = band_->codeLength;
  const double t0 = static_cast<double>(sample_) / fs;
  BlockState& st = block_;

  // Code: exact per-sample increments of the quadratic phase.
  double phi = codePhase(t0);
  std::int64_t period = static_cast<std::int64_t>(std::floor(phi / L));
  phi -= static_cast<double>(period) * L;
  if (phi >= L) { phi -= L; ++period; }
  if (period != period_) startPeriod(period);
  st.phi = phi;
  st.dphi = rc * (1.0 + (spec_.dopplerHz + fdot * (t0 + 0.5 / fs)) / fc) / fs;
  st.ddphi = rc * fdot / (fc * fs * fs);

  // Carrier: rotator z advanced by w, w itself turned by the chirp c. Written out by
  // hand: std::complex multiplication without -ffast-math goes through a library call.
  const double th = carrierPhase(t0);
  const double th0 = kTwoPi * (th - std::floor(th));
  st.zr = std::cos(th0);
  st.zi = std::sin(th0);
  const double f0 = kTwoPi * (spec_.ifHz + spec_.dopplerHz + fdot * (t0 + 0.5 / fs)) / fs;
  st.wr = std::cos(f0);
  st.wi = std::sin(f0);
  st.cr = std::cos(kTwoPi * fdot / (fs * fs));
  st.ci = std::sin(kTwoPi * fdot / (fs * fs));
}

std::size_t Simulator::generate(std::span<float> out) {
  const bool cplx = spec_.complexBaseband;
  const std::size_t total = cplx ? out.size() / 2 : out.size();
  std::size_t done = 0;
  while (done < total) {
    // Blocks start at whole multiples of kBlock samples, however the calls cut the stream,
    // so that the re-anchored recurrences give the same floats for any split.
    if (sample_ % kBlock == 0) anchorBlock();
    const std::size_t n = std::min(kBlock - static_cast<std::size_t>(sample_ % kBlock), total - done);
    float* o = out.data() + done * (cplx ? 2 : 1);
    fillNoise(noise_.data(), n * (cplx ? 2 : 1));
    const bool boc = band_->boc, quant = spec_.quantBits != 0;
    if (boc) {
      if (cplx) quant ? fillBlock<true, true, true>(o, n, block_) : fillBlock<true, true, false>(o, n, block_);
      else quant ? fillBlock<true, false, true>(o, n, block_) : fillBlock<true, false, false>(o, n, block_);
    } else {
      if (cplx) quant ? fillBlock<false, true, true>(o, n, block_) : fillBlock<false, true, false>(o, n, block_);
      else quant ? fillBlock<false, false, true>(o, n, block_) : fillBlock<false, false, false>(o, n, block_);
    }
    sample_ += n;
    done += n;
  }
  return total;
}

}  // namespace galtrack
