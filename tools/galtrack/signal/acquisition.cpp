#include "acquisition.hpp"
#include "acquisition_lanes.hpp"
#include "common/cores.hpp"
#include "fft_plan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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

// log Q(a, u), Q the regularised upper incomplete gamma function: by the continued fraction
// Q = e^-u u^a / Gamma(a) / (u+1-a- 1(1-a)/(u+3-a- 2(2-a)/(u+5-a- ...))) where it converges
// well (u > a + 1), else as 1 - P with P from its series
// P = e^-u u^a / Gamma(a+1) * sum_n u^n / ((a+1)...(a+n)).
double logUpperGamma(double a, double u) {
  // lgamma_r: std::lgamma sets the global signgam, a data race between searches on
  // several threads.
  int sign = 0;
  const double logPrefix = -u + a * std::log(u) - lgamma_r(a, &sign);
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

// Candidates per PRN at most, whatever the settings ask.
constexpr int kMaxCandidates = 16;
// Cells whose lags lie this close (in samples) belong to one correlation peak.
constexpr std::size_t kSamePeakLags = 2;

// The confirmation's cells around a candidate: Doppler offsets of a third of the screen's
// step (so that no carrier in the bin is more than a sixth of a step from one), and delays
// in half samples from a sample before the candidate's lag to a sample after it.
constexpr int kConfirmDopplers = 3;
constexpr int kConfirmLags = 5;
constexpr double kConfirmDopplerStepOfBin = 1.0 / 3.0;
constexpr double kConfirmLagStepSamples = 0.5;
// The confirmation starts this many periods after the screen's first window, a period
// after the screen's last sample.
constexpr int kConfirmGapPeriods = 2;

// The search grid: what the settings and the signal decide before any sample is read.
struct Grid {
  const SignalInfo* info;
  double stepHz;
  int halfBins;
  std::size_t N;  // samples of the replica: one code period
  std::size_t W;  // samples of a window: two periods
  std::size_t M;  // FFT length, W or a little more
  int K;          // the screen's periods
  double screenFalseAlarmPerCell;
  double threshold;  // the screen's, on a cell over its bin's noise scale
  int candidates;    // kept per PRN at most
  int confirmPeriods;  // asked for

  int bins() const { return 2 * halfBins + 1; }
  double dopplerHz(int bin) const { return (bin - halfBins) * stepHz; }
  double confirmDopplerHz(int bin, int cell) const {
    return dopplerHz(bin) + (cell - kConfirmDopplers / 2) * kConfirmDopplerStepOfBin * stepHz;
  }
  // Received code period in samples at this Doppler: windows start at whole periods so
  // that the code phase stays put.
  double periodSamples(double fs, double dopplerHz) const {
    return fs * info->codePeriodS() / (1.0 + dopplerHz / info->carrierHz);
  }
  // First sample of the screen's window k at the bin's Doppler.
  std::size_t windowStart(double fs, int bin, int k) const {
    return static_cast<std::size_t>(std::llround(k * periodSamples(fs, dopplerHz(bin))));
  }
  // First sample of confirmation period k at this Doppler.
  std::size_t confirmStart(double fs, double dopplerHz, int k) const {
    return static_cast<std::size_t>(std::llround((K + kConfirmGapPeriods + k) * periodSamples(fs, dopplerHz)));
  }
};

Grid makeGrid(const AcqSettings& s) {
  Grid g{};
  g.info = &signalInfo(s.band);
  if (!(s.sampleRateHz > 0.0) || !std::isfinite(s.sampleRateHz)) {
    throw std::invalid_argument("sample rate must be positive");
  }
  if (s.screenPeriods < 1 || s.confirmPeriods < 1) throw std::invalid_argument("need at least one period");
  if (s.candidatesPerPrn < 1 || s.candidatesPerPrn > kMaxCandidates) {
    throw std::invalid_argument("candidates per PRN must lie in 1.." + std::to_string(kMaxCandidates));
  }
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
  g.K = s.screenPeriods;
  g.screenFalseAlarmPerCell = s.screenFalseAlarmPerCell;
  g.threshold = detectionThreshold(g.K, s.screenFalseAlarmPerCell);
  g.candidates = s.candidatesPerPrn;
  g.confirmPeriods = s.confirmPeriods;
  detectionThreshold(1, s.falseAlarmPerCell);  // refuses a bad probability before any work
  return g;
}

// Samples that `periods` confirmation periods read: the last period's start at the most
// negative Doppler, then the latest lag, a sample before and after it and the replica.
std::size_t confirmSamplesNeeded(const Grid& g, double fs, int periods) {
  const std::size_t lastStart = g.confirmStart(fs, g.confirmDopplerHz(0, 0), periods - 1);
  return lastStart + 2 * g.N;
}

// Fits the search to `samples`: the confirmation over as many periods as they hold up to
// those asked for, and when they hold not one beside the whole screen, the screen over as
// many as leave one. Returns the confirmation's periods; 0 if the samples hold not one
// period of each.
int fitToSamples(Grid& g, double fs, std::size_t samples) {
  int k = g.confirmPeriods;
  while (k > 0 && confirmSamplesNeeded(g, fs, k) > samples) --k;
  if (k > 0) return k;
  while (g.K > 1 && confirmSamplesNeeded(g, fs, 1) > samples) --g.K;
  g.threshold = detectionThreshold(g.K, g.screenFalseAlarmPerCell);
  return confirmSamplesNeeded(g, fs, 1) <= samples ? 1 : 0;
}

// Windows transformed before the replicas are taken to them: each replica's spectrum is
// then read once for all of them, while it is in cache, and so is each PRN's sum.
constexpr int kWindowsAtOnce = 8;

// FFT buffers and plans of one thread.
struct Workspace {
  CBuf in, X, prod, out;
  FftPlan fwd, inv;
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

// The value of the replica of one component `delaySamples` after sample 0 of its period:
// the code chip (with its BOC(1,1) half) then, 0 outside the period.
float replicaSample(const SignalInfo& info, const std::vector<float>& code, double fs, double n, double delaySamples) {
  const double phase = (n - delaySamples) * info.chipsPerSecond / fs;
  if (!(phase >= 0.0)) return 0.0f;
  const auto chip = static_cast<std::size_t>(phase);
  if (chip >= code.size()) return 0.0f;
  return code[chip] * (info.boc ? bocSign(phase - static_cast<double>(chip)) : 1.0f);
}

// Conjugated spectra of one period of each component at fs, interleaved re, -im.
using ReplicaSpectra = std::array<std::vector<float>, 2>;

ReplicaSpectra replicaSpectra(const Grid& g, const AcqSettings& s, int prn, Workspace& ws) {
  const SignalInfo& info = *g.info;
  const galcodes::Code comps[2] = {info.data, info.pilot};
  ReplicaSpectra spectra;
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> code = galcodes::primaryCode(comps[c], prn);
    for (std::size_t n = 0; n < g.M; ++n) {
      ws.in[n][0] = n < g.N ? replicaSample(info, code, s.sampleRateHz, static_cast<double>(n), 0.0) : 0.0f;
      ws.in[n][1] = 0.0f;
    }
    ws.fwd.execute();
    spectra[c].resize(2 * g.M);
    for (std::size_t n = 0; n < g.M; ++n) {
      spectra[c][2 * n] = ws.X[n][0];
      spectra[c][2 * n + 1] = -ws.X[n][1];
    }
  }
  return spectra;
}

// Carrier wipe-off for `count` samples; the phase at each window start only turns the
// correlation and drops out of the power. Re-anchored to limit recurrence drift.
void fillMixer(std::vector<float>& mixer, std::size_t count, double freqHz, double fs) {
  const double wr = std::cos(kTwoPi * freqHz / fs), wi = -std::sin(kTwoPi * freqHz / fs);
  double zr = 1.0, zi = 0.0;
  for (std::size_t n = 0; n < count; ++n) {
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

// `count` samples from `start` times the mixer, into out as interleaved re, im: complex
// samples by the spectrum product's lanes, whose products are the same (std::complex
// multiplication without -ffast-math is a library call).
void wipeOff(const float* mix, std::span<const float> samples, bool complex, std::size_t start, std::size_t count,
             float* out) {
  if (complex) {
    multiplyComplex(samples.data() + 2 * start, mix, out, count);
  } else {
    const float* x = samples.data() + start;
    for (std::size_t n = 0; n < count; ++n) {
      out[2 * n] = x[n] * mix[2 * n];
      out[2 * n + 1] = x[n] * mix[2 * n + 1];
    }
  }
}

// One window of samples from `start`, wiped off, into the FFT input; zero-padded to M.
void loadWindow(Workspace& ws, const Grid& g, std::span<const float> samples, bool complex, std::size_t start) {
  wipeOff(ws.mixer.data(), samples, complex, start, g.W, &ws.in[0][0]);
  for (std::size_t n = g.W; n < g.M; ++n) ws.in[n][0] = ws.in[n][1] = 0.0f;
}

// Adds the power of a window's correlation with one replica, lags 0..N-1, into acc.
void addCorrelationPower(Workspace& ws, const Grid& g, const fftwf_complex* window, const std::vector<float>& replica,
                         std::vector<float>& acc) {
  multiplyComplex(&window[0][0], replica.data(), &ws.prod[0][0], g.M);
  ws.inv.execute();
  addPowers(&ws.out[0][0], acc.data(), g.N);
}

// The non-coherent power of every code lag of one Doppler bin into ws.acc, for every PRN:
// each window is wiped off and transformed once, then correlated with each replica. Each
// PRN's sums take the windows in order, whatever their grouping.
void searchBin(Workspace& ws, const Grid& g, const AcqSettings& s, std::span<const float> samples,
               const std::vector<ReplicaSpectra>& replicas, int bin) {
  fillMixer(ws.mixer, g.W, s.ifHz + g.dopplerHz(bin), s.sampleRateHz);
  for (auto& acc : ws.acc) std::fill(acc.begin(), acc.end(), 0.0f);
  const int group = static_cast<int>(ws.windows.size());
  for (int first = 0; first < g.K; first += group) {
    const int count = std::min(group, g.K - first);
    for (int j = 0; j < count; ++j) {
      loadWindow(ws, g, samples, s.complexSamples, g.windowStart(s.sampleRateHz, bin, first + j));
      ws.fwd.execute(ws.in.get(), ws.windows[static_cast<std::size_t>(j)].get());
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

std::size_t lagDistance(std::size_t a, std::size_t b, std::size_t N) {
  const std::size_t d = a > b ? a - b : b - a;
  return std::min(d, N - d);
}

struct Cell {
  float value = 0.0f;
  std::size_t lag = 0;
};

// What the screen keeps of one bin of one PRN.
struct BinPeak {
  double noiseScale = 0.0;  // theta: the mean of the bin's cells over 2K
  float peak = -1.0f;       // its highest cell (the first of equals)
  std::size_t lag = 0;
  std::size_t overThreshold = 0;
  bool usable = false;  // a finite noise scale above 0 and a finite peak
  // Its highest cells over the threshold, at most one per correlation peak.
  std::array<Cell, kMaxCandidates> kept{};
  int keptCount = 0;

  // A cell near one kept is the same peak, the higher of them standing for it; else it
  // takes the place of the lowest kept when there is no room.
  void keep(Cell c, int limit, std::size_t N) {
    for (int i = 0; i < keptCount; ++i) {
      if (lagDistance(kept[static_cast<std::size_t>(i)].lag, c.lag, N) <= kSamePeakLags) {
        if (c.value > kept[static_cast<std::size_t>(i)].value) kept[static_cast<std::size_t>(i)] = c;
        return;
      }
    }
    if (keptCount < limit) {
      kept[static_cast<std::size_t>(keptCount++)] = c;
      return;
    }
    auto lowest = std::min_element(kept.begin(), kept.begin() + keptCount,
                                   [](const Cell& a, const Cell& b) { return a.value < b.value; });
    if (c.value > lowest->value) *lowest = c;
  }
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
  const double level = g.threshold * p.noiseScale;
  for (std::size_t n = 0; n < g.N; ++n) {
    if (acc[n] < level) continue;
    ++p.overThreshold;
    p.keep({acc[n], n}, g.candidates, g.N);
  }
  return p;
}

unsigned threadCount(const AcqSettings& s, std::size_t jobs) {
  const unsigned n = s.threads != 0 ? s.threads : toolkit::usableCores();
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(n, jobs)));
}

// Threads kept for the acquisition's stages, which hand them their work rather than each
// starting threads of its own: a thread's end hands its stack back to the kernel
// (madvise, a TLB shootdown on every core), and a search has four or five stages. One
// stage at a time uses them; a search on another thread meanwhile starts its own. They
// wait for work until the process ends, which ends them with it, at no cost: joined at
// its exit, each would hand its stack back first.
class StageCrew {
 public:
  static StageCrew& shared() {
    static StageCrew* const crew = new StageCrew;
    return *crew;
  }

  // Runs work(k) for k = 0..count-1, k = 0 on the calling thread, and returns once all
  // have returned; false, with nothing run, when another stage has the crew. work must
  // not throw; std::system_error, with nothing run, when a thread cannot start.
  bool tryRun(unsigned count, const std::function<void(unsigned)>& work) {
    const std::unique_lock<std::mutex> own(use_, std::try_to_lock);
    if (!own.owns_lock()) return false;
    {
      const std::lock_guard<std::mutex> lock(m_);
      while (threads_ + 1 < count) {
        std::thread([this, k = static_cast<unsigned>(threads_) + 1] { serve(k); }).detach();
        ++threads_;
      }
      work_ = &work;
      helpers_ = count - 1;
      finished_ = 0;
      ++stage_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [&] { return finished_ == helpers_; });
    work_ = nullptr;
    return true;
  }

 private:
  StageCrew() = default;

  // Thread k (from 1) takes part in every stage that wants at least k helpers.
  [[noreturn]] void serve(unsigned k) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return stage_ != seen; });
      seen = stage_;
      if (k > helpers_) continue;
      const std::function<void(unsigned)>* work = work_;
      lock.unlock();
      (*work)(k);
      lock.lock();
      if (++finished_ == helpers_) done_.notify_one();
    }
  }

  std::mutex use_;  // held by the stage that has the crew
  std::mutex m_;
  std::condition_variable wake_, done_;
  unsigned threads_ = 0;  // started, each waiting in serve
  const std::function<void(unsigned)>* work_ = nullptr;
  unsigned helpers_ = 0, finished_ = 0;
  std::uint64_t stage_ = 0;
};

