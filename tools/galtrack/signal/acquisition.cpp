#include "acquisition.hpp"
#include "acquisition_lanes.hpp"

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

// log Q(a, u), Q the regularised upper incomplete gamma function: by the continued fraction
// Q = e^-u u^a / Gamma(a) / (u+1-a- 1(1-a)/(u+3-a- 2(2-a)/(u+5-a- ...))) where it converges
// well (u > a + 1), else as 1 - P with P from its series
// P = e^-u u^a / Gamma(a+1) * sum_n u^n / ((a+1)...(a+n)).
double logUpperGamma(double a, double u) {
  const double logPrefix = -u + a * std::log(u) - std::lgamma(a);
  if (u > a + 1.0) {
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
      if (std::fabs(delta - 1.0) < 1e-14) break;
    }
    return logPrefix + std::log(f);
  }
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 100000 && term > 1e-17 * sum; ++n) {
    term *= u / (a + n);
    sum += term;
  }
  const double p = std::exp(logPrefix - std::log(a)) * sum;
  return std::log1p(-std::min(p, 1.0 - 1e-300));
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
  double threshold;  // on a cell over its bin's noise scale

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
  g.threshold = detectionThreshold(g.K, s.falseAlarmPerCell);
  return g;
}

std::size_t samplesNeeded(const Grid& g, double fs) {
  // The longest period in samples belongs to the most negative Doppler.
  const double longest = g.periodSamples(fs, g.dopplerHz(0));
  return static_cast<std::size_t>(std::llround((g.K - 1) * longest)) + g.W;
}

// Windows transformed before the replicas are taken to them: each replica's spectrum is
// then read once for all of them, while it is in cache, and so is each PRN's sum.
constexpr int kWindowsAtOnce = 8;

// FFT buffers and plans of one thread.
struct Workspace {
  CBuf in, X, prod, out;
  Plan fwd, inv;
  std::vector<CBuf> windows;  // spectra of the windows of one group
  std::vector<float> mixer;  // interleaved cos, -sin of one window
  std::vector<std::vector<float>> acc;  // the powers of one bin, per PRN

  Workspace(const Grid& g, std::size_t prns)
      : in(allocC(g.M)),
        X(allocC(g.M)),
        prod(allocC(g.M)),
        out(allocC(g.M)),
        fwd(static_cast<int>(g.M), in.get(), X.get(), FFTW_FORWARD),
        inv(static_cast<int>(g.M), prod.get(), out.get(), FFTW_BACKWARD),
        mixer(2 * g.W),
        acc(prns, std::vector<float>(g.N)) {
    if (prns == 0) return;  // a workspace for the replicas alone
    for (int k = 0; k < std::min(g.K, kWindowsAtOnce); ++k) windows.push_back(allocC(g.M));
  }
};

// Conjugated spectra of one period of each component at fs, interleaved re, -im.
using ReplicaSpectra = std::array<std::vector<float>, 2>;

