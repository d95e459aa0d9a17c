#include "session.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "settings.hpp"

namespace galtrack {
namespace {

SignalSpec signalSpec(const Options& o, const ChannelConfig& cfg) {
  const std::vector<SatelliteSpec> sats = o.simulatedSatellites();
  SignalSpec spec;
  spec.band = o.band;
  spec.setFirstSatellite(sats[0]);
  spec.moreSatellites.assign(sats.begin() + 1, sats.end());
  spec.sampleRateHz = cfg.sampleRateHz;
  spec.ifHz = cfg.intermediateHz;
  spec.complexBaseband = cfg.complexSamples;
  spec.quantBits = o.quantBits;
  spec.seed = o.seed;
  spec.dataBits = o.navBits;
  spec.startGst = o.startGst;
  spec.outage = o.outage;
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
  const Outage& outage = sim.spec().outage;
  if (outage.seconds > 0.0) {
    return b + (", silent from " + hz(outage.startSeconds) + " s for " + hz(outage.seconds) + " s");
  }
  return b;
}

}  // namespace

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
  if (!std::filesystem::is_directory(dir)) throw UsageError("no plug-in folder " + toolkit::shownPath(dir));
  return dir;
}

std::optional<std::size_t> satelliteIndex(const Simulator* sim, int prn) {
  if (!sim) return std::nullopt;
  for (std::size_t i = 0; i < sim->satelliteCount(); ++i) {
    if (sim->satellite(i).prn == prn) return i;
  }
  return std::nullopt;
}