// Runs work(k) on k = 0..threads-1, the first on this thread; the first failure is thrown
// once all have ended, `stop` called at a failure so that the others end soon.
template <class Work, class Stop>
void onThreads(unsigned threads, Work work, Stop stop) {
  std::exception_ptr failure;
  std::mutex failureMutex;
  const std::function<void(unsigned)> guarded = [&](unsigned k) {
    try {
      work(k);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
      stop();
    }
  };
  if (threads <= 1 || !StageCrew::shared().tryRun(threads, guarded)) {
    std::vector<std::thread> pool;
    try {
      for (unsigned k = 1; k < threads; ++k) pool.emplace_back(guarded, k);
    } catch (...) {  // a thread that cannot start: those started are stopped and joined
      stop();
      for (auto& th : pool) th.join();
      throw;
    }
    guarded(0);
    for (auto& th : pool) th.join();
  }
  if (failure) std::rethrow_exception(failure);
}

// Hands out jobs 0..count-1 in order to `threads` threads, each with the state (its
// workspace) that makeState gives it; a failure stops the others soon.
template <class MakeState, class Work>
void shareJobs(unsigned threads, std::size_t count, MakeState makeState, Work work) {
  std::atomic<std::size_t> next{0};
  onThreads(
      threads,
      [&](unsigned) {
        auto state = makeState();
        for (std::size_t j = next++; j < count; j = next++) work(j, state);
      },
      [&] { next = count; });
}

