// galtrack: one Galileo tracking channel, closed into loops around the four plug-ins, on a
// simulated signal or a recorded file.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "channel.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "report.hpp"
#include "runner.hpp"
#include "signal/acquisition.hpp"
#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"

namespace galtrack {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;
constexpr std::size_t kChunkSamples = 1 << 16;

// Samples from the simulator or from a file, as interleaved I, Q (or real) floats.
class Source {
 public:
  virtual ~Source() = default;
  // Samples written into `out` (floats / 2 for complex); 0 at the end.
  virtual std::size_t read(std::span<float> out) = 0;
};

class SimulatedSource final : public Source {
 public:
  SimulatedSource(Simulator& sim, std::size_t total) : sim_(sim), left_(total) {}
  std::size_t read(std::span<float> out) override {
    const std::size_t per = sim_.complex() ? 2 : 1;
    const std::size_t n = std::min(left_, out.size() / per);
    if (n == 0) return 0;
    sim_.generate(out.first(n * per));
    left_ -= n;
    return n;
  }

 private:
  Simulator& sim_;
  std::size_t left_;
};

class RecordedSource final : public Source {
 public:
  RecordedSource(const std::string& path, SampleFormat format, std::size_t limit) : limit_(limit) {
    try {
      file_ = std::make_unique<FileSource>(path, format);
    } catch (const std::runtime_error& e) {
      throw UsageError(e.what());
    }
    per_ = file_->complex() ? 2 : 1;
  }
  std::size_t read(std::span<float> out) override {
    const std::size_t n = std::min(limit_, out.size() / per_);
    if (n == 0) return 0;
    std::size_t got = 0;
    try {
      got = file_->read(out.first(n * per_));
    } catch (const std::runtime_error& e) {
      throw UsageError(e.what());
    }
    limit_ -= got;
    return got;
  }

 private:
  std::unique_ptr<FileSource> file_;
  std::size_t per_ = 1;
  std::size_t limit_;
};

// Reads until `out` is full or the source ends; returns samples read.
std::size_t fill(Source& source, std::span<float> out, std::size_t per) {
  std::size_t done = 0;
  while (done * per < out.size()) {
    const std::size_t n = source.read(out.subspan(done * per));
    if (n == 0) break;
    done += n;
  }
  return done;
}

class Progress {
 public:
  Progress(bool enabled, double totalSeconds) : enabled_(enabled && ::isatty(STDERR_FILENO)), total_(totalSeconds) {}
  void show(double seconds) {
    if (!enabled_ || total_ <= 0.0) return;
    const int width = 40;
    const double share = std::clamp(seconds / total_, 0.0, 1.0);
    const int filled = static_cast<int>(share * width);
    if (filled == last_) return;
    last_ = filled;
    std::fprintf(stderr, "\r[%s%s] %3.0f%% %.2f/%.2f s", std::string(filled, '#').c_str(),
                 std::string(width - filled, '.').c_str(), share * 100.0, seconds, total_);
    std::fflush(stderr);
  }
  void done() {
    if (enabled_ && last_ >= 0) std::fprintf(stderr, "\r\033[K");
  }