ReplicaSpectra replicaSpectra(const Grid& g, const AcqSettings& s, int prn, Workspace& ws) {
  const SignalInfo& info = *g.info;
  const galcodes::Code comps[2] = {info.data, info.pilot};
  ReplicaSpectra spectra;
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> code = galcodes::primaryCode(comps[c], prn);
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

// Adds the power of a window's correlation with one replica, lags 0..N-1, into acc.
void addCorrelationPower(Workspace& ws, const Grid& g, const fftwf_complex* window, const std::vector<float>& replica,
                         std::vector<float>& acc) {
  multiplySpectra(&window[0][0], replica.data(), &ws.prod[0][0], g.M);
  fftwf_execute(ws.inv.p);
  addPowers(&ws.out[0][0], acc.data(), g.N);
}

// The non-coherent power of every code lag of one Doppler bin into ws.acc, for every PRN:
// each window is wiped off and transformed once, then correlated with each replica. Each
// PRN's sums take the windows in order, whatever their grouping.
void searchBin(Workspace& ws, const Grid& g, const AcqSettings& s, std::span<const float> samples,
               const std::vector<ReplicaSpectra>& replicas, int bin) {
  const double doppler = g.dopplerHz(bin);
  fillMixer(ws.mixer, g.W, s.ifHz + doppler, s.sampleRateHz);
  const double period = g.periodSamples(s.sampleRateHz, doppler);
  for (auto& acc : ws.acc) std::fill(acc.begin(), acc.end(), 0.0f);
  const int group = static_cast<int>(ws.windows.size());
  for (int first = 0; first < g.K; first += group) {
    const int count = std::min(group, g.K - first);
    for (int j = 0; j < count; ++j) {
      const auto start = static_cast<std::size_t>(std::llround((first + j) * period));
      loadWindow(ws, g, samples, s.complexSamples, start);
      fftwf_execute_dft(ws.fwd.p, ws.in.get(), ws.windows[static_cast<std::size_t>(j)].get());
    }
    for (std::size_t p = 0; p < replicas.size(); ++p) {
      for (int j = 0; j < count; ++j) {
        for (const auto& replica : replicas[p]) {
          addCorrelationPower(ws, g, ws.windows[static_cast<std::size_t>(j)].get(), replica, ws.acc[p]);
        }
      }
    }
  }
}

// What the search keeps of one bin of one PRN.
struct BinPeak {
  double noiseScale = 0.0;  // theta: the mean of the bin's cells over 2K
  float peak = -1.0f;       // its highest cell (the first of equals)
  std::size_t lag = 0;
  float before = 0.0f, after = 0.0f;  // the cells either side of the peak, for its position
  std::size_t overThreshold = 0;
  bool usable = false;  // a finite noise scale above 0 and a finite peak
};

BinPeak binPeak(const std::vector<float>& acc, const Grid& g) {
  BinPeak p;
  double sum = 0.0;
  for (std::size_t n = 0; n < g.N; ++n) {
    const float v = acc[n];
    sum += v;
    if (v > p.peak) {
      p.peak = v;
      p.lag = n;
    }
  }
  p.noiseScale = sum / static_cast<double>(g.N) / (2.0 * g.K);
  p.usable = std::isfinite(sum) && p.noiseScale > 0.0 && std::isfinite(p.peak);
  if (!p.usable) return p;
  p.before = acc[(p.lag + g.N - 1) % g.N];
  p.after = acc[(p.lag + 1) % g.N];
  const double level = g.threshold * p.noiseScale;
  for (std::size_t n = 0; n < g.N; ++n) p.overThreshold += acc[n] >= level;
  return p;
}

// Searches the bins whose index `next` hands out; each bin's peaks land in their own
// places of `bins` (per PRN, per bin), so the outcome does not depend on the threads.
void searchBins(const Grid& g, const AcqSettings& s, std::span<const float> samples,
                const std::vector<ReplicaSpectra>& replicas, std::atomic<int>& next,
                std::vector<std::vector<BinPeak>>& bins) {
  Workspace ws(g, replicas.size());
  for (int bin = next++; bin < g.bins(); bin = next++) {
    searchBin(ws, g, s, samples, replicas, bin);
    for (std::size_t p = 0; p < replicas.size(); ++p) bins[p][static_cast<std::size_t>(bin)] = binPeak(ws.acc[p], g);
  }
}

unsigned threadCount(const AcqSettings& s, int bins) {
  unsigned n = s.threads != 0 ? s.threads : std::max(1u, std::thread::hardware_concurrency());
  return std::min(n, static_cast<unsigned>(bins));
}

// Runs work(k) on k = 0..threads-1, the first on this thread; the first failure is thrown
// once all have ended, `stop` called at a failure so that the others end soon.
template <class Work, class Stop>
void onThreads(unsigned threads, Work work, Stop stop) {
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  std::mutex failureMutex;
  const auto guarded = [&](unsigned k) {
    try {
      work(k);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
      stop();
    }
  };
  for (unsigned k = 1; k < threads; ++k) pool.emplace_back(guarded, k);
  guarded(0);
  for (auto& th : pool) th.join();
  if (failure) std::rethrow_exception(failure);
}

// Per PRN, per bin.
std::vector<std::vector<BinPeak>> searchAllBins(const Grid& g, const AcqSettings& s, std::span<const float> samples,
                                                const std::vector<ReplicaSpectra>& replicas) {
  std::vector<std::vector<BinPeak>> bins(replicas.size(), std::vector<BinPeak>(static_cast<std::size_t>(g.bins())));
  std::atomic<int> next{0};
  onThreads(
      threadCount(s, g.bins()), [&](unsigned) { searchBins(g, s, samples, replicas, next, bins); },
      [&] { next = g.bins(); });
  return bins;
}

// The bin whose peak stands highest over its noise; the first of equals, as a search in
// bin order finds. -1 when no bin is usable.
int winningBin(const std::vector<BinPeak>& bins) {
  int best = -1;
  double bestMetric = 0.0;
  for (int b = 0; b < static_cast<int>(bins.size()); ++b) {
    const BinPeak& p = bins[static_cast<std::size_t>(b)];
    if (!p.usable) continue;
    const double metric = p.peak / p.noiseScale;
    if (best < 0 || metric > bestMetric) {
      best = b;
      bestMetric = metric;
    }
  }
  return best;
}

// Peak position in samples, between samples from the amplitudes either side.
double subSampleLag(const BinPeak& p, const Grid& g, double fs) {
  double lag = static_cast<double>(p.lag);
  const double a = std::sqrt(p.before);
  const double m = std::sqrt(p.peak);
  const double c = std::sqrt(p.after);
  const double den = a - 2.0 * m + c;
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

// sin(pi x) / (pi x)
double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(kTwoPi / 2.0 * x) / (kTwoPi / 2.0 * x); }

// The share of the winner's power a neighbouring bin holds when the signal lies a quarter
// of a step from the winner's centre: a coherent sum over T seconds off by f Hz keeps
// sinc^2(f T) of the power. Steps finer than 1 / (2T) make the share large (0.94 for E1's
// 50 Hz over 4 ms), so that a fixed share would call every peak an edge.
double edgeShare(const Grid& g) {
  const double stepT = g.stepHz * g.info->codePeriodS();
  const double nearer = sinc(0.25 * stepT), farther = sinc(0.75 * stepT);
  return farther * farther / (nearer * nearer);
}

// A neighbouring bin holding at least edgeShare of the winner's power at the same code lag
// (within a sample) puts the signal nearer the edge between them than the winner's centre.
bool atBinEdge(const std::vector<BinPeak>& bins, int winner, const Grid& g) {
  const BinPeak& w = bins[static_cast<std::size_t>(winner)];
  const double share = edgeShare(g);
  for (int b : {winner - 1, winner + 1}) {
    if (b < 0 || b >= static_cast<int>(bins.size())) continue;
    const BinPeak& n = bins[static_cast<std::size_t>(b)];
    const std::size_t d = n.lag > w.lag ? n.lag - w.lag : w.lag - n.lag;
    if (n.usable && d <= 1 && n.peak >= share * w.peak) return true;
  }
  return false;
}

AcqResult decide(const std::vector<BinPeak>& bins, const Grid& g, double fs) {
  AcqResult r{};
  r.threshold = g.threshold;
  r.cells = g.N * bins.size();
  for (const BinPeak& p : bins) r.cellsOverThreshold += p.overThreshold;
  const int bin = winningBin(bins);
  if (bin < 0) return r;  // no power, or values that are not finite: nothing to find
  const BinPeak& top = bins[static_cast<std::size_t>(bin)];
  r.dopplerHz = g.dopplerHz(bin);
  r.codePhaseChips = codePhaseAtStart(subSampleLag(top, g, fs), r.dopplerHz, g, fs);
  r.peakMetric = top.peak / top.noiseScale;
  r.found = r.peakMetric >= r.threshold;
  r.atBinEdge = atBinEdge(bins, bin, g);
  return r;
}

void requirePrn(int prn) {
  if (prn < 1 || prn > galcodes::kMaxPrn) {
    throw std::invalid_argument("PRN " + std::to_string(prn) + " outside 1.." + std::to_string(galcodes::kMaxPrn));
  }
}

}  // namespace