// Per PRN, per bin: what the screen keeps of each.
using ScreenPeaks = std::vector<std::vector<BinPeak>>;

// Every bin's windows wiped off and transformed apart, a bin at a time for every PRN;
// each bin's peaks land in their own places, so the outcome does not depend on the threads.
void screenBinByBin(const Grid& g, const AcqSettings& s, std::span<const float> samples,
                    const std::vector<ReplicaSpectra>& replicas, ScreenPeaks& peaks) {
  const auto bins = static_cast<std::size_t>(g.bins());
  shareJobs(threadCount(s, bins), bins, [&] { return Workspace(g, replicas.size()); },
            [&](std::size_t bin, Workspace& ws) {
              searchBin(ws, g, s, samples, replicas, static_cast<int>(bin));
              for (std::size_t p = 0; p < replicas.size(); ++p) peaks[p][bin] = binPeak(ws.acc[p], g);
            });
}

// Where every bin's carrier (IF and Doppler) lies a whole number of FFT bins from zero
// (fs / M divides them: 125 Hz at 4 MHz), a window wiped off at a bin has, but for float
// rounding, the spectrum of the window as received turned by that many bins. Each window
// is then transformed once for all the bins (once for each start where the bins' rounded
// starts differ), and a thread takes a run of bins of one PRN, so that the PRN's replicas
// stay in its core's cache while the few window spectra are shared.
struct TurnedScreen {
  std::vector<std::size_t> turns;    // per bin: the bins its spectrum is turned by, in [0, M)
  std::vector<std::size_t> starts;   // the first samples of the windows, each once
  std::vector<std::size_t> windows;  // [bin * K + k]: which of those is the bin's window k
};

