// galtrack: Galileo tracking channels, closed into loops around the four plug-ins, on a
// simulated signal or a recorded file: one PRN here, several in all_in_view.cpp.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "all_in_view.hpp"
#include "channel.hpp"
#include "common/cores.hpp"
#include "common/failure.hpp"
#include "common/text.hpp"
#include "common/output_file.hpp"
#include "common/paths.hpp"
#include "common/progress.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "report.hpp"
#include "runner.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "signal/sources.hpp"
#include "signal/acquisition.hpp"
#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"

namespace galtrack {
namespace {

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
  m << "try more --acq-periods and --confirm-periods (up to 200; more find weaker signals) or a wider --doppler-max (searched +-"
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
  const AcqResult a = searchPrns(o, cfg, src, head, {o.prn}).front();
  start = acquisitionJson(a);
  start["from"] = "acquisition";
  if (!a.found) {
    std::fprintf(stderr, "galtrack: no %s PRN %d signal found: %s; %s\n", std::string(signalInfo(o.band).name).c_str(),
                 o.prn, notFoundText(a).c_str(), notFoundHint(o, src, head.samples).c_str());
    return std::nullopt;
  }
  cfg.initialDopplerHz = a.dopplerHz;
  cfg.initialCodePhaseChips = a.codePhaseChips;
  return acquisitionLine(a);
}

std::filesystem::path workerExe() { return toolkit::toolLayout().workerDir / "galtrack-channel32"; }

// A 32-bit worker reads a recording in a regular file itself: the samples do not cross
// the pipe, and this process reads no more of them than the acquisition's head. A
// simulated signal is made here and fed to it: this process's simulator is the faster
// (about 51 against 40 M samples a second on E1), and the one the channel waits for.
// `worker` is the 32-bit worker started ahead of the channel (null for a 64-bit run).
std::unique_ptr<TrackRunner> makeRunner(const ChannelConfig& cfg, const std::filesystem::path& pluginDir,
                                        const SignalSource& src, std::unique_ptr<toolkit::ChildProcess> worker) {
  if (!worker) return makeInProcessRunner(cfg, pluginDir);
  return makeWorkerRunner(cfg, pluginDir, workerExe(), src.rereadable, std::move(worker));
}

// Runs the channel over the head and the rest of the stream; `fed` counts the samples.
std::vector<Record> track(const Options& o, const ChannelConfig& cfg, const std::filesystem::path& pluginDir,
                          SignalSource& src, const Head& head, std::size_t& fed,
                          std::unique_ptr<toolkit::ChildProcess> worker) {
  std::unique_ptr<TrackRunner> runner = makeRunner(cfg, pluginDir, src, std::move(worker));
  toolkit::ProgressBar progress(static_cast<double>(src.limit) / cfg.sampleRateHz, "s", 2, o.progress);
  if (runner->readsItsOwnSamples()) {
    while (!runner->waitForEnd(std::chrono::milliseconds(100))) {
      progress.show(static_cast<double>(runner->latestEndSample() + 1) / cfg.sampleRateHz);
    }
  } else {
    feedHeadAndStream(
        src, head, [&](std::span<const float> samples) { runner->feed(samples); },
        [&](std::size_t sofar) { progress.show(static_cast<double>(sofar) / cfg.sampleRateHz); });
  }
  progress.clear();
  std::vector<Record> records = runner->finish();
  fed = static_cast<std::size_t>(runner->samplesTracked());
  if (records.empty()) {
    throw UsageError(src.name + " holds " + std::to_string(fed) +
                     " samples, less than one whole integration after the first code epoch");
  }
  return records;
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

std::string reportHead(const Options& o, const ChannelConfig& cfg, const SignalSource& src,
                       const std::filesystem::path& pluginDir, std::size_t fed) {
  const std::string ifText = cfg.intermediateHz != 0.0 ? ", IF " + hz(cfg.intermediateHz) + " Hz" : "";
  char b[512];
  std::snprintf(b, sizeof b, "galtrack: %s PRN %d, %s\nsamples: %.6g MHz %s%s, %.3f s; plug-ins: %d-bit (%s)\n",
                std::string(signalInfo(o.band).name).c_str(), o.prn, src.description.c_str(), cfg.sampleRateHz / 1e6,
                cfg.complexSamples ? "complex" : "real", ifText.c_str(), static_cast<double>(fed) / cfg.sampleRateHz,
                o.build, toolkit::shownPath(pluginDir).c_str());
  return b;
}

int run(const Options& o) {
  if (o.manyPrns()) return runAllInView(o);
  ChannelConfig cfg = channelConfig(o);
  const std::filesystem::path pluginDir = pluginFolder(o);
  // Every file of a run goes into a fresh folder beside the output folder and moves in at
  // the end: a failed run leaves the folder as it was, and a folder holds one run's files.
  toolkit::OutputFolder out(o.outDir, outputFileNames());
  WaitingTrackPlot gnuplot(out.file(kPlotLog).parent_path(), o.plotStrips > 0 ? o.plotStrips : plotStripsFor(toolkit::usableCores(), 1));
  SignalSource src = openSource(o, cfg);
  std::unique_ptr<toolkit::ChildProcess> worker = o.build == 32 ? startWorker(workerExe()) : nullptr;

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
  std::vector<Record> records = track(o, cfg, pluginDir, src, head, fed, std::move(worker));
  // The stream has been read to its end, so its recording is whole.
  if (src.recorder) src.recorder->publishRecording();
  const NavOutcome nav = readNavMessage(records, cfg);
  const std::vector<TruthAt> truth = truthAt(records, src.sim.get(), o.prn);
  const auto index = satelliteIndex(src.sim.get(), o.prn);
  const Summary summary = summarise(records, truth, signalInfo(o.band).codeLength,
                                    index ? std::optional<double>(src.sim->satellite(*index).cn0DbHz) : std::nullopt);
  RunInfo info = runInfo(o, cfg);
  info.start = std::move(startJson);
  info.title = plotTitle(o, src, o.build);
  const std::string files = writeFiles(out, records, truth, summary, info, nav, &gnuplot);

  const std::string report = reportHead(o, cfg, src, pluginDir, fed) + "start: " + *start + "\n" +
                             formatSummary(summary) + formatNav(nav) + files;
  writeText(out.file("report.txt"), report);
  out.commit();
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace
}  // namespace galtrack

namespace {

// A run's stages (the acquisition's screen and confirmation, the channels) each free
// buffers of a few megabytes per thread as they end, and the next stage allocates as
// much again. By default glibc hands the top of each thread's arena back to the kernel
// at every such free (madvise, and a TLB shootdown on every core), only for the next
// stage to fault the same pages in again. A run lives a few seconds: it keeps its
// working memory instead, arenas trimmed only past 1 GiB at their top. Setting that
// turns off glibc's sliding mmap threshold, so the threshold is set too: buffers under
// 32 MiB come from the arenas (the acquisition's head, larger, stays a mapping of its
// own).
void keepWorkingMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace

int main(int argc, char** argv) {
  keepWorkingMemory();
  return toolkit::runTool("galtrack", [&] {
    const auto options = galtrack::parseOptions(argc, argv);
    return options ? galtrack::run(*options) : 0;
  });
}