std::size_t acqSamplesNeeded(const AcqSettings& settings) {
  return samplesNeeded(makeGrid(settings), settings.sampleRateHz);
}

double detectionThreshold(int nonCoherentPeriods, double falseAlarmPerCell) {
  if (nonCoherentPeriods < 1) throw std::invalid_argument("need at least one period");
  if (!(falseAlarmPerCell > 0.0 && falseAlarmPerCell < 1.0)) {
    throw std::invalid_argument("the false-alarm probability per cell must lie in (0, 1)");
  }
  // log Q(a, u) falls steadily with u: bisection on it, from a bracket that holds the root.
  const double a = 2.0 * nonCoherentPeriods;
  const double target = std::log(falseAlarmPerCell);
  double lo = 1e-9, hi = a + 10.0;
  while (logUpperGamma(a, hi) > target) hi *= 2.0;
  for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (logUpperGamma(a, mid) > target ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

std::vector<AcqResult> acquireAll(std::span<const float> samples, const AcqSettings& s, std::span<const int> prns) {
  const Grid g = makeGrid(s);
  for (int prn : prns) requirePrn(prn);
  const std::size_t count = s.complexSamples ? samples.size() / 2 : samples.size();
  const std::size_t needed = samplesNeeded(g, s.sampleRateHz);
  if (count < needed) {
    throw std::invalid_argument("acquisition needs " + std::to_string(needed) + " samples, got " +
                                std::to_string(count));
  }
  std::vector<ReplicaSpectra> replicas;
  {
    Workspace ws(g, 0);
    for (int prn : prns) replicas.push_back(replicaSpectra(g, s, prn, ws));
  }
  const auto bins = searchAllBins(g, s, samples, replicas);
  std::vector<AcqResult> results;
  for (const auto& perBin : bins) results.push_back(decide(perBin, g, s.sampleRateHz));
  return results;
}

AcqResult acquire(std::span<const float> samples, const AcqSettings& s) {
  const int prn = s.prn;
  return acquireAll(samples, s, std::span<const int>(&prn, 1)).front();
}

}  // namespace galtrack