// The most the window spectra of a turned screen may take; past it the bins are searched
// apart.
constexpr std::size_t kTurnedSpectraBytes = std::size_t{256} << 20;

// The turned screen of this grid; none where a bin's carrier is not a whole number of
// FFT bins or its spectra would take too much.
std::optional<TurnedScreen> planTurnedScreen(const Grid& g, const AcqSettings& s) {
  if (!s.turnWindowSpectra) return std::nullopt;
  TurnedScreen t;
  const auto M = static_cast<long long>(g.M);
  for (int b = 0; b < g.bins(); ++b) {
    const double turn = (s.ifHz + g.dopplerHz(b)) * static_cast<double>(M) / s.sampleRateHz;
    const double whole = std::round(turn);
    if (std::fabs(turn - whole) > 1e-9 * std::max(1.0, std::fabs(turn))) return std::nullopt;
    t.turns.push_back(static_cast<std::size_t>((std::llround(whole) % M + M) % M));
  }
  for (int b = 0; b < g.bins(); ++b) {
    for (int k = 0; k < g.K; ++k) t.windows.push_back(g.windowStart(s.sampleRateHz, b, k));
  }
  t.starts = t.windows;
  std::sort(t.starts.begin(), t.starts.end());
  t.starts.erase(std::unique(t.starts.begin(), t.starts.end()), t.starts.end());
  if (t.starts.size() * g.M * sizeof(fftwf_complex) > kTurnedSpectraBytes) return std::nullopt;
  for (std::size_t& w : t.windows) {
    w = static_cast<std::size_t>(std::lower_bound(t.starts.begin(), t.starts.end(), w) - t.starts.begin());
  }
  return t;
}

// One window of samples from `start` as received, into an FFT input; zero-padded to M.
void loadReceivedWindow(fftwf_complex* in, const Grid& g, std::span<const float> samples, bool complex,
                        std::size_t start) {
  for (std::size_t n = 0; n < g.W; ++n) {
    in[n][0] = complex ? samples[2 * (start + n)] : samples[start + n];
    in[n][1] = complex ? samples[2 * (start + n) + 1] : 0.0f;
  }
  for (std::size_t n = g.W; n < g.M; ++n) in[n][0] = in[n][1] = 0.0f;
}

// out[m] = window[(m + turn) mod M] * replica[m]: the product of the window's spectrum
// turned by `turn` bins with a replica's.
void multiplyTurned(const fftwf_complex* window, std::size_t turn, const std::vector<float>& replica, fftwf_complex* out,
                    std::size_t M) {
  const std::size_t head = M - turn;
  multiplyComplex(&window[turn][0], replica.data(), &out[0][0], head);
  multiplyComplex(&window[0][0], replica.data() + 2 * head, &out[head][0], turn);
}

// Units of work a thread of the turned screen takes at a time: enough for all threads to
// end close together, few enough that a PRN's replicas serve long runs of bins.
constexpr std::size_t kTurnedUnitsPerThread = 8;

