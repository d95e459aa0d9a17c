#include "all_in_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "channel_pool.hpp"
#include "common/cores.hpp"
#include "common/failure.hpp"
#include "common/text.hpp"
#include "common/output_file.hpp"
#include "common/paths.hpp"
#include "galileo_codes.hpp"
#include "outputs.hpp"
#include "runner.hpp"
#include "session.hpp"
#include "settings.hpp"

namespace galtrack {
namespace {

// A satellite's folder staged as its channel starts, with a gnuplot warming in it, so
// that the plot's start-up is behind it by the time the records are in.
struct StagedFolder {
  toolkit::OutputFolder out;
  WaitingTrackPlot gnuplot;
  StagedFolder(const std::filesystem::path& target, int plotStrips)
      : out(target, outputFileNames()), gnuplot(out.file(kPlotLog).parent_path(), plotStrips) {}
};

// One PRN of the search, and what became of it.
struct Satellite {
  int prn = 0;
  std::unique_ptr<StagedFolder> folder;  // while its channel runs and its files are written
  AcqResult acq{};
  std::vector<Record> records;
  std::vector<TruthAt> truth;
  Summary summary;
  NavOutcome nav;
  bool confirmed = false;
};

std::string prnFolder(int prn) {
  char b[16];
  std::snprintf(b, sizeof b, "prn%02d", prn);
  return b;
}

// Satellite folders written at once: each holds a few temporary paths registered for an
// interrupt's cleanup, of which there is a fixed number.
constexpr unsigned kMaxFolderWriters = 8;

// The run's own files; each satellite's are in its prnNN folder.
std::vector<std::string> runFileNames() {
  return {"summary.json", "report.txt", "overview.png", "overview.csv", "overview.gp", kPlotLog};
}

// One compact line on a terminal, a few times a second: the time, and each channel's PRN,
// C/N0 and lock (L locked, - not yet; ? before the channel's first record).
class ChannelProgress {
 public:
  ChannelProgress(bool enabled, double totalSeconds)
      : enabled_(enabled && ::isatty(STDERR_FILENO)), total_(totalSeconds) {}
  ~ChannelProgress() { clear(); }
  void show(double seconds, const ChannelPool& pool, const std::vector<Satellite*>& sats) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    std::string line = "\r\033[K";
    char b[64];
    std::snprintf(b, sizeof b, "%.2f/%.2f s", seconds, total_);
    line += b;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const ChannelStatus c = pool.status(i);
      if (c.known) {
        std::snprintf(b, sizeof b, "  %d %.1f%s", sats[i]->prn, c.cn0DbHz, c.locked ? "L" : "-");
      } else {
        std::snprintf(b, sizeof b, "  %d ?", sats[i]->prn);
      }
      line += b;
    }
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  void clear() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }

 private:
  bool enabled_;
  double total_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

std::vector<Satellite> searchAll(const Options& o, const ChannelConfig& cfg, SignalSource& src, Head& head) {
  const std::vector<AcqResult> results = searchPrns(o, cfg, src, head, o.prns);
  std::vector<Satellite> sats(o.prns.size());
  for (std::size_t i = 0; i < sats.size(); ++i) {
    sats[i].prn = o.prns[i];
    sats[i].acq = results[i];
  }
  return sats;
}

// A 32-bit channel reads a recording in a regular file itself, as one channel alone does;
// of any other stream it reads the blocks from the pool's ring in shared memory.
std::unique_ptr<TrackRunner> makeChannel(const Options& o, ChannelConfig cfg, const Satellite& sat,
                                         const std::filesystem::path& pluginDir, const SignalSource& src,
                                         const std::shared_ptr<simhost::PluginCache>& plugins,
                                         const std::shared_ptr<toolkit::SampleRing>& ring) {
  cfg.prn = sat.prn;
  cfg.initialDopplerHz = sat.acq.dopplerHz;
  cfg.initialCodePhaseChips = sat.acq.codePhaseChips;
  if (o.build != 32) return makeInProcessRunner(cfg, plugins);
  const std::filesystem::path worker = toolkit::toolLayout().workerDir / "galtrack-channel32";
  if (src.rereadable) return makeWorkerRunner(cfg, pluginDir, worker, src.rereadable);
  return makeRingWorkerRunner(cfg, pluginDir, worker, ring);
}

// Every found satellite's channel over the head and the rest of the stream, in one pass;
// the samples are held a block at a time. Channels that read the recording themselves are
// only waited for.
std::size_t trackAll(const Options& o, const ChannelConfig& cfg, const std::filesystem::path& pluginDir,
                     SignalSource& src, const Head& head, std::vector<Satellite*>& found) {
  // The plug-in files are loaded once; every channel makes its own instances of them.
  auto plugins = std::make_shared<simhost::PluginCache>(pluginDir);
  auto ring = ChannelPool::makeRing();
  std::vector<std::unique_ptr<TrackRunner>> channels;
  for (const Satellite* sat : found) channels.push_back(makeChannel(o, cfg, *sat, pluginDir, src, plugins, ring));
  ChannelPool pool(ring, std::move(channels));
  ChannelProgress progress(o.progress, static_cast<double>(src.limit) / cfg.sampleRateHz);
  std::size_t fed = 0;
  if (pool.takesSamples()) {
    fed = feedHeadAndStream(
        src, head, [&](std::span<const float> samples) { pool.feed(samples); },
        [&](std::size_t sofar) { progress.show(static_cast<double>(sofar) / cfg.sampleRateHz, pool, found); });
  } else {
    while (!pool.waitForOwnReaders(std::chrono::milliseconds(100))) {
      progress.show(static_cast<double>(pool.ownReadersAt() + 1) / cfg.sampleRateHz, pool, found);
    }
  }
  progress.clear();
  std::vector<std::vector<Record>> records = pool.finish();
  if (!pool.takesSamples()) fed = static_cast<std::size_t>(pool.samplesTracked(0));
  for (std::size_t i = 0; i < found.size(); ++i) found[i]->records = std::move(records[i]);
  return fed;
}

// Lock within kConfirmSeconds, or by the end of a shorter run.
bool confirmedByLock(const Summary& s) {
  return s.firstLockSeconds && *s.firstLockSeconds <= std::min(kConfirmSeconds, s.trackedSeconds);
}

void summariseAll(const Options& o, const ChannelConfig& cfg, const SignalSource& src, std::vector<Satellite*>& found) {
  for (Satellite* sat : found) {
    ChannelConfig own = cfg;
    own.prn = sat->prn;
    sat->nav = readNavMessage(sat->records, own);
    sat->truth = truthAt(sat->records, src.sim.get(), sat->prn);
    const auto index = satelliteIndex(src.sim.get(), sat->prn);
    sat->summary = summarise(sat->records, sat->truth, signalInfo(o.band).codeLength,
                             index ? std::optional<double>(src.sim->satellite(*index).cn0DbHz) : std::nullopt);
    sat->confirmed = confirmedByLock(sat->summary);
  }
}

RunInfo satelliteRunInfo(const Options& o, ChannelConfig cfg, const Satellite& sat) {
  cfg.prn = sat.prn;
  RunInfo info = runInfo(o, cfg);
  info.settings["prn"] = sat.prn;
  info.start = acquisitionJson(sat.acq);
  info.start["from"] = "acquisition";
  info.title = std::string(signalInfo(o.band).name) + " PRN " + std::to_string(sat.prn) + ", one of " +
               std::to_string(o.prns.size()) + " PRNs searched, " + std::to_string(o.build) + "-bit plug-ins";
  return info;
}

// The folders of the first satellites found (as many as are written at once, each
// holding temporary paths of a fixed supply) are staged, and their gnuplots warmed, while
// the channels run; any others are staged when they are written. Their plots are drawn
// at once, in as many strips each as the cores leave room for.
void stageFolders(const Options& o, const std::vector<Satellite*>& found) {
  const std::size_t staged = std::min<std::size_t>(found.size(), kMaxFolderWriters);
  const int strips = o.plotStrips > 0 ? o.plotStrips : plotStripsFor(toolkit::usableCores(), staged);
  for (std::size_t i = 0; i < staged; ++i) {
    found[i]->folder =
        std::make_unique<StagedFolder>(std::filesystem::path(o.outDir) / prnFolder(found[i]->prn), strips);
  }
}

// A kept satellite's folder: the files of a one-PRN run.
void writeSatellite(const Options& o, const ChannelConfig& cfg, const Satellite& sat) {
  // One staged now draws at once: warming its gnuplot first would only add to the drawing.
  std::optional<toolkit::OutputFolder> late;
  if (!sat.folder) late.emplace(std::filesystem::path(o.outDir) / prnFolder(sat.prn), outputFileNames());
  toolkit::OutputFolder& out = sat.folder ? sat.folder->out : *late;
  const std::string files = writeFiles(out, sat.records, sat.truth, sat.summary, satelliteRunInfo(o, cfg, sat),
                                       sat.nav, sat.folder ? &sat.folder->gnuplot : nullptr);
  writeText(out.file("report.txt"), "galtrack: " + std::string(signalInfo(o.band).name) + " PRN " +
                                        std::to_string(sat.prn) + "\n" + acquisitionLine(sat.acq) + "\n" +
                                        formatSummary(sat.summary) + formatNav(sat.nav) + files);
  out.commit();
}

// The kept satellites' folders, several at a time: each is mostly waiting on its files and
// its gnuplot. The first failure is thrown once every writer has stopped.
void writeSatellites(const Options& o, const ChannelConfig& cfg, const std::vector<const Satellite*>& kept) {
  const unsigned writers = std::min<unsigned>(static_cast<unsigned>(kept.size()), kMaxFolderWriters);
  std::atomic<std::size_t> next{0};
  std::vector<std::future<void>> running;
  for (unsigned w = 0; w < writers; ++w) {
    running.push_back(std::async(std::launch::async, [&] {
      for (std::size_t i = next++; i < kept.size(); i = next++) writeSatellite(o, cfg, *kept[i]);
    }));
  }
  std::exception_ptr failure;
  for (auto& r : running) {
    try {
      r.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
      next = kept.size();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The folder an earlier run wrote for a satellite this run does not keep: its files go, as
// an earlier run's files do, and the folder with them unless something else is left there.
void clearEarlierSatelliteFolders(const Options& o, const std::vector<const Satellite*>& kept) {
  for (int prn = 1; prn <= galcodes::kMaxPrn; ++prn) {
    if (std::any_of(kept.begin(), kept.end(), [&](const Satellite* s) { return s->prn == prn; })) continue;
    const std::filesystem::path folder = std::filesystem::path(o.outDir) / prnFolder(prn);
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) continue;
    toolkit::OutputFolder earlier(folder, outputFileNames());
    earlier.commit();
    std::filesystem::remove(folder, ec);  // only if empty
  }
}

std::string fixed(double v, int decimals) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// "-" where a run has no value.
std::string fixed(const std::optional<double>& v, int decimals) { return v ? fixed(*v, decimals) : "-"; }

// The table of the report: one row a satellite kept, the errors where the truth is known.
std::string satelliteTable(const std::vector<const Satellite*>& kept) {
  std::ostringstream t;
  char b[256];
  std::snprintf(b, sizeof b, "%4s %9s %10s %11s %8s %6s %12s %11s %9s %6s %9s\n", "PRN", "C/N0", "Doppler",
                "code phase", "lock at", "losses", "Doppler err", "code err", "C/N0 err", "pages", "time at");
  t << b;
  std::snprintf(b, sizeof b, "%4s %9s %10s %11s %8s %6s %12s %11s %9s %6s %9s\n", "", "dB-Hz", "Hz", "chips", "s", "",
                "Hz rms", "chips rms", "dB", "", "s");
  t << b;
  for (const Satellite* s : kept) {
    const Summary& m = s->summary;
    const std::optional<double> timeAt =
        s->nav.firstTime ? std::optional<double>(s->nav.firstTime->recordTimeS) : std::nullopt;
    std::snprintf(b, sizeof b, "%4d %9s %10s %11s %8s %6d %12s %11s %9s %6d %9s\n", s->prn,
                  fixed(m.meanCn0DbHz, 2).c_str(), fixed(s->acq.dopplerHz, 1).c_str(),
                  fixed(s->acq.codePhaseChips, 3).c_str(), fixed(m.lockSeconds, 3).c_str(), m.lockLosses,
                  fixed(m.dopplerRmsHz, 3).c_str(), fixed(m.codeRmsChips, 4).c_str(), fixed(m.cn0ErrorDb, 2).c_str(),
                  s->nav.counters.pages, fixed(timeAt, 3).c_str());
    t << b;
  }
  return t.str();
}

std::string prnList(const std::vector<const Satellite*>& sats) {
  std::string s;
  for (const Satellite* sat : sats) s += (s.empty() ? "" : ", ") + std::to_string(sat->prn);
  return s.empty() ? "none" : s;
}

nlohmann::json satelliteJson(const Satellite& s) {
  nlohmann::json j;
  j["prn"] = s.prn;
  j["acquisition"] = acquisitionJson(s.acq);
  if (s.records.empty()) return j;
  const Summary& m = s.summary;
  j["folder"] = prnFolder(s.prn);
  j["mean_cn0_dbhz"] = orNull(m.meanCn0DbHz);
  j["first_lock_s"] = orNull(m.firstLockSeconds);
  j["lock_s"] = orNull(m.lockSeconds);
  j["lock_losses"] = m.lockLosses;
  j["doppler_rms_hz"] = orNull(m.dopplerRmsHz);
  j["filtered_doppler_rms_hz"] = orNull(m.filteredDopplerRmsHz);
  j["code_rms_chips"] = orNull(m.codeRmsChips);
  j["cn0_error_db"] = orNull(m.cn0ErrorDb);
  j["nav_pages"] = s.nav.counters.pages;
  j["nav_crc_failures"] = s.nav.counters.crc_failures;
  j["time_known_s"] = s.nav.firstTime ? nlohmann::json(s.nav.firstTime->recordTimeS) : nlohmann::json();
  return j;
}

struct RunOutcome {
  std::vector<const Satellite*> kept, dropped, notFound;
};

RunOutcome sortOut(const std::vector<Satellite>& sats) {
  RunOutcome r;
  for (const Satellite& s : sats) {
    if (!s.acq.found) r.notFound.push_back(&s);
    else if (s.confirmed) r.kept.push_back(&s);
    else r.dropped.push_back(&s);
  }
  return r;
}

void writeRunSummary(const std::filesystem::path& file, const Options& o, const ChannelConfig& cfg,
                     const RunOutcome& r, double seconds) {
  nlohmann::json j;
  j["version"] = versionText();
  j["signal"] = std::string(signalInfo(o.band).name);
  j["source"] = o.simulated() ? "simulated" : o.input;
  j["sample_rate_hz"] = cfg.sampleRateHz;
  j["build"] = o.build;
  j["seconds"] = seconds;
  j["prns_searched"] = o.prns;
  j["confirm_within_s"] = kConfirmSeconds;
  j["settings"] = runSettings(o, cfg);
  for (const Satellite* s : r.kept) j["satellites"].push_back(satelliteJson(*s));
  for (const Satellite* s : r.dropped) j["dropped"].push_back(satelliteJson(*s));
  for (const Satellite* s : r.notFound) {
    nlohmann::json entry = acquisitionJson(s->acq);
    entry["prn"] = s->prn;
    j["not_found"].push_back(entry);
  }
  for (const char* key : {"satellites", "dropped", "not_found"}) {
    if (!j.contains(key)) j[key] = nlohmann::json::array();
  }
  writeText(file, j.dump(2) + "\n");
}

std::string runReport(const Options& o, const ChannelConfig& cfg, const SignalSource& src, const RunOutcome& r,
                      double seconds, const std::optional<std::string>& plotNote) {
  std::ostringstream t;
  t << "galtrack: " << signalInfo(o.band).name << ", " << o.prns.size() << " PRNs searched; "
    << (src.sim ? "simulated, " + std::to_string(src.sim->satelliteCount()) + " satellites" : src.description) << "\n";
  t << "samples: " << cfg.sampleRateHz / 1e6 << " MHz " << (cfg.complexSamples ? "complex" : "real") << ", "
    << fixed(seconds, 3) << " s; plug-ins: " << o.build << "-bit, one channel per satellite\n";
  t << "tracked: " << r.kept.size() << " satellites (" << prnList(r.kept) << ")\n" << satelliteTable(r.kept);
  for (const Satellite* s : r.dropped) {
    t << "dropped: PRN " << s->prn << ", found at " << fixed(s->acq.dopplerHz, 1) << " Hz"
      << (s->acq.atBinEdge ? " (at a bin's edge)" : "") << " but no lock within " << fixed(kConfirmSeconds, 1)
      << " s\n";
  }
  t << "not found: " << prnList(r.notFound) << "\n";
  for (const Satellite* sat : r.notFound) {
    if (sat->acq.crossCorrelationOf == 0) continue;
    t << "not found: PRN " << sat->prn << ", " << notFoundText(sat->acq) << "\n";
  }
  t << "files: " << toolkit::shownPath(std::filesystem::path(o.outDir) / "summary.json") << ", report.txt, " << (plotNote ? "" : "overview.png, ")
    << "and a folder prnNN per satellite tracked\n";
  if (plotNote) t << "note: " << *plotNote << "\n";
  return t.str();
}

}  // namespace

int runAllInView(const Options& o) {
  if (o.seedFromTruth) throw UsageError("--seed-from-truth starts one channel; give one --prn with it");
  const ChannelConfig cfg = channelConfig(o);
  const std::filesystem::path pluginDir = pluginFolder(o);
  toolkit::OutputFolder out(o.outDir, runFileNames());
  WaitingGnuplot overviewPlot(out.file(kPlotLog).parent_path(), kOverviewText);
  SignalSource src = openSource(o, cfg);

  Head head;
  std::vector<Satellite> sats = searchAll(o, cfg, src, head);
  std::vector<Satellite*> found;
  for (Satellite& s : sats) {
    if (s.acq.found) found.push_back(&s);
  }
  if (found.empty()) {
    std::fprintf(stderr, "galtrack: no %s satellite found among the %zu PRNs searched; try more --acq-periods or a "
                 "wider --doppler-max (searched +-%g Hz)\n",
                 std::string(signalInfo(o.band).name).c_str(), o.prns.size(), o.dopplerMaxHz);
    return toolkit::kExitRunFailed;
  }
  stageFolders(o, found);
  const std::size_t fed = trackAll(o, cfg, pluginDir, src, head, found);
  if (src.recorder) src.recorder->publishRecording();
  summariseAll(o, cfg, src, found);
  const double seconds = static_cast<double>(fed) / cfg.sampleRateHz;
  const RunOutcome outcome = sortOut(sats);
  for (Satellite* s : found) {
    if (!s->confirmed) s->folder.reset();  // its gnuplot leaves, its staging goes
  }
  std::vector<OverviewSeries> series;
  for (const Satellite* s : outcome.kept) series.push_back({s->prn, &s->records});
  // gnuplot draws the overview while the satellites' folders are written.
  const std::string title =
      "galtrack: " + std::string(signalInfo(o.band).name) + ", " + std::to_string(series.size()) + " satellites";
  out.file("overview.csv");
  out.file("overview.gp");
  out.file(kPlotLog);
  PlotJob plot = startOverviewPlot(out.file("overview.png"), series, title, &overviewPlot);
  writeSatellites(o, cfg, outcome.kept);
  writeRunSummary(out.file("summary.json"), o, cfg, outcome, seconds);
  const std::optional<std::string> plotNote = plot.wait(out.target() / kPlotLog);
  const std::string report = runReport(o, cfg, src, outcome, seconds, plotNote);
  writeText(out.file("report.txt"), report);
  out.commit();
  clearEarlierSatelliteFolders(o, outcome.kept);
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace galtrack