SignalSource openSource(const Options& o, const ChannelConfig& cfg) {
  SignalSource s;
  const double seconds = o.seconds ? *o.seconds : (o.simulated() ? 3.0 : 3600.0);
  s.limit = static_cast<std::size_t>(std::llround(seconds * cfg.sampleRateHz));
  s.perSample = cfg.complexSamples ? 2 : 1;
  if (!o.simulated()) {
    const auto skip = static_cast<std::size_t>(std::llround(o.skipSeconds * cfg.sampleRateHz));
    const RecordingPart part{o.input, *o.format, skip, s.limit, o.invertSpectrum};
    auto recorded = std::make_unique<RecordedSource>(part);
    // A read from a pipe may wait for ever, and a run that ends early waits for the read
    // ahead to return: only a regular file is read ahead, and only a regular file can be
    // read again from its start by a worker.
    std::error_code ec;
    if (std::filesystem::is_regular_file(o.input, ec)) {
      s.source = std::make_unique<PrefetchSource>(std::move(recorded), s.perSample);
      s.rereadable = part;
    } else {
      s.source = std::move(recorded);
    }
    s.description = toolkit::shownName(o.input) + " (" + std::string(formatName(*o.format)) +
                    (o.invertSpectrum ? ", conjugated" : "") +
                    (skip > 0 ? ", from " + hz(o.skipSeconds) + " s" : "") + ")";
    s.name = toolkit::shownName(o.input);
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

void Head::extend(SignalSource& src, std::size_t wanted) {
  if (wanted <= samples) return;
  floats.resize(wanted * src.perSample);
  samples += fill(*src.source, std::span<float>(floats).subspan(samples * src.perSample), src.perSample);
  floats.resize(samples * src.perSample);
}

int screenPeriods(const Options& o) {
  if (o.acqPeriods > 0) return o.acqPeriods;
  const SignalInfo& signal = signalInfo(o.band);
  const auto shared = static_cast<int>(2 * static_cast<std::size_t>(signal.acqScreenPeriodsAlone) /
                                       std::max<std::size_t>(1, o.prns.size()));
  return std::clamp(shared, signal.acqScreenPeriodsLeast, signal.acqScreenPeriodsAlone);
}

int firstScreenPeriods(const Options& o) {
  return o.acqPeriods > 0 ? o.acqPeriods : std::min(screenPeriods(o), signalInfo(o.band).acqScreenPeriodsLeast);
}

int confirmPeriods(const Options& o) {
  return o.confirmPeriods > 0 ? o.confirmPeriods : signalInfo(o.band).acqConfirmPeriods;
}

AcqSettings acqSettings(const Options& o, const ChannelConfig& cfg) {
  const SignalInfo& signal = signalInfo(o.band);
  AcqSettings a;
  a.band = o.band;
  a.prn = o.prn;
  a.sampleRateHz = cfg.sampleRateHz;
  a.ifHz = cfg.intermediateHz;
  a.complexSamples = cfg.complexSamples;
  a.dopplerMaxHz = o.dopplerMaxHz;
  a.dopplerStepHz = signal.acqScreenStepHz;
  a.screenPeriods = screenPeriods(o);
  a.confirmPeriods = confirmPeriods(o);
  return a;
}

std::vector<AcqResult> searchPrns(const Options& o, const ChannelConfig& cfg, SignalSource& src, Head& head,
                                  const std::vector<int>& prns) {
  const AcqSettings deep = acqSettings(o, cfg);
  head.extend(src, acqSamplesNeeded(deep));
  AcqSettings shortest = deep;
  shortest.screenPeriods = shortest.confirmPeriods = 1;
  const std::size_t least = acqSamplesNeeded(shortest);
  if (head.samples < least) {
    throw UsageError(src.name + " holds " + std::to_string(head.samples) + " samples, too few to acquire (" +
                     std::to_string(least) + " needed)");
  }
  AcqSettings first = deep;
  first.screenPeriods = firstScreenPeriods(o);
  std::vector<AcqResult> results = acquireAll(head.floats, first, prns);
  std::vector<int> again;
  for (std::size_t i = 0; i < prns.size(); ++i) {
    if (!results[i].found) again.push_back(prns[i]);
  }
  if (first.screenPeriods != deep.screenPeriods && !again.empty()) {
    const std::vector<AcqResult> deeper = acquireAll(head.floats, deep, again);
    for (std::size_t i = 0, j = 0; i < prns.size(); ++i) {
      if (!results[i].found) results[i] = deeper[j++];
    }
  }
  rejectCrossCorrelations(results, prns, deep.dopplerStepHz);
  return results;
}

nlohmann::json acquisitionJson(const AcqResult& a) {
  return {{"found", a.found},
          {"code_phase_chips", a.codePhaseChips},
          {"doppler_hz", a.dopplerHz},
          {"peak_metric", a.peakMetric},
          {"threshold", a.threshold},
          {"at_bin_edge", a.atBinEdge},
          {"cells_over_threshold", a.cellsOverThreshold},
          {"cells", a.cells},
          {"confirm_periods", a.confirmPeriods},
          {"screen",
           {{"peak_metric", a.screen.peakMetric},
            {"threshold", a.screen.threshold},
            {"cells_over_threshold", a.screen.cellsOverThreshold},
            {"cells", a.screen.cells},
            {"candidates", a.screen.candidates},
            {"periods", a.screen.periods}}},
          {"cross_correlation_of", a.crossCorrelationOf != 0 ? nlohmann::json(a.crossCorrelationOf) : nlohmann::json()}};
}

std::string acquisitionLine(const AcqResult& a) {
  char b[256];
  std::snprintf(b, sizeof b,
                "acquisition: code phase %.3f chips at the first sample, Doppler %.1f Hz%s, peak metric %.1f "
                "(threshold %.1f)",
                a.codePhaseChips, a.dopplerHz, a.atBinEdge ? " (at a bin's edge)" : "", a.peakMetric, a.threshold);
  return b;
}

std::string notFoundText(const AcqResult& a) {
  char b[256];
  if (a.crossCorrelationOf != 0) {
    std::snprintf(b, sizeof b, "the peak (metric %.1f, threshold %.1f) is taken for PRN %d's cross-correlation",
                  a.peakMetric, a.threshold, a.crossCorrelationOf);
  } else if (a.screen.candidates == 0) {
    std::snprintf(b, sizeof b, "no cell over the screen's threshold (screen peak metric %.1f, threshold %.1f)",
                  a.screen.peakMetric, a.screen.threshold);
  } else {
    std::snprintf(b, sizeof b, "%zu candidates, none confirmed (peak metric %.1f, threshold %.1f)",
                  a.screen.candidates, a.peakMetric, a.threshold);
  }
  return b;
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

RunInfo runInfo(const Options& o, const ChannelConfig& cfg) {
  RunInfo info;
  info.signal = std::string(signalInfo(o.band).name);
  info.prn = cfg.prn;
  info.sampleRateHz = cfg.sampleRateHz;
  info.intermediateHz = cfg.intermediateHz;
  info.build = o.build;
  info.source = o.simulated() ? "simulated" : o.input;
  info.codeLengthChips = signalInfo(o.band).codeLength;
  info.version = versionText();
  info.settings = runSettings(o, cfg);
  return info;
}

std::string writeFiles(toolkit::OutputFolder& out, const std::vector<Record>& records,
                       const std::vector<TruthAt>& truth, const Summary& summary, const RunInfo& info,
                       const NavOutcome& nav, WaitingTrackPlot* gnuplot) {
  const std::filesystem::path csv = out.file("track.csv");
  const std::filesystem::path mat = out.file("track.mat");
  const std::filesystem::path json = out.file("summary.json");
  const std::filesystem::path pages = out.file("nav.jsonl");
  const std::filesystem::path ephemeris = out.file("ephemeris.json");
  // gnuplot draws from its own data file while the CSV, the MAT-file and the summary are
  // written: its drawing is the longest of them.
  PlotJob plot = startPlot(out.file("track.png"), out.file("plot.dat"), info, summary, records, truth, gnuplot);
  auto others = std::async(std::launch::async, [&] {
    writeMat(mat, records, truth, info);
    writeSummaryJson(json, summary, info, nav);
    writeNavFiles(pages, ephemeris, nav);
  });
  try {
    writeCsv(csv, records, truth, info);
  } catch (...) {
    others.wait();
    throw;
  }
  others.get();
  const auto plotNote = plot.wait(out.target() / kPlotLog);
  std::string line = "files: " + toolkit::shownPath(out.target() / "track.csv") + ", track.mat, " +
                     (plotNote ? "" : "track.png, ") + "summary.json, nav.jsonl, " +
                     (nav.ephemeris ? "ephemeris.json, " : "") + "report.txt\n";
  if (plotNote) line += "note: " + *plotNote + "\n";
  return line;
}

}  // namespace galtrack