void screenTurned(const Grid& g, const AcqSettings& s, std::span<const float> samples,
                  const std::vector<ReplicaSpectra>& replicas, const TurnedScreen& t, ScreenPeaks& peaks) {
  std::vector<CBuf> spectra;
  for (std::size_t j = 0; j < t.starts.size(); ++j) spectra.push_back(allocC(g.M));
  const int M = static_cast<int>(g.M);
  // Out of place: FFTW's in-place transforms of these sizes copy their data through a
  // buffer, and took 1.4 times as long.
  const CBuf scratch = allocC(g.M);
  const FftPlan forward(M, scratch.get(), spectra.front().get(), FFTW_FORWARD);
  const FftPlan inverse(M, spectra.front().get(), scratch.get(), FFTW_BACKWARD);
  shareJobs(threadCount(s, spectra.size()), spectra.size(), [&] { return allocC(g.M); },
            [&](std::size_t j, CBuf& in) {
              loadReceivedWindow(in.get(), g, samples, s.complexSamples, t.starts[j]);
              forward.execute(in.get(), spectra[j].get());
            });
  const auto bins = static_cast<std::size_t>(g.bins());
  const unsigned threads = threadCount(s, replicas.size() * bins);
  const std::size_t wanted = kTurnedUnitsPerThread * threads;
  const std::size_t cuts = std::clamp<std::size_t>((wanted + replicas.size() - 1) / replicas.size(), 1, bins);
  const std::size_t run = (bins + cuts - 1) / cuts;
  const std::size_t runsPerPrn = (bins + run - 1) / run;
  struct Buffers {
    CBuf product, correlation;
    std::vector<float> acc;
  };
  shareJobs(threads, replicas.size() * runsPerPrn,
            [&] { return Buffers{allocC(g.M), allocC(g.M), std::vector<float>(g.N)}; },
            [&](std::size_t unit, Buffers& ws) {
              const std::size_t p = unit / runsPerPrn, first = unit % runsPerPrn * run;
              for (std::size_t b = first; b < std::min(bins, first + run); ++b) {
                std::fill(ws.acc.begin(), ws.acc.end(), 0.0f);
                for (int k = 0; k < g.K; ++k) {
                  const fftwf_complex* window = spectra[t.windows[b * static_cast<std::size_t>(g.K) + k]].get();
                  for (const auto& replica : replicas[p]) {
                    multiplyTurned(window, t.turns[b], replica, ws.product.get(), g.M);
                    inverse.execute(ws.product.get(), ws.correlation.get());
                    addPowers(&ws.correlation[0][0], ws.acc.data(), g.N);
                  }
                }
                peaks[p][b] = binPeak(ws.acc, g);
              }
            });
}

ScreenPeaks screen(const Grid& g, const AcqSettings& s, std::span<const float> samples,
                   const std::vector<ReplicaSpectra>& replicas) {
  ScreenPeaks peaks(replicas.size(), std::vector<BinPeak>(static_cast<std::size_t>(g.bins())));
  if (const auto turned = planTurnedScreen(g, s)) {
    screenTurned(g, s, samples, replicas, *turned, peaks);
  } else {
    screenBinByBin(g, s, samples, replicas, peaks);
  }
  return peaks;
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

// A cell of the screen to measure again.
struct Candidate {
  int bin = 0;
  std::size_t lag = 0;
  double metric = 0.0;
  double noiseScale = 0.0;  // of its bin, in the screen's units
};

// A PRN's candidates: its bins' kept cells, highest metric first (equals in bin, then lag
// order), at most one per code phase.
std::vector<Candidate> pickCandidates(const std::vector<BinPeak>& bins, const Grid& g) {
  std::vector<Candidate> all;
  for (int b = 0; b < static_cast<int>(bins.size()); ++b) {
    const BinPeak& p = bins[static_cast<std::size_t>(b)];
    for (int i = 0; i < p.keptCount; ++i) {
      const Cell& c = p.kept[static_cast<std::size_t>(i)];
      all.push_back({b, c.lag, c.value / p.noiseScale, p.noiseScale});
    }
  }
  std::sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    if (a.metric != b.metric) return a.metric > b.metric;
    return a.bin != b.bin ? a.bin < b.bin : a.lag < b.lag;
  });
  std::vector<Candidate> picked;
  for (const Candidate& c : all) {
    if (static_cast<int>(picked.size()) == g.candidates) break;
    const bool samePeak = std::any_of(picked.begin(), picked.end(), [&](const Candidate& p) {
      return lagDistance(p.lag, c.lag, g.N) <= kSamePeakLags;
    });
    if (!samePeak) picked.push_back(c);
  }
  return picked;
}

// A candidate measured again: the power of every confirmation cell over the noise scale.
struct Confirmed {
  std::array<std::array<double, kConfirmLags>, kConfirmDopplers> metric{};
};

// A replica delayed by a whole number of samples is, to the bit, the undelayed one read
// that many samples earlier: so two replicas of each component, at no delay and at half a
// sample's, serve every confirmation delay, read up to this many samples before the start.
constexpr std::size_t kConfirmLeadSamples = 2;
static_assert(kConfirmLeadSamples == static_cast<std::size_t>((kConfirmLags - 1) * kConfirmLagStepSamples));

// One PRN's confirmation replicas: of each component at no delay and half a sample's,
// from kConfirmLeadSamples before the first sample one period of the confirmation reads to
// its last (N + 2 from a sample before the candidate's lag), every value twice, as the
// interleaved samples it multiplies.
struct ConfirmReplicas {
  using Halves = std::array<std::vector<float>, 2>;  // no delay, half a sample
  std::array<Halves, 2> components;

  // The replica of component c at delay i * kConfirmLagStepSamples.
  const float* delayed(int i, int c) const {
    const std::vector<float>& v = components[static_cast<std::size_t>(c)][static_cast<std::size_t>(i % 2)];
    return v.data() + 2 * (kConfirmLeadSamples - static_cast<std::size_t>(i / 2));
  }
};

