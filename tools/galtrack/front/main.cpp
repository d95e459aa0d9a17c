// galtrack: one Galileo tracking channel, closed into loops around the four plug-ins, on a
// simulated signal or a recorded file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "channel.hpp"
#include "common/failure.hpp"
#include "common/output_file.hpp"
#include "common/paths.hpp"
#include "common/progress.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "report.hpp"
#include "runner.hpp"
#include "settings.hpp"
#include "sources.hpp"
#include "signal/acquisition.hpp"
#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"

namespace galtrack {
namespace {

constexpr std::size_t kChunkSamples = 1 << 16;

std::string hz(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

ChannelConfig channelConfig(const Options& o) {
  ChannelConfig cfg;
  cfg.signal = o.band;
  cfg.prn = o.prn;
  cfg.sampleRateHz = o.fs();
  cfg.intermediateHz = o.intermediateHz();
  cfg.complexSamples = o.complexSamples();
  cfg.tracking.pllOrder = o.pllOrder;
  cfg.tracking.pllBandwidthHz = o.pllBandwidthHz;
  cfg.tracking.fllBandwidthHz = o.fllBandwidthHz;
  cfg.tracking.dllBandwidthHz = o.dllBandwidthHz;
  cfg.halfSpacingChips = o.earlyLateChips / 2.0;
  if (const std::string why = validate(cfg); !why.empty()) throw UsageError(why);
  return cfg;
}

std::filesystem::path pluginFolder(const Options& o) {
  const std::filesystem::path dir = o.pluginDir.empty() ? toolkit::toolLayout().pluginDir : std::filesystem::path(o.pluginDir);
  if (!std::filesystem::is_directory(dir)) throw UsageError("no plug-in folder " + dir.string());
  return dir;
}

// Where the samples come from, and how the report names it.
struct SignalSource {
  std::unique_ptr<Simulator> sim;  // null for a recording
  std::unique_ptr<Source> source;
  SimulatedSource* recorder = nullptr;  // the simulated stream inside `source`, when it is recorded
  std::size_t limit = 0;  // samples asked for
  std::string description;
  std::string name;  // for messages: "the simulated signal" or the file
  std::size_t perSample = 1;  // floats
};

// The simulated satellite of `prn`, if the scene holds it.
std::optional<std::size_t> satelliteIndex(const Simulator* sim, int prn) {
  if (!sim) return std::nullopt;
  for (std::size_t i = 0; i < sim->satelliteCount(); ++i) {
    if (sim->satellite(i).prn == prn) return i;
  }
  return std::nullopt;
}

SignalSpec signalSpec(const Options& o, const ChannelConfig& cfg) {
  const std::vector<SatelliteSpec> sats = o.simulatedSatellites();
  SignalSpec spec;
  spec.band = o.band;
  spec.prn = sats[0].prn;
  spec.cn0DbHz = sats[0].cn0DbHz;
  spec.dopplerHz = sats[0].dopplerHz;
  spec.dopplerRateHzPerS = sats[0].dopplerRateHzPerS;
  spec.codeDelayChips = sats[0].codeDelayChips;
  spec.moreSatellites.assign(sats.begin() + 1, sats.end());
  spec.sampleRateHz = cfg.sampleRateHz;
  spec.ifHz = cfg.intermediateHz;
  spec.complexBaseband = cfg.complexSamples;
  spec.quantBits = o.quantBits;
  spec.seed = o.seed;
  spec.dataBits = o.navBits;
  return spec;
}

// The delay is what the user set; the code phase at the first sample is what the
// acquisition reports, so both are given.
std::string describeSimulated(const Simulator& sim, int prn) {
  const std::optional<std::size_t> index = satelliteIndex(&sim, prn);
  const std::string scene =
      sim.satelliteCount() > 1 ? ", one of " + std::to_string(sim.satelliteCount()) + " satellites" : "";
  if (!index) return "simulated, " + std::to_string(sim.satelliteCount()) + " satellites, none of them this PRN";
  const SatelliteSpec& sat = sim.satellite(*index);
  char b[320];
  std::snprintf(b, sizeof b,
                "simulated%s, C/N0 %.1f dB-Hz, Doppler %s Hz (%s Hz/s), code delay %s chips (code phase %.3f chips "
                "at the first sample)",
                scene.c_str(), sat.cn0DbHz, hz(sat.dopplerHz).c_str(), hz(sat.dopplerRateHzPerS).c_str(),
                hz(sat.codeDelayChips).c_str(), sim.truth(0.0, *index).codePhaseChips);
  return b;
}

SignalSource openSource(const Options& o, const ChannelConfig& cfg) {
  SignalSource s;
  const double seconds = o.seconds ? *o.seconds : (o.simulated() ? 3.0 : 3600.0);
  s.limit = static_cast<std::size_t>(std::llround(seconds * cfg.sampleRateHz));
  s.perSample = cfg.complexSamples ? 2 : 1;
  if (!o.simulated()) {
    const auto skip = static_cast<std::size_t>(std::llround(o.skipSeconds * cfg.sampleRateHz));
    auto recorded = std::make_unique<RecordedSource>(o.input, *o.format, skip, s.limit, o.invertSpectrum);
    // A read from a pipe may wait for ever, and a run that ends early waits for the read
    // ahead to return: only a regular file is read ahead.
    std::error_code ec;
    if (std::filesystem::is_regular_file(o.input, ec)) {
      s.source = std::make_unique<PrefetchSource>(std::move(recorded), s.perSample);
    } else {
      s.source = std::move(recorded);
    }
    s.description = o.input + " (" + std::string(formatName(*o.format)) +
                    (o.invertSpectrum ? ", conjugated" : "") +
                    (skip > 0 ? ", from " + hz(o.skipSeconds) + " s" : "") + ")";
    s.name = o.input;
    return s;
  }
  try {
    s.sim = std::make_unique<Simulator>(signalSpec(o, cfg));
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  auto simulated = std::make_unique<SimulatedSource>(*s.sim, s.limit);
  if (!o.writeSamplesPath.empty()) {
    simulated->recordTo(o.writeSamplesPath, *o.format);
    s.recorder = simulated.get();
  }
  s.source = std::make_unique<PrefetchSource>(std::move(simulated), s.perSample);
  s.description = describeSimulated(*s.sim, o.prn);
  s.name = "the simulated signal";
  return s;
}

// The first samples of the stream, kept for the acquisition and then fed to the channel.
struct Head {
  std::vector<float> floats;
  std::size_t samples = 0;

  // Reads on until the head holds `wanted` samples or the source ends.
  void extend(SignalSource& src, std::size_t wanted) {
    if (wanted <= samples) return;
    floats.resize(wanted * src.perSample);
    samples += fill(*src.source, std::span<float>(floats).subspan(samples * src.perSample), src.perSample);
    floats.resize(samples * src.perSample);
  }
};

AcqSettings acqSettings(const Options& o, const ChannelConfig& cfg, int periods) {
  AcqSettings a;
  a.band = o.band;
  a.prn = o.prn;
  a.sampleRateHz = cfg.sampleRateHz;
  a.ifHz = cfg.intermediateHz;
  a.complexSamples = cfg.complexSamples;
  a.dopplerMaxHz = o.dopplerMaxHz;
  a.dopplerStepHz = signalInfo(o.band).acqDopplerStepHz;
  a.nonCoherentPeriods = periods;
  return a;
}

// Samples a search over `periods` reads, with a margin.
std::size_t acqHeadSamples(const ChannelConfig& cfg, int periods) {
  const double period = signalInfo(cfg.signal).codePeriodS();
  return static_cast<std::size_t>(std::ceil((periods + 1.1) * period * cfg.sampleRateHz));
}

// Searches as asked, or over the default periods and, if that finds nothing, once more
// over many more periods.
AcqResult acquireSignal(const Options& o, const ChannelConfig& cfg, SignalSource& src, Head& head) {
  const SignalInfo& signal = signalInfo(o.band);
  const int periods = o.acqPeriods > 0 ? o.acqPeriods : signal.acqPeriods;
  const std::size_t wanted = acqHeadSamples(cfg, periods);
  head.extend(src, wanted);
  if (head.samples < wanted) {
    throw UsageError(src.name + " holds " + std::to_string(head.samples) + " samples, too few to acquire (" +
                     std::to_string(wanted) + " needed)");
  }
  AcqResult a = acquire(head.floats, acqSettings(o, cfg, periods));
  if (a.found || o.acqPeriods != 0) return a;
  const int deep = signal.acqDeepPeriods;
  const std::size_t deepWanted = acqHeadSamples(cfg, deep);
  head.extend(src, deepWanted);
  if (head.samples < deepWanted) return a;
  return acquire(head.floats, acqSettings(o, cfg, deep));
}

// What to try after a search that found nothing, and what is known to be wrong.
std::string notFoundHint(const Options& o, const SignalSource& src, std::size_t searchedSamples) {
  std::ostringstream m;
  if (const auto index = satelliteIndex(src.sim.get(), o.prn)) {
    // The Doppler over the samples searched, which the search range must hold.
    const SatelliteSpec& sat = src.sim->satellite(*index);
    const double span = static_cast<double>(searchedSamples) / o.fs();
    const double d0 = sat.dopplerHz, d1 = sat.dopplerHz + sat.dopplerRateHzPerS * span;
    if (std::max(std::fabs(d0), std::fabs(d1)) > o.dopplerMaxHz) {
      m << "the simulated Doppler (" << d0 << " Hz) lies outside the search range of +-" << o.dopplerMaxHz
        << " Hz: widen --doppler-max";
      return m.str();
    }
  }
  m << "try more --acq-periods (up to 100; more finds weaker signals) or a wider --doppler-max (searched +-"
    << o.dopplerMaxHz << " Hz)";
  if (!src.sim) m << ", and check --fs, --format and --if against the front end's settings";
  return m.str();
}

// Sets the loops' starting point from the truth or from an acquisition; returns the
// report's line on it, or nothing when no signal was found. `start` records it for the
// summary.
std::optional<std::string> startChannel(const Options& o, ChannelConfig& cfg, SignalSource& src, Head& head,
                                        nlohmann::json& start) {
  if (o.seedFromTruth) {
    const auto index = satelliteIndex(src.sim.get(), o.prn);
    if (!index) throw UsageError("--seed-from-truth: the simulated scene holds no PRN " + std::to_string(o.prn));
    const Truth t = src.sim->truth(0.0, *index);
    cfg.initialDopplerHz = t.dopplerHz;
    cfg.initialCodePhaseChips = t.codePhaseChips;
    start = {{"from", "truth"}, {"code_phase_chips", t.codePhaseChips}, {"doppler_hz", t.dopplerHz}};
    return "from the simulator's truth: code phase " + hz(t.codePhaseChips) + " chips, Doppler " + hz(t.dopplerHz) +
           " Hz";
  }
  const AcqResult a = acquireSignal(o, cfg, src, head);
  start = {{"from", "acquisition"},
           {"found", a.found},
           {"code_phase_chips", a.codePhaseChips},
           {"doppler_hz", a.dopplerHz},
           {"peak_metric", a.peakMetric},
           {"threshold", a.threshold},
           {"at_bin_edge", a.atBinEdge},
           {"cells_over_threshold", a.cellsOverThreshold},
           {"cells", a.cells}};
  if (!a.found) {
    std::fprintf(stderr, "galtrack: no %s PRN %d signal found (peak metric %.1f, threshold %.1f); %s\n",
                 std::string(signalInfo(o.band).name).c_str(), o.prn, a.peakMetric, a.threshold,
                 notFoundHint(o, src, head.samples).c_str());
    return std::nullopt;
  }
  cfg.initialDopplerHz = a.dopplerHz;
  cfg.initialCodePhaseChips = a.codePhaseChips;
  char b[256];
  std::snprintf(b, sizeof b, "acquisition: code phase %.3f chips at the first sample, Doppler %.1f Hz, peak metric %.1f (threshold %.1f)",
                a.codePhaseChips, a.dopplerHz, a.peakMetric, a.threshold);
  return std::string(b);
}

// Runs the channel over the head and the rest of the stream; `fed` counts the samples.
std::vector<Record> track(const Options& o, const ChannelConfig& cfg, const std::filesystem::path& pluginDir,
                          SignalSource& src, const Head& head, std::size_t& fed) {
  std::unique_ptr<TrackRunner> runner =
      o.build == 32 ? makeWorkerRunner(cfg, pluginDir, toolkit::toolLayout().workerDir / "galtrack-channel32")
                    : makeInProcessRunner(cfg, pluginDir);
  toolkit::ProgressBar progress(static_cast<double>(src.limit) / cfg.sampleRateHz, "s", 2, o.progress);
  runner->feed(head.floats);
  fed = head.samples;
  std::vector<float> chunk(kChunkSamples * src.perSample);
  for (;;) {
    const std::size_t n = fill(*src.source, chunk, src.perSample);
    if (n == 0) break;
    runner->feed(std::span<const float>(chunk.data(), n * src.perSample));
    fed += n;
    progress.show(static_cast<double>(fed) / cfg.sampleRateHz);
  }
  progress.clear();
  std::vector<Record> records = runner->finish();
  if (records.empty()) {
    throw UsageError(src.name + " holds " + std::to_string(fed) +
                     " samples, less than one whole integration after the first code epoch");
  }
  return records;
}

std::vector<TruthAt> truthAt(const std::vector<Record>& records, const Simulator* sim, int prn) {
  std::vector<TruthAt> truth;
  const auto index = satelliteIndex(sim, prn);
  if (!index) return truth;
  truth.reserve(records.size());
  for (const Record& r : records) {
    // The Doppler held over an integration is that of its middle.
    truth.push_back({sim->truth(r.time, *index).codePhaseChips, sim->truth(r.midTime, *index).dopplerHz});
  }
  return truth;
}

// The plot's title: the signal, and for a simulated one its C/N0 and Doppler, else the
// file's name.
std::string plotTitle(const Options& o, const SignalSource& src, int build) {
  std::string what;
  if (const auto index = satelliteIndex(src.sim.get(), o.prn)) {
    const SatelliteSpec& sat = src.sim->satellite(*index);
    char b[160];
    std::snprintf(b, sizeof b, "simulated, C/N0 %.1f dB-Hz, Doppler %s Hz (%s Hz/s)", sat.cn0DbHz,
                  hz(sat.dopplerHz).c_str(), hz(sat.dopplerRateHzPerS).c_str());
    what = b;
  } else {
    what = src.sim ? "simulated" : std::filesystem::path(o.input).filename().string();
  }
  return std::string(signalInfo(o.band).name) + " PRN " + std::to_string(o.prn) + ", " + what + ", " +
         std::to_string(build) + "-bit plug-ins";
}

// The output folder's files but the report; returns the report's line on them.
std::string writeFiles(toolkit::OutputFolder& out, const std::vector<Record>& records,
                       const std::vector<TruthAt>& truth, const Summary& summary, const RunInfo& info) {
  const std::filesystem::path csv = out.file("track.csv");
  const std::filesystem::path mat = out.file("track.mat");
  const std::filesystem::path json = out.file("summary.json");
  // The MAT-file and summary are written while the CSV is, and gnuplot draws from the CSV
  // while nothing else is left to wait for.
  auto others = std::async(std::launch::async, [&] {
    writeMat(mat, records, truth, info);
    writeSummaryJson(json, summary, info);
  });
  try {
    writeCsv(csv, records, truth, info);
  } catch (...) {
    others.wait();
    throw;
  }
  PlotJob plot = startPlot(out.file("track.png"), csv, info, summary, records, truth);
  others.get();
  const auto plotNote = plot.wait();
  std::string line = "files: " + (out.target() / "track.csv").string() + ", track.mat, " + (plotNote ? "" : "track.png, ") +
                     "summary.json, report.txt\n";
  if (plotNote) line += "note: " + *plotNote + "\n";
  return line;
}

std::string reportHead(const Options& o, const ChannelConfig& cfg, const SignalSource& src,
                       const std::filesystem::path& pluginDir, std::size_t fed) {
  const std::string ifText = cfg.intermediateHz != 0.0 ? ", IF " + hz(cfg.intermediateHz) + " Hz" : "";
  char b[512];
  std::snprintf(b, sizeof b, "galtrack: %s PRN %d, %s\nsamples: %.6g MHz %s%s, %.3f s; plug-ins: %d-bit (%s)\n",
                std::string(signalInfo(o.band).name).c_str(), o.prn, src.description.c_str(), cfg.sampleRateHz / 1e6,
                cfg.complexSamples ? "complex" : "real", ifText.c_str(), static_cast<double>(fed) / cfg.sampleRateHz,
                o.build, pluginDir.string().c_str());
  return b;
}

int run(const Options& o) {
  ChannelConfig cfg = channelConfig(o);
  const std::filesystem::path pluginDir = pluginFolder(o);
  // Every file of a run goes into a fresh folder beside the output folder and moves in at
  // the end: a failed run leaves the folder as it was, and a folder holds one run's files.
  toolkit::OutputFolder out(o.outDir, outputFileNames());
  SignalSource src = openSource(o, cfg);

  Head head;
  const auto integration =
      static_cast<std::size_t>(std::ceil(signalInfo(o.band).codePeriodS() * cfg.sampleRateHz));
  head.extend(src, integration);
  if (head.samples < integration) {
    throw UsageError(src.name + " holds " + std::to_string(head.samples) + " samples, less than one integration (" +
                     std::to_string(integration) + " samples)");
  }
  nlohmann::json startJson;
  const std::optional<std::string> start = startChannel(o, cfg, src, head, startJson);
  if (!start) return toolkit::kExitRunFailed;

  std::size_t fed = 0;
  const std::vector<Record> records = track(o, cfg, pluginDir, src, head, fed);
  // The stream has been read to its end, so its recording is whole.
  if (src.recorder) src.recorder->publishRecording();
  const std::vector<TruthAt> truth = truthAt(records, src.sim.get(), o.prn);
  const auto index = satelliteIndex(src.sim.get(), o.prn);
  const Summary summary = summarise(records, truth, signalInfo(o.band).codeLength,
                                    index ? std::optional<double>(src.sim->satellite(*index).cn0DbHz) : std::nullopt);
  RunInfo info{std::string(signalInfo(o.band).name), o.prn, cfg.sampleRateHz, cfg.intermediateHz, o.build,
               o.simulated() ? "simulated" : o.input};
  info.codeLengthChips = signalInfo(o.band).codeLength;
  info.version = versionText();
  info.settings = runSettings(o, cfg);
  info.start = std::move(startJson);
  info.title = plotTitle(o, src, o.build);
  const std::string files = writeFiles(out, records, truth, summary, info);

  const std::string report =
      reportHead(o, cfg, src, pluginDir, fed) + "start: " + *start + "\n" + formatSummary(summary) + files;
  writeText(out.file("report.txt"), report);
  out.commit();
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace galtrack

int main(int argc, char** argv) {
  return toolkit::runTool("galtrack", [&] {
    const auto options = galtrack::parseOptions(argc, argv);
    return options ? galtrack::run(*options) : 0;
  });
}
