#include "acquisition.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

struct Plan {
  fftwf_plan p;
  Plan(int n, fftwf_complex* in, fftwf_complex* out, int dir) {
    const std::lock_guard<std::mutex> lock(plannerMutex());
    p = fftwf_plan_dft_1d(n, in, out, dir, FFTW_ESTIMATE);
    if (!p) throw std::runtime_error("FFTW planning failed");
  }
  ~Plan() {
    const std::lock_guard<std::mutex> lock(plannerMutex());
    fftwf_destroy_plan(p);
  }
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

// The search grid: what the settings and the signal decide before any sample is read.
struct Grid {
  const SignalInfo* info;
  double stepHz;
  int halfBins;
  std::size_t N;  // samples of the replica: one code period
  std::size_t W;  // samples of a window: two periods
  std::size_t M;  // FFT length, W or a little more
  int K;          // non-coherent periods

  int bins() const { return 2 * halfBins + 1; }
  double dopplerHz(int bin) const { return (bin - halfBins) * stepHz; }
  // Received code period in samples at this Doppler: windows start at whole periods so
  // that the code phase stays put.
  double periodSamples(double fs, double dopplerHz) const {
    return fs * info->codePeriodS() / (1.0 + dopplerHz / info->carrierHz);
  }
};

Grid makeGrid(const AcqSettings& s) {
  Grid g{};
  g.info = &signalInfo(s.band);
  if (!(s.sampleRateHz > 0.0) || !std::isfinite(s.sampleRateHz)) {
    throw std::invalid_argument("sample rate must be positive");
  }
  if (s.prn < 1 || s.prn > galcodes::kMaxPrn) {
    throw std::invalid_argument("PRN " + std::to_string(s.prn) + " outside 1.." + std::to_string(galcodes::kMaxPrn));
  }
  if (s.nonCoherentPeriods < 1) throw std::invalid_argument("need at least one period");
  if (!(s.dopplerMaxHz >= 0.0) || !(s.dopplerStepHz >= 0.0) || !std::isfinite(s.dopplerMaxHz) ||
      !std::isfinite(s.dopplerStepHz) || !std::isfinite(s.ifHz)) {
    throw std::invalid_argument("Doppler range, step and IF must be finite, range and step not negative");
  }
  const double T = g.info->codePeriodS();
  g.stepHz = s.dopplerStepHz > 0.0 ? s.dopplerStepHz : 1.0 / (2.0 * T);
  g.halfBins = static_cast<int>(std::floor(s.dopplerMaxHz / g.stepHz + 1e-9));
  g.N = static_cast<std::size_t>(std::ceil(s.sampleRateHz * T - 1e-9));
  g.W = 2 * g.N;
  g.M = fastSize(g.W);
  g.K = s.nonCoherentPeriods;
  return g;
}

std::size_t samplesNeeded(const Grid& g, double fs) {
  // The longest period in samples belongs to the most negative Doppler.
  const double longest = g.periodSamples(fs, g.dopplerHz(0));
  return static_cast<std::size_t>(std::llround((g.K - 1) * longest)) + g.W;
}

// FFT buffers and plans of one thread.
struct Workspace {
  CBuf in, X, prod, out;
  Plan fwd, inv;
  std::vector<float> mixer;  // interleaved cos, -sin of one window
  std::vector<float> acc;    // the powers of one bin

  explicit Workspace(const Grid& g)
      : in(allocC(g.M)),
        X(allocC(g.M)),
        prod(allocC(g.M)),
        out(allocC(g.M)),
        fwd(static_cast<int>(g.M), in.get(), X.get(), FFTW_FORWARD),
        inv(static_cast<int>(g.M), prod.get(), out.get(), FFTW_BACKWARD),
        mixer(2 * g.W),
        acc(g.N) {}
};

// Conjugated spectra of one period of each component at fs, interleaved re, -im.
using ReplicaSpectra = std::array<std::vector<float>, 2>;

ReplicaSpectra replicaSpectra(const Grid& g, const AcqSettings& s, Workspace& ws) {
  const SignalInfo& info = *g.info;
  const galcodes::Code comps[2] = {info.data, info.pilot};
  ReplicaSpectra spectra;
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> code = galcodes::primaryCode(comps[c], s.prn);
    for (std::size_t n = 0; n < g.M; ++n) {
      float v = 0.0f;
      if (n < g.N) {
        const double phase = static_cast<double>(n) * info.chipsPerSecond / s.sampleRateHz;
        const auto chip = static_cast<std::size_t>(phase);
        if (chip < code.size()) {
          v = code[chip] * (info.boc ? bocSign(phase - static_cast<double>(chip)) : 1.0f);
        }
      }
      ws.in[n][0] = v;
      ws.in[n][1] = 0.0f;
    }
    fftwf_execute(ws.fwd.p);
    spectra[c].resize(2 * g.M);
    for (std::size_t n = 0; n < g.M; ++n) {
      spectra[c][2 * n] = ws.X[n][0];
      spectra[c][2 * n + 1] = -ws.X[n][1];
    }
  }
  return spectra;
}