ConfirmReplicas::Halves confirmReplicaHalves(const Grid& g, double fs, int prn, int component) {
  const SignalInfo& info = *g.info;
  const std::vector<float> code = galcodes::primaryCode(component == 0 ? info.data : info.pilot, prn);
  const std::size_t count = g.N + 2 + kConfirmLeadSamples;
  ConfirmReplicas::Halves r;
  for (int half = 0; half < 2; ++half) {
    std::vector<float>& v = r[static_cast<std::size_t>(half)];
    v.resize(2 * count);
    for (std::size_t m = 0; m < count; ++m) {
      const double n = static_cast<double>(m) - static_cast<double>(kConfirmLeadSamples);
      v[2 * m] = v[2 * m + 1] = replicaSample(info, code, fs, n, half * kConfirmLagStepSamples);
    }
  }
  return r;
}

// The buffers of one thread's confirmations.
struct ConfirmWorkspace {
  std::vector<float> mixer, wiped;
  explicit ConfirmWorkspace(const Grid& g) : mixer(2 * (g.N + 2)), wiped(2 * (g.N + 2)) {}
};

// One period's power at each confirmation delay, per component in the order they are added.
using PeriodPowers = std::array<std::array<double, 2>, kConfirmLags>;

// One candidate of one PRN measured again: every period's powers at each of its cells.
struct Confirmation {
  std::size_t prn;  // index into the PRNs searched
  Candidate candidate;
  std::vector<PeriodPowers> powers;  // [Doppler cell * periods + period]
  Confirmed result;
};

// Consecutive periods at one Doppler cell of one candidate: the confirmation's unit of work.
struct ConfirmRun {
  std::size_t confirmation;
  int cell;
  int firstPeriod, periods;
};

// Direct correlations of a run of periods at one Doppler cell of a candidate, each
// period's window starting a whole number of periods (at the cell's Doppler) into the
// samples, so that the code phase stays at the candidate's lag.
void measureRun(const ConfirmRun& run, Confirmation& c, const ConfirmReplicas& replicas, const Grid& g,
                const AcqSettings& s, std::span<const float> samples, int periods, ConfirmWorkspace& ws) {
  const std::size_t count = g.N + 2;
  const double doppler = g.confirmDopplerHz(c.candidate.bin, run.cell);
  fillMixer(ws.mixer, count, s.ifHz + doppler, s.sampleRateHz);
  for (int k = run.firstPeriod; k < run.firstPeriod + run.periods; ++k) {
    const std::size_t start = g.confirmStart(s.sampleRateHz, doppler, k) + c.candidate.lag - 1;
    wipeOff(ws.mixer.data(), samples, s.complexSamples, start, count, ws.wiped.data());
    PeriodPowers& p = c.powers[static_cast<std::size_t>(run.cell * periods + k)];
    for (int comp = 0; comp < 2; ++comp) {
      const float* delayed[kConfirmLags];
      for (int i = 0; i < kConfirmLags; ++i) delayed[i] = replicas.delayed(i, comp);
      ComplexSum z[kConfirmLags];
      correlateEach(ws.wiped.data(), delayed, count, z);
      for (int i = 0; i < kConfirmLags; ++i) {
        p[static_cast<std::size_t>(i)][static_cast<std::size_t>(comp)] =
            static_cast<double>(z[i].re) * z[i].re + static_cast<double>(z[i].im) * z[i].im;
      }
    }
  }
}

// Each cell's powers added in period order, however the runs were cut, over the noise
// scale: the screen's cells are M times the correlation, so M^2 times its power.
Confirmed sumPeriods(const Confirmation& c, const Grid& g, int periods) {
  const double M = static_cast<double>(g.M);
  const double noiseScale = c.candidate.noiseScale / (M * M);
  Confirmed out;
  for (int d = 0; d < kConfirmDopplers; ++d) {
    std::array<double, kConfirmLags> power{};
    for (int k = 0; k < periods; ++k) {
      const PeriodPowers& p = c.powers[static_cast<std::size_t>(d * periods + k)];
      for (std::size_t i = 0; i < power.size(); ++i) {
        for (double component : p[i]) power[i] += component;
      }
    }
    for (std::size_t i = 0; i < power.size(); ++i) out.metric[static_cast<std::size_t>(d)][i] = power[i] / noiseScale;
  }
  return out;
}

// Periods of one run: a candidate's Doppler cells whole while there are enough of them
// to give every thread a few, else cut into runs of equal length so that a few
// candidates (one PRN's) keep every thread busy too.
int runPeriods(std::size_t cells, int periods, unsigned threads) {
  constexpr std::size_t kRunsPerThread = 4;
  const std::size_t wanted = kRunsPerThread * threads;
  if (cells == 0 || cells >= wanted) return periods;
  const std::size_t cuts = (wanted + cells - 1) / cells;
  return std::max(1, static_cast<int>((static_cast<std::size_t>(periods) + cuts - 1) / cuts));
}

std::vector<ConfirmRun> confirmRuns(const std::vector<Confirmation>& cs, int periods, unsigned threads) {
  const int length = runPeriods(cs.size() * kConfirmDopplers, periods, threads);
  std::vector<ConfirmRun> runs;
  for (std::size_t j = 0; j < cs.size(); ++j) {
    for (int d = 0; d < kConfirmDopplers; ++d) {
      for (int k = 0; k < periods; k += length) runs.push_back({j, d, k, std::min(length, periods - k)});
    }
  }
  return runs;
}