 private:
  bool enabled_;
  double total_;
  int last_ = -1;
};

std::string hz(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

int run(const Options& o) {
  const SignalInfo& plan = signalInfo(o.band);
  const bool complexSamples = o.complexSamples();
  const std::size_t per = complexSamples ? 2 : 1;
  const double fs = o.fs();

  ChannelConfig cfg;
  cfg.signal = o.band;
  cfg.prn = o.prn;
  cfg.sampleRateHz = fs;
  cfg.intermediateHz = o.intermediateHz();
  cfg.complexSamples = complexSamples;
  cfg.pllBandwidthHz = o.pllBandwidthHz;
  cfg.fllBandwidthHz = o.fllBandwidthHz;
  cfg.dllBandwidthHz = o.dllBandwidthHz;
  cfg.halfSpacingChips = o.earlyLateChips / 2.0;
  if (const std::string why = validate(cfg); !why.empty()) throw UsageError(why);

  const std::filesystem::path exeDir = executableDir();
  const std::filesystem::path pluginDir =
      o.pluginDir.empty() ? exeDir.parent_path() / "plugins" : std::filesystem::path(o.pluginDir);
  if (!std::filesystem::is_directory(pluginDir)) throw UsageError("no plug-in folder " + pluginDir.string());

  // Source.
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<Source> source;
  const double seconds = o.seconds ? *o.seconds : (o.simulated() ? 3.0 : 3600.0);
  const auto limit = static_cast<std::size_t>(std::llround(seconds * fs));
  std::string sourceText;
  if (o.simulated()) {
    SignalSpec spec;
    spec.band = o.band;
    spec.prn = o.prn;
    spec.cn0DbHz = o.cn0DbHz;
    spec.dopplerHz = o.dopplerHz;
    spec.dopplerRateHzPerS = o.dopplerRateHzPerS;
    spec.codeDelayChips = o.codeDelayChips;
    spec.sampleRateHz = fs;
    spec.ifHz = cfg.intermediateHz;
    spec.complexBaseband = complexSamples;
    spec.quantBits = o.quantBits;
    spec.seed = o.seed;
    spec.dataBits = o.navBits;
    try {
      sim = std::make_unique<Simulator>(spec);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    source = std::make_unique<SimulatedSource>(*sim, limit);
    char b[256];
    std::snprintf(b, sizeof b, "simulated, C/N0 %.1f dB-Hz, Doppler %s Hz (%s Hz/s), code delay %s chips", o.cn0DbHz,
                  hz(o.dopplerHz).c_str(), hz(o.dopplerRateHzPerS).c_str(), hz(o.codeDelayChips).c_str());
    sourceText = b;
  } else {
    source = std::make_unique<RecordedSource>(o.input, *o.format, limit);
    sourceText = o.input + " (" + std::string(formatName(*o.format)) + ")";
  }

  // The first samples serve the acquisition and then the channel.
  const double period = plan.codePeriodS();
  const int acqPeriods = o.acqPeriods > 0 ? o.acqPeriods : plan.acqPeriods;
  const auto acqSamples = static_cast<std::size_t>(std::ceil((acqPeriods + 1.1) * period * fs));
  std::vector<float> head(acqSamples * per);
  std::size_t got = fill(*source, head, per);
  head.resize(got * per);
  const auto integration = static_cast<std::size_t>(std::ceil(period * fs));
  const std::string what = o.simulated() ? std::string("the simulated signal") : o.input;
  if (got < integration) {
    throw UsageError(what + " holds " + std::to_string(got) + " samples, less than one integration (" +
                     std::to_string(integration) + " samples)");
  }

  std::string startText;
  if (o.seedFromTruth) {
    const Truth t = sim->truth(0.0);
    cfg.initialDopplerHz = t.dopplerHz;
    cfg.initialCodePhaseChips = t.codePhaseChips;
    startText = "from the simulator's truth: code phase " + hz(t.codePhaseChips) + " chips, Doppler " +
                hz(t.dopplerHz) + " Hz";
  } else {
    if (got < acqSamples) {
      throw UsageError(what + " holds " + std::to_string(got) + " samples, too few to acquire (" +
                       std::to_string(acqSamples) + " needed)");
    }
    const double step = plan.acqDopplerStepHz;
    AcqResult a =
        acquire(head, complexSamples, fs, cfg.intermediateHz, o.band, o.prn, o.dopplerMaxHz, step, acqPeriods);
    // A default search that finds nothing is tried once more over more periods before
    // the run gives up.
    if (!a.found && o.acqPeriods == 0) {
      const int deep = plan.acqDeepPeriods;
      const auto deepSamples = static_cast<std::size_t>(std::ceil((deep + 1.1) * period * fs));
      head.resize(deepSamples * per);
      got += fill(*source, std::span<float>(head).subspan(got * per), per);
      head.resize(got * per);
      if (got >= deepSamples) {
        a = acquire(head, complexSamples, fs, cfg.intermediateHz, o.band, o.prn, o.dopplerMaxHz, step, deep);
      }
    }
    char b[256];
    std::snprintf(b, sizeof b, "acquisition: code phase %.3f chips, Doppler %.1f Hz, peak metric %.2f", a.codePhaseChips,
                  a.dopplerHz, a.peakMetric);
    startText = b;
    if (!a.found) {
      std::fprintf(stderr, "galtrack: no %s PRN %d signal found (peak metric %.2f, threshold %.1f)\n",
                   std::string(plan.name).c_str(), o.prn, a.peakMetric, kAcqThreshold);
      return kExitFailure;
    }
    cfg.initialDopplerHz = a.dopplerHz;
    cfg.initialCodePhaseChips = a.codePhaseChips;
  }

  std::unique_ptr<TrackRunner> runner = o.build == 32
                                            ? makeWorkerRunner(cfg, pluginDir, exeDir / "galtrack-channel32")
                                            : makeInProcessRunner(cfg, pluginDir);
  Progress progress(o.progress, static_cast<double>(limit) / fs);
  runner->feed(head);
  std::size_t fed = got;
  std::vector<float> chunk(kChunkSamples * per);
  for (;;) {
    const std::size_t n = fill(*source, chunk, per);
    if (n == 0) break;
    runner->feed(std::span<const float>(chunk.data(), n * per));
    fed += n;
    progress.show(static_cast<double>(fed) / fs);
  }
  progress.done();
  std::vector<Record> records = runner->finish();
  if (records.empty()) {
    throw UsageError(what + " holds " + std::to_string(fed) + " samples, less than one whole integration after the "
                     "first code epoch");
  }

  std::vector<TruthAt> truth;
  if (sim) {
    truth.reserve(records.size());
    for (const Record& r : records) {
      const Truth t = sim->truth(r.time);
      truth.push_back({t.codePhaseChips, t.dopplerHz});
    }
  }
  const Summary summary =
      summarise(records, truth, plan.codeLength, sim ? std::optional<double>(o.cn0DbHz) : std::nullopt);

  RunInfo info{std::string(plan.name), o.prn, fs, cfg.intermediateHz, o.build, o.simulated() ? "simulated" : o.input};
  const std::filesystem::path out = o.outDir;
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (!std::filesystem::is_directory(out)) throw UsageError("cannot make the output folder " + out.string());
  writeCsv(out / "track.csv", records, truth);
  writeMat(out / "track.mat", records, truth, info);
  writeSummaryJson(out / "summary.json", summary, info);
  const auto plotNote = writePlot(out / "track.png", out / "track.csv", info);

  char head1[512];
  std::snprintf(head1, sizeof head1, "galtrack: %s PRN %d, %s\nsamples: %.6g MHz %s%s, %.3f s; plug-ins: %d-bit (%s)\n",
                std::string(plan.name).c_str(), o.prn, sourceText.c_str(), fs / 1e6,
                complexSamples ? "complex" : "real", cfg.intermediateHz != 0.0 ? (", IF " + hz(cfg.intermediateHz) + " Hz").c_str() : "",
                static_cast<double>(fed) / fs, o.build, pluginDir.string().c_str());
  std::string report = head1;
  report += "start: " + startText + "\n";
  report += formatSummary(summary);
  report += "files: " + (out / "track.csv").string() + ", track.mat, " + (plotNote ? "" : "track.png, ") +
            "summary.json, report.txt\n";
  if (plotNote) report += "note: " + *plotNote + "\n";
  std::ofstream(out / "report.txt") << report;
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace galtrack

int main(int argc, char** argv) {
  // A worker that fails early closes its pipe; its own message and exit status tell why.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const auto options = galtrack::parseOptions(argc, argv);
    if (!options) return 0;
    return galtrack::run(*options);
  } catch (const galtrack::UsageError& e) {
    std::fprintf(stderr, "galtrack: %s\n", e.what());
    return galtrack::kExitBadInput;
  } catch (const galtrack::WorkerFailed& e) {
    if (*e.what()) std::fprintf(stderr, "%s\n", e.what());
    return e.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "galtrack: %s\n", e.what());
    return galtrack::kExitFailure;
  }
}
