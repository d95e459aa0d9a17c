#include "acquisition.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace galtrack {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Smallest n >= m whose only prime factors are 2, 3, 5, 7: FFTW is fastest on those.
std::size_t fastSize(std::size_t m) {
  for (std::size_t n = m;; ++n) {
    std::size_t r = n;
    for (std::size_t p : {2u, 3u, 5u, 7u}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return n;
  }
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using CBuf = std::unique_ptr<fftwf_complex[], FftwFree>;
CBuf allocC(std::size_t n) {
  auto* p = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
  if (!p) throw std::bad_alloc();
  return CBuf(p);
}

struct Plan {
  fftwf_plan p;
  Plan(int n, fftwf_complex* in, fftwf_complex* out, int dir)
      : p(fftwf_plan_dft_1d(n, in, out, dir, FFTW_ESTIMATE)) {
    if (!p) throw std::runtime_error("FFTW planning failed");
  }
  ~Plan() { fftwf_destroy_plan(p); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
};

// Hazard rate f(u) / Q(a, u) of the unit-scale gamma distribution of shape a at u: the
// density over the tail beyond. Q(a, u) = e^-u u^a / Gamma(a) * F(u) with F the continued
// fraction 1/(u+1-a- 1(1-a)/(u+3-a- 2(2-a)/(u+5-a- ...))), so the hazard is 1 / (u F(u)).
// The fraction converges well for u > a - 1; below that the series for P(a, u) serves.
double gammaHazard(double a, double u) {
  if (!(u > 0.0)) return 0.0;
  if (u > a - 1.0) {
    constexpr double tiny = 1e-300;
    double b = u + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, f = d;
    for (int i = 1; i < 1000; ++i) {
      const double an = -i * (i - a);
      b += 2.0;
      d = an * d + b;
      if (std::fabs(d) < tiny) d = tiny;
      c = b + an / c;
      if (std::fabs(c) < tiny) c = tiny;
      d = 1.0 / d;
      const double delta = d * c;
      f *= delta;
      if (std::fabs(delta - 1.0) < 1e-12) break;
    }
    return 1.0 / (u * f);
  }
  // P(a, u) = e^-u u^a / Gamma(a+1) * sum_n u^n / ((a+1)...(a+n)).
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 10000 && term > 1e-15 * sum; ++n) {
    term *= u / (a + n);
    sum += term;
  }
  const double logPrefix = -u + a * std::log(u) - std::lgamma(a + 1.0);
  const double p = std::exp(logPrefix) * sum;
  const double logDensity = -u + (a - 1.0) * std::log(u) - std::lgamma(a);
  return std::exp(logDensity) / std::max(1.0 - p, 1e-300);
}

}  // namespace

AcqResult acquire(std::span<const float> samples, bool complex, double fs, double ifHz,
                  Band band, int prn, double dopplerMaxHz, double dopplerStepHz,
                  int nonCoherentPeriods) {
  const SignalInfo& info = signalInfo(band);
  if (!(fs > 0.0)) throw std::invalid_argument("sample rate must be positive");
  if (prn < 1 || prn > galcodes::kMaxPrn) {
    throw std::invalid_argument("PRN " + std::to_string(prn) + " outside 1.." +
                                std::to_string(galcodes::kMaxPrn));
  }
  if (nonCoherentPeriods < 1) throw std::invalid_argument("need at least one period");
  if (dopplerMaxHz < 0.0 || dopplerStepHz < 0.0) {
    throw std::invalid_argument("Doppler range and step must not be negative");
  }
  const double T = info.codePeriodS();
  const double step = dopplerStepHz > 0.0 ? dopplerStepHz : 1.0 / (2.0 * T);
  const int halfBins = static_cast<int>(std::floor(dopplerMaxHz / step + 1e-9));

  const std::size_t count = complex ? samples.size() / 2 : samples.size();
  const std::size_t N = static_cast<std::size_t>(std::ceil(fs * T - 1e-9));  // replica
  const std::size_t W = 2 * N;                                               // window
  const std::size_t M = fastSize(W);
  const int K = nonCoherentPeriods;
  // The longest period in samples belongs to the most negative Doppler.
  const double longest = fs * T / (1.0 + (-halfBins * step) / info.carrierHz);
  const std::size_t needed =
      static_cast<std::size_t>(std::llround((K - 1) * longest)) + W;
  if (count < needed) {
    throw std::invalid_argument("acquisition needs " + std::to_string(needed) +
                                " samples, got " + std::to_string(count));
  }

  // Replica spectra, conjugated, of one period of each component at fs. Complex products
  // are written out: std::complex multiplication without -ffast-math is a library call.
  const galcodes::Code comps[2] = {info.data, info.pilot};
  CBuf in = allocC(M), X = allocC(M), prod = allocC(M), out = allocC(M);
  Plan fwd(static_cast<int>(M), in.get(), X.get(), FFTW_FORWARD);
  Plan inv(static_cast<int>(M), prod.get(), out.get(), FFTW_BACKWARD);
  std::vector<float> replicaSpec[2];  // interleaved re, -im
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> code = galcodes::primaryCode(comps[c], prn);
    for (std::size_t n = 0; n < M; ++n) {
      float v = 0.0f;
      if (n < N) {
        const double phase = static_cast<double>(n) * info.chipsPerSecond / fs;
        const auto chip = static_cast<std::size_t>(phase);
        if (chip < code.size()) {
          v = code[chip] * (info.boc ? bocSign(phase - static_cast<double>(chip)) : 1.0f);
        }
      }
      in[n][0] = v;
      in[n][1] = 0.0f;
    }
    fftwf_execute(fwd.p);
    replicaSpec[c].resize(2 * M);
    for (std::size_t n = 0; n < M; ++n) {
      replicaSpec[c][2 * n] = X[n][0];
      replicaSpec[c][2 * n + 1] = -X[n][1];
    }
  }

  std::vector<float> acc(N), best(N);
  std::vector<float> maxOverBins(N, 0.0f);
  std::vector<float> mixer(2 * W);  // interleaved cos, -sin
  double cellSum = 0.0;  // for the noise floor
  float peak = -1.0f;
  std::size_t peakLag = 0;
  double peakDoppler = 0.0;

  for (int b = -halfBins; b <= halfBins; ++b) {
    const double doppler = b * step;
    const double freq = ifHz + doppler;
    // Carrier wipe-off for one window; the phase at each window start only turns the
    // correlation and drops out of the power. Re-anchored to limit recurrence drift.
    {
      const double wr = std::cos(kTwoPi * freq / fs), wi = -std::sin(kTwoPi * freq / fs);
      double zr = 1.0, zi = 0.0;
      for (std::size_t n = 0; n < W; ++n) {
        if (n % 1024 == 0) {
          const double ph = -kTwoPi * std::fmod(freq * static_cast<double>(n) / fs, 1.0);
          zr = std::cos(ph);
          zi = std::sin(ph);
        }
        mixer[2 * n] = static_cast<float>(zr);
        mixer[2 * n + 1] = static_cast<float>(zi);
        const double nzr = zr * wr - zi * wi;
        zi = zr * wi + zi * wr;
        zr = nzr;
      }
    }
    // Windows start at whole received code periods so that the code phase stays put.
    const double period = fs * T / (1.0 + doppler / info.carrierHz);
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = 0; k < K; ++k) {
      const auto start = static_cast<std::size_t>(std::llround(k * period));
      if (complex) {
        const float* x = samples.data() + 2 * start;
        for (std::size_t n = 0; n < W; ++n) {
          const float xr = x[2 * n], xi = x[2 * n + 1];
          const float mr = mixer[2 * n], mi = mixer[2 * n + 1];
          in[n][0] = xr * mr - xi * mi;
          in[n][1] = xr * mi + xi * mr;
        }
      } else {
        const float* x = samples.data() + start;
        for (std::size_t n = 0; n < W; ++n) {
          in[n][0] = x[n] * mixer[2 * n];
          in[n][1] = x[n] * mixer[2 * n + 1];
        }
      }
      for (std::size_t n = W; n < M; ++n) in[n][0] = in[n][1] = 0.0f;
      fftwf_execute(fwd.p);
      for (int c = 0; c < 2; ++c) {
        const float* r = replicaSpec[c].data();
        for (std::size_t n = 0; n < M; ++n) {
          const float ar = X[n][0], ai = X[n][1];
          prod[n][0] = ar * r[2 * n] - ai * r[2 * n + 1];
          prod[n][1] = ar * r[2 * n + 1] + ai * r[2 * n];
        }
        fftwf_execute(inv.p);
        for (std::size_t n = 0; n < N; ++n) acc[n] += out[n][0] * out[n][0] + out[n][1] * out[n][1];
      }
    }
    bool newPeak = false;
    for (std::size_t n = 0; n < N; ++n) {
      cellSum += acc[n];
      if (acc[n] > maxOverBins[n]) maxOverBins[n] = acc[n];
      if (acc[n] > peak) {
        peak = acc[n];
        peakLag = n;
        peakDoppler = doppler;
        newPeak = true;
      }
    }
    if (newPeak) best = acc;
  }

  // Second peak: away from the main peak by more than the correlation's width.
  const double samplesPerChip = fs / info.chipsPerSecond;
  const double exclusion = 1.5 * samplesPerChip;
  float second = 0.0f;
  for (std::size_t n = 0; n < N; ++n) {
    double d = std::fabs(static_cast<double>(n) - static_cast<double>(peakLag));
    d = std::min(d, static_cast<double>(N) - d);
    if (d > exclusion && maxOverBins[n] > second) second = maxOverBins[n];
  }

  // Sub-sample peak position from the amplitudes either side.
  double lag = static_cast<double>(peakLag);
  {
    const double a = std::sqrt(best[(peakLag + N - 1) % N]);
    const double p = std::sqrt(best[peakLag]);
    const double c = std::sqrt(best[(peakLag + 1) % N]);
    const double den = a - 2.0 * p + c;
    if (den < 0.0) lag += std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
  }
  // When every chip (half chip with BOC) lasts a whole number of samples, a delay anywhere
  // in the sample before the peak lag gives the very same samples, so the peak sits at the
  // end of that interval and the sides are symmetric: report its middle instead.
  {
    const double interval = fs / (info.chipsPerSecond * (info.boc ? 2.0 : 1.0));
    if (std::fabs(interval - std::round(interval)) < 1e-6 * interval) lag -= 0.5;
  }
  // Chip 0 arrives `lag` samples into the record.
  const double L = info.codeLength;
  const double chipRate = info.chipsPerSecond * (1.0 + peakDoppler / info.carrierHz);
  double phase = std::fmod(-lag * chipRate / fs, L);
  if (phase < 0.0) phase += L;
  if (phase >= L) phase -= L;

  // A cell of noise alone is the power of 2K complex Gaussian correlations (K periods, two
  // components): gamma-distributed with shape 2K and the mean of the grid as its mean (the
  // signal's few cells hardly move that). Near the top of the noise, the gap between the
  // highest and the next highest independent cell is about exponential with mean 1/h, h
  // the gamma hazard rate there, whatever K is. A ratio of the two highest cells instead
  // tends to 1 + (signal over noise of one period) as K grows and never crosses 2 for a
  // weak signal, so more periods could not help; the gap in units of 1/h keeps growing
  // with sqrt(K). Noise alone gives 1 + Exp(1)/kGapScale, a gap of kGapScale or more
  // happens once in e^kGapScale searches.
  constexpr double kGapScale = 14.0;
  const double shape = 2.0 * K;
  const double cells = static_cast<double>(N) * (2 * halfBins + 1);
  const double theta = cellSum / cells / shape;  // gamma scale
  AcqResult r{};
  r.codePhaseChips = phase;
  r.dopplerHz = peakDoppler;
  // Input without power (all zero) or with non-finite samples leaves no peak to measure:
  // that is no signal, however the ratio below would come out.
  const bool usable = std::isfinite(cellSum) && theta > 0.0 && second > 0.0f && std::isfinite(peak);
  r.peakMetric = usable ? 1.0 + (static_cast<double>(peak) - second) / theta *
                                    gammaHazard(shape, second / theta) / kGapScale
                        : 0.0;
  r.found = std::isfinite(r.peakMetric) && r.peakMetric >= kAcqThreshold;
  return r;
}

}  // namespace galtrack