// Every candidate's cells over `periods` periods: the replicas of the PRNs with
// candidates made once, side by side, then the runs shared among the threads.
void confirmAll(std::vector<Confirmation>& cs, const std::vector<int>& prns, const Grid& g, const AcqSettings& s,
                std::span<const float> samples, int periods) {
  std::vector<ConfirmReplicas> replicas(prns.size());
  std::vector<std::pair<std::size_t, int>> builds;  // PRN index, component
  for (std::size_t j = 0; j < cs.size(); ++j) {
    if (j > 0 && cs[j].prn == cs[j - 1].prn) continue;
    for (int comp = 0; comp < 2; ++comp) builds.emplace_back(cs[j].prn, comp);
  }
  shareJobs(threadCount(s, builds.size()), builds.size(), [] { return 0; }, [&](std::size_t j, int) {
    const auto [p, comp] = builds[j];
    replicas[p].components[static_cast<std::size_t>(comp)] = confirmReplicaHalves(g, s.sampleRateHz, prns[p], comp);
  });
  for (Confirmation& c : cs) c.powers.assign(static_cast<std::size_t>(kConfirmDopplers * periods), PeriodPowers{});
  const unsigned threads = threadCount(s, cs.size() * kConfirmDopplers * static_cast<std::size_t>(periods));
  const std::vector<ConfirmRun> runs = confirmRuns(cs, periods, threads);
  shareJobs(threads, runs.size(), [&] { return ConfirmWorkspace(g); }, [&](std::size_t j, ConfirmWorkspace& ws) {
    Confirmation& c = cs[runs[j].confirmation];
    measureRun(runs[j], c, replicas[c.prn], g, s, samples, periods, ws);
  });
  for (Confirmation& c : cs) c.result = sumPeriods(c, g, periods);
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

// Where a parabola through three equally spaced values peaks, in spacings from the middle
// one; +-inf (by the side of the higher end) when they do not curve downwards.
double parabolaVertex(double before, double middle, double after) {
  const double den = before - 2.0 * middle + after;
  if (den < 0.0) return 0.5 * (before - after) / den;
  if (before == after) return 0.0;
  return after > before ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
}

template <class Values>
int highest(const Values& v) {
  return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// The delay of the confirmed peak in samples after the candidate's lag, between its cells
// from their amplitudes.
double confirmedLagOffset(const std::array<double, kConfirmLags>& power, const Grid& g, double fs) {
  // When every chip (half chip with BOC) lasts a whole number of samples, a delay anywhere
  // in the sample before a lag gives the very same samples, so the half-sample cells
  // repeat whole-sample ones: the whole-sample cells alone place the peak, at the end of
  // that interval with symmetric sides, and its middle is reported instead.
  const double interval = fs / (g.info->chipsPerSecond * (g.info->boc ? 2.0 : 1.0));
  const bool wholeSamples = std::fabs(interval - std::round(interval)) < 1e-6 * interval;
  const int stride = wholeSamples ? 2 : 1;
  std::vector<double> amplitude;
  for (int i = 0; i < kConfirmLags; i += stride) amplitude.push_back(std::sqrt(power[static_cast<std::size_t>(i)]));
  const double spacing = stride * kConfirmLagStepSamples;
  const int best = highest(amplitude);
  double offset = (best - static_cast<int>(amplitude.size()) / 2) * spacing;
  if (best > 0 && best + 1 < static_cast<int>(amplitude.size())) {
    const double v = parabolaVertex(amplitude[static_cast<std::size_t>(best - 1)],
                                    amplitude[static_cast<std::size_t>(best)],
                                    amplitude[static_cast<std::size_t>(best + 1)]);
    offset += spacing * std::clamp(v, -0.5, 0.5);
  }
  return wholeSamples ? offset - 0.5 : offset;
}

// The confirmed carrier between the Doppler cells at the best delay, and whether it lies
// beyond the screen's bin. A coherent sum off by f Hz keeps sinc^2(f T) of the power, near
// its top a Gaussian in f, so a parabola through the logarithms of the powers places the
// carrier well past the outer cells too, up to the bin's edges half a step either side.
std::pair<double, bool> confirmedDoppler(const Confirmed& c, int lag, int bin, const Grid& g) {
  std::array<double, kConfirmDopplers> logPower{};
  for (int d = 0; d < kConfirmDopplers; ++d) {
    logPower[static_cast<std::size_t>(d)] =
        std::log(c.metric[static_cast<std::size_t>(d)][static_cast<std::size_t>(lag)]);
  }
  const double step = kConfirmDopplerStepOfBin * g.stepHz;
  const double binEdge = 0.5 * g.stepHz / step;
  double v = parabolaVertex(logPower[0], logPower[1], logPower[2]);
  if (std::isnan(v)) v = 0.0;
  const bool edge = std::fabs(v) > binEdge;
  return {g.dopplerHz(bin) + step * std::clamp(v, -binEdge, binEdge), edge};
}

// The PRN's result: its screen, and its best confirmed candidate.
AcqResult decide(const std::vector<BinPeak>& bins, const std::vector<const Confirmation*>& confirmed, const Grid& g,
                 double fs, int periods, double falseAlarmPerCell) {
  AcqResult r{};
  r.screen.threshold = g.threshold;
  r.screen.periods = g.K;
  r.screen.cells = g.N * bins.size();
  for (const BinPeak& p : bins) r.screen.cellsOverThreshold += p.overThreshold;
  r.screen.candidates = confirmed.size();
  r.threshold = detectionThreshold(periods, falseAlarmPerCell);
  r.confirmPeriods = periods;
  const int top = winningBin(bins);
  if (top < 0) return r;  // no power, or values that are not finite: nothing to find
  const BinPeak& peak = bins[static_cast<std::size_t>(top)];
  r.screen.peakMetric = peak.peak / peak.noiseScale;
  // Without a candidate, where the screen's highest cell lies, for the report.
  r.dopplerHz = g.dopplerHz(top);
  r.codePhaseChips = codePhaseAtStart(static_cast<double>(peak.lag), r.dopplerHz, g, fs);
  const Confirmation* best = nullptr;
  double bestMetric = 0.0;
  for (const Confirmation* job : confirmed) {
    for (const auto& row : job->result.metric) {
      for (double m : row) {
        ++r.cells;
        r.cellsOverThreshold += m >= r.threshold;
        if (!best || m > bestMetric) {
          best = job;
          bestMetric = m;
        }
      }
    }
  }
  if (!best || !(bestMetric > 0.0) || !std::isfinite(bestMetric)) return r;
  const Confirmed& c = best->result;
  int bestDoppler = 0, bestLag = 0;
  for (int d = 0; d < kConfirmDopplers; ++d) {
    const int i = highest(c.metric[static_cast<std::size_t>(d)]);
    if (c.metric[static_cast<std::size_t>(d)][static_cast<std::size_t>(i)] ==  bestMetric) {
      bestDoppler = d;
      bestLag = i;
      break;
    }
  }
  const auto [doppler, edge] = confirmedDoppler(c, bestLag, best->candidate.bin, g);
  const double lag = static_cast<double>(best->candidate.lag) +
                     confirmedLagOffset(c.metric[static_cast<std::size_t>(bestDoppler)], g, fs);
  r.dopplerHz = doppler;
  r.codePhaseChips = codePhaseAtStart(lag, doppler, g, fs);
  r.peakMetric = bestMetric;
  r.found = r.peakMetric >= r.threshold;
  r.atBinEdge = edge;
  return r;
}

void requirePrn(int prn) {
  if (prn < 1 || prn > galcodes::kMaxPrn) {
    throw std::invalid_argument("PRN " + std::to_string(prn) + " outside 1.." + std::to_string(galcodes::kMaxPrn));
  }
}

}  // namespace

std::size_t acqSamplesNeeded(const AcqSettings& settings) {
  const Grid g = makeGrid(settings);
  return confirmSamplesNeeded(g, settings.sampleRateHz, g.confirmPeriods);
}

std::size_t acqFftLength(const AcqSettings& settings) { return makeGrid(settings).M; }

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
  Grid g = makeGrid(s);
  for (int prn : prns) requirePrn(prn);
  const std::size_t count = s.complexSamples ? samples.size() / 2 : samples.size();
  const int periods = fitToSamples(g, s.sampleRateHz, count);
  if (periods < 1) {
    const std::size_t needed = confirmSamplesNeeded(g, s.sampleRateHz, 1);
    throw std::invalid_argument("acquisition needs " + std::to_string(needed) + " samples, got " +
                                std::to_string(count));
  }
  std::vector<ReplicaSpectra> replicas(prns.size());
  shareJobs(threadCount(s, prns.size()), prns.size(), [&] { return Workspace(g, 0); },
            [&](std::size_t p, Workspace& ws) { replicas[p] = replicaSpectra(g, s, prns[p], ws); });
  const auto bins = screen(g, s, samples, replicas);
  std::vector<Confirmation> confirmations;
  for (std::size_t p = 0; p < bins.size(); ++p) {
    for (const Candidate& c : pickCandidates(bins[p], g)) confirmations.push_back({p, c, {}, {}});
  }
  const std::vector<int> prnList(prns.begin(), prns.end());
  confirmAll(confirmations, prnList, g, s, samples, periods);
  std::vector<AcqResult> results;
  for (std::size_t p = 0; p < bins.size(); ++p) {
    std::vector<const Confirmation*> own;
    for (const Confirmation& j : confirmations) {
      if (j.prn == p) own.push_back(&j);
    }
    results.push_back(decide(bins[p], own, g, s.sampleRateHz, periods, s.falseAlarmPerCell));
  }
  return results;
}

void rejectCrossCorrelations(std::vector<AcqResult>& results, std::span<const int> prns, double dopplerStepHz) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].found) order.push_back(i);
  }
  const auto signalPart = [&](std::size_t i) { return results[i].peakMetric - 2.0 * results[i].confirmPeriods; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return signalPart(a) > signalPart(b); });
  for (std::size_t k = 0; k < order.size(); ++k) {
    AcqResult& weak = results[order[k]];
    for (std::size_t j = 0; j < k; ++j) {
      const AcqResult& strong = results[order[j]];
      if (!strong.found) continue;
      if (std::fabs(weak.dopplerHz - strong.dopplerHz) <= dopplerStepHz &&
          signalPart(order[k]) < kAcqCrossCorrelationShare * signalPart(order[j])) {
        weak.found = false;
        weak.crossCorrelationOf = prns[order[j]];
        break;
      }
    }
  }
}

AcqResult acquire(std::span<const float> samples, const AcqSettings& s) {
  const int prn = s.prn;
  return acquireAll(samples, s, std::span<const int>(&prn, 1)).front();
}

}  // namespace galtrack