// Carrier wipe-off for one window; the phase at each window start only turns the
// correlation and drops out of the power. Re-anchored to limit recurrence drift.
void fillMixer(std::vector<float>& mixer, std::size_t W, double freqHz, double fs) {
  const double wr = std::cos(kTwoPi * freqHz / fs), wi = -std::sin(kTwoPi * freqHz / fs);
  double zr = 1.0, zi = 0.0;
  for (std::size_t n = 0; n < W; ++n) {
    if (n % 1024 == 0) {
      const double ph = -kTwoPi * std::fmod(freqHz * static_cast<double>(n) / fs, 1.0);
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

// One window of samples from `start`, wiped off, into the FFT input; zero-padded to M.
// Complex products are written out: std::complex multiplication without -ffast-math is a
// library call.
void loadWindow(Workspace& ws, const Grid& g, std::span<const float> samples, bool complex, std::size_t start) {
  const float* mix = ws.mixer.data();
  if (complex) {
    const float* x = samples.data() + 2 * start;
    for (std::size_t n = 0; n < g.W; ++n) {
      const float xr = x[2 * n], xi = x[2 * n + 1];
      const float mr = mix[2 * n], mi = mix[2 * n + 1];
      ws.in[n][0] = xr * mr - xi * mi;
      ws.in[n][1] = xr * mi + xi * mr;
    }
  } else {
    const float* x = samples.data() + start;
    for (std::size_t n = 0; n < g.W; ++n) {
      ws.in[n][0] = x[n] * mix[2 * n];
      ws.in[n][1] = x[n] * mix[2 * n + 1];
    }
  }
  for (std::size_t n = g.W; n < g.M; ++n) ws.in[n][0] = ws.in[n][1] = 0.0f;
}

// Adds the power of the window's correlation with one replica, lags 0..N-1, into acc.
void addCorrelationPower(Workspace& ws, const Grid& g, const std::vector<float>& replica) {
  const float* r = replica.data();
  for (std::size_t n = 0; n < g.M; ++n) {
    const float ar = ws.X[n][0], ai = ws.X[n][1];
    ws.prod[n][0] = ar * r[2 * n] - ai * r[2 * n + 1];
    ws.prod[n][1] = ar * r[2 * n + 1] + ai * r[2 * n];
  }
  fftwf_execute(ws.inv.p);
  for (std::size_t n = 0; n < g.N; ++n) ws.acc[n] += ws.out[n][0] * ws.out[n][0] + ws.out[n][1] * ws.out[n][1];
}

// The non-coherent power of every code lag of one Doppler bin, into ws.acc.
void searchBin(Workspace& ws, const Grid& g, const AcqSettings& s, std::span<const float> samples,
               const ReplicaSpectra& replicas, int bin) {
  const double doppler = g.dopplerHz(bin);
  fillMixer(ws.mixer, g.W, s.ifHz + doppler, s.sampleRateHz);
  const double period = g.periodSamples(s.sampleRateHz, doppler);
  std::fill(ws.acc.begin(), ws.acc.end(), 0.0f);
  for (int k = 0; k < g.K; ++k) {
    loadWindow(ws, g, samples, s.complexSamples, static_cast<std::size_t>(std::llround(k * period)));
    fftwf_execute(ws.fwd.p);
    for (const auto& replica : replicas) addCorrelationPower(ws, g, replica);
  }
}

// What the search keeps of one bin.
struct BinPeak {
  double powerSum = 0.0;  // over its lags, for the noise floor
  float peak = -1.0f;     // its highest cell (the first of equals)
  std::size_t lag = 0;
};

// What the search keeps of all bins. Each bin is summed on its own and the bins are then
// combined in order, so the outcome is the same however the bins are shared out.
struct SearchTotals {
  std::vector<BinPeak> bins;
  std::vector<float> maxOverBins;  // per lag, the highest cell of any bin
};

// Searches the bins whose index `next` hands out, merging each bin's cells into this
// thread's maxOverBins.
void searchBins(const Grid& g, const AcqSettings& s, std::span<const float> samples, const ReplicaSpectra& replicas,
                std::atomic<int>& next, std::vector<BinPeak>& bins, std::vector<float>& maxOverBins) {
  Workspace ws(g);
  maxOverBins.assign(g.N, 0.0f);
  for (int bin = next++; bin < g.bins(); bin = next++) {
    searchBin(ws, g, s, samples, replicas, bin);
    BinPeak p;
    for (std::size_t n = 0; n < g.N; ++n) {
      const float v = ws.acc[n];
      p.powerSum += v;
      if (v > maxOverBins[n]) maxOverBins[n] = v;
      if (v > p.peak) {
        p.peak = v;
        p.lag = n;
      }
    }
    bins[static_cast<std::size_t>(bin)] = p;
  }
}

unsigned threadCount(const AcqSettings& s, int bins) {
  unsigned n = s.threads != 0 ? s.threads : std::max(1u, std::thread::hardware_concurrency());
  return std::min(n, static_cast<unsigned>(bins));
}

SearchTotals searchAllBins(const Grid& g, const AcqSettings& s, std::span<const float> samples,
                           const ReplicaSpectra& replicas) {
  SearchTotals t;
  t.bins.resize(static_cast<std::size_t>(g.bins()));
  const unsigned threads = threadCount(s, g.bins());
  std::vector<std::vector<float>> maxima(threads);
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  std::mutex failureMutex;
  for (unsigned k = 1; k < threads; ++k) {
    pool.emplace_back([&, k] {
      try {
        searchBins(g, s, samples, replicas, next, t.bins, maxima[k]);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failureMutex);
        if (!failure) failure = std::current_exception();
        next = g.bins();
      }
    });
  }
  try {
    searchBins(g, s, samples, replicas, next, t.bins, maxima[0]);
  } catch (...) {
    next = g.bins();
    for (auto& th : pool) th.join();
    throw;
  }
  for (auto& th : pool) th.join();
  if (failure) std::rethrow_exception(failure);
  t.maxOverBins = std::move(maxima[0]);
  for (unsigned k = 1; k < threads; ++k) {
    for (std::size_t n = 0; n < g.N; ++n) t.maxOverBins[n] = std::max(t.maxOverBins[n], maxima[k][n]);
  }
  return t;
}

// The bin holding the highest cell; the first of equals, as a search in bin order finds.
int winningBin(const SearchTotals& t) {
  int best = 0;
  for (int b = 1; b < static_cast<int>(t.bins.size()); ++b) {
    if (t.bins[static_cast<std::size_t>(b)].peak > t.bins[static_cast<std::size_t>(best)].peak) best = b;
  }
  return best;
}

// Highest cell at least the correlation's width (1.5 chips) from the peak in code lag,
// over all bins.
float runnerUp(const SearchTotals& t, const Grid& g, std::size_t peakLag, double fs) {
  const double exclusion = 1.5 * fs / g.info->chipsPerSecond;
  const double N = static_cast<double>(g.N);
  float second = 0.0f;
  for (std::size_t n = 0; n < g.N; ++n) {
    double d = std::fabs(static_cast<double>(n) - static_cast<double>(peakLag));
    d = std::min(d, N - d);
    if (d > exclusion && t.maxOverBins[n] > second) second = t.maxOverBins[n];
  }
  return second;
}

// Peak position in samples, between samples from the amplitudes either side.
double subSampleLag(const std::vector<float>& powers, std::size_t peakLag, const Grid& g, double fs) {
  const std::size_t N = g.N;
  double lag = static_cast<double>(peakLag);
  const double a = std::sqrt(powers[(peakLag + N - 1) % N]);
  const double p = std::sqrt(powers[peakLag]);
  const double c = std::sqrt(powers[(peakLag + 1) % N]);
  const double den = a - 2.0 * p + c;
  if (den < 0.0) lag += std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
  // When every chip (half chip with BOC) lasts a whole number of samples, a delay anywhere
  // in the sample before the peak lag gives the very same samples, so the peak sits at the
  // end of that interval and the sides are symmetric: report its middle instead.
  const double interval = fs / (g.info->chipsPerSecond * (g.info->boc ? 2.0 : 1.0));
  if (std::fabs(interval - std::round(interval)) < 1e-6 * interval) lag -= 0.5;
  return lag;
}

// The code phase at the first sample when chip 0 arrives `lag` samples into the record.
double codePhaseAtStart(double lag, double dopplerHz, const Grid& g, double fs) {
  const double L = g.info->codeLength;
  const double chipRate = g.info->chipsPerSecond * (1.0 + dopplerHz / g.info->carrierHz);
  double phase = std::fmod(-lag * chipRate / fs, L);
  if (phase < 0.0) phase += L;
  if (phase >= L) phase -= L;
  return phase;
}

// A cell of noise alone is the power of 2K complex Gaussian correlations (K periods, two
// components): gamma-distributed with shape 2K and the mean of the grid as its mean (the
// signal's few cells hardly move that). Near the top of the noise, the gap between the
// highest and the next highest independent cell is about exponential with mean 1/h, h
// the gamma hazard rate there, whatever K is. A ratio of the two highest cells instead
// tends to 1 + (signal over noise of one period) as K grows and never crosses 2 for a
// weak signal, so more periods could not help; the gap in units of 1/h keeps growing
// with sqrt(K). Noise alone gives 1 + Exp(1)/kGapScale, a gap of kGapScale or more
// happens once in e^kGapScale searches.
double peakMetric(const SearchTotals& t, const Grid& g, float peak, float second) {
  constexpr double kGapScale = 14.0;
  double cellSum = 0.0;
  for (const BinPeak& b : t.bins) cellSum += b.powerSum;
  const double shape = 2.0 * g.K;
  const double cells = static_cast<double>(g.N) * g.bins();
  const double theta = cellSum / cells / shape;  // gamma scale
  // Input without power (all zero) or with non-finite samples leaves no peak to measure:
  // that is no signal, however the ratio would come out.
  const bool usable = std::isfinite(cellSum) && theta > 0.0 && second > 0.0f && std::isfinite(peak);
  if (!usable) return 0.0;
  return 1.0 + (static_cast<double>(peak) - second) / theta * gammaHazard(shape, second / theta) / kGapScale;
}

}  // namespace

std::size_t acqSamplesNeeded(const AcqSettings& settings) {
  return samplesNeeded(makeGrid(settings), settings.sampleRateHz);
}

AcqResult acquire(std::span<const float> samples, const AcqSettings& s) {
  const Grid g = makeGrid(s);
  const std::size_t count = s.complexSamples ? samples.size() / 2 : samples.size();
  const std::size_t needed = samplesNeeded(g, s.sampleRateHz);
  if (count < needed) {
    throw std::invalid_argument("acquisition needs " + std::to_string(needed) + " samples, got " +
                                std::to_string(count));
  }
  Workspace ws(g);
  const ReplicaSpectra replicas = replicaSpectra(g, s, ws);
  const SearchTotals totals = searchAllBins(g, s, samples, replicas);

  const int bin = winningBin(totals);
  const BinPeak& top = totals.bins[static_cast<std::size_t>(bin)];
  const float second = runnerUp(totals, g, top.lag, s.sampleRateHz);
  // The winning bin's cells once more, for the interpolation around its peak.
  searchBin(ws, g, s, samples, replicas, bin);

  AcqResult r{};
  r.dopplerHz = g.dopplerHz(bin);
  r.codePhaseChips = codePhaseAtStart(subSampleLag(ws.acc, top.lag, g, s.sampleRateHz), r.dopplerHz, g, s.sampleRateHz);
  r.peakMetric = peakMetric(totals, g, top.peak, second);
  r.found = std::isfinite(r.peakMetric) && r.peakMetric >= kAcqThreshold;
  return r;
}

}  // namespace galtrack
