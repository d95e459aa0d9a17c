#include "outputs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/csv.hpp"
#include "common/failure.hpp"
#include "common/mat_file.hpp"
#include "common/numbers.hpp"
#include "common/paths.hpp"
#include "common/png_stack.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace galtrack {

namespace {

// What a column reads: a record, its truth (null for a recorded signal) and the code
// length the code error wraps by.
struct Row {
  const Record& r;
  const TruthAt* t;
  double codeLengthChips;
};

struct Column {
  const char* name;
  double (*value)(const Row&);
};

double flag(bool b) { return b ? 1.0 : 0.0; }

const std::vector<Column>& columns() {
  static const std::vector<Column> c = {
      {"time_s", [](const Row& x) { return x.r.time; }},
      {"data_i", [](const Row& x) { return x.r.data.i; }},
      {"data_q", [](const Row& x) { return x.r.data.q; }},
      {"pilot_i", [](const Row& x) { return x.r.pilot.i; }},
      {"pilot_q", [](const Row& x) { return x.r.pilot.q; }},
      {"data_early_i", [](const Row& x) { return x.r.dataEarly.i; }},
      {"data_early_q", [](const Row& x) { return x.r.dataEarly.q; }},
      {"data_late_i", [](const Row& x) { return x.r.dataLate.i; }},
      {"data_late_q", [](const Row& x) { return x.r.dataLate.q; }},
      {"pilot_early_i", [](const Row& x) { return x.r.pilotEarly.i; }},
      {"pilot_early_q", [](const Row& x) { return x.r.pilotEarly.q; }},
      {"pilot_late_i", [](const Row& x) { return x.r.pilotLate.i; }},
      {"pilot_late_q", [](const Row& x) { return x.r.pilotLate.q; }},
      {"early_power", [](const Row& x) { return x.r.earlyPower; }},
      {"late_power", [](const Row& x) { return x.r.latePower; }},
      {"noise_power", [](const Row& x) { return x.r.noisePower; }},
      {"doppler_hz", [](const Row& x) { return x.r.dopplerHz; }},
      {"filtered_doppler_hz", [](const Row& x) { return x.r.filteredDopplerHz; }},
      {"code_phase_chips", [](const Row& x) { return x.r.codePhaseChips; }},
      {"code_rate_chips_per_s", [](const Row& x) { return x.r.codeRateChipsPerS; }},
      {"cn0_dbhz", [](const Row& x) { return x.r.cn0DbHz; }},
      {"pll_error_cycles", [](const Row& x) { return x.r.phaseError; }},
      {"fll_error_hz", [](const Row& x) { return x.r.frequencyError; }},
      {"dll_error_chips", [](const Row& x) { return x.r.codeError; }},
      {"phase_lock_metric", [](const Row& x) { return x.r.phaseLockMetric; }},
      {"phase_lock", [](const Row& x) { return flag(x.r.phaseLock); }},
      {"code_lock", [](const Row& x) { return flag(x.r.codeLock); }},
      {"secondary_sync", [](const Row& x) { return flag(x.r.secondarySync); }},
      {"samples", [](const Row& x) { return static_cast<double>(x.r.samples); }},
      {"gst_week", [](const Row& x) { return x.r.gst ? static_cast<double>(x.r.gst->wn) : NAN; }},
      {"gst_tow_s", [](const Row& x) { return x.r.gst ? static_cast<double>(x.r.gst->tow_ms) / 1000.0 : NAN; }},
  };
  return c;
}

const std::vector<Column>& truthColumns() {
  static const std::vector<Column> c = {
      {"true_doppler_hz", [](const Row& x) { return x.t->dopplerHz; }},
      {"true_code_phase_chips", [](const Row& x) { return x.t->codePhaseChips; }},
      {"doppler_error_hz", [](const Row& x) { return x.r.dopplerHz - x.t->dopplerHz; }},
      {"filtered_doppler_error_hz", [](const Row& x) { return x.r.filteredDopplerHz - x.t->dopplerHz; }},
      {"code_error_chips",
       [](const Row& x) { return wrapChips(x.r.codePhaseChips - x.t->codePhaseChips, x.codeLengthChips); }},
  };
  return c;
}

std::vector<const Column*> selected(bool withTruth) {
  std::vector<const Column*> out;
  for (const auto& c : columns()) out.push_back(&c);
  if (withTruth) {
    for (const auto& c : truthColumns()) out.push_back(&c);
  }
  return out;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The folder `file` lies in, "." for a bare name.
std::filesystem::path folderOf(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// A gnuplot string literal of one of our own file names. gnuplot runs inside the output
// folder, so the user's folder name never reaches it; the names themselves are fixed, and
// a character that a single-quoted literal cannot hold is refused rather than quoted.
std::string gnuplotString(const std::filesystem::path& name) {
  std::string s = "'";
  for (char c : name.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::invalid_argument("a gnuplot file name holds a control character");
    }
    if (c == '\'') s += "''";
    else s += c;
  }
  return s + "'";
}

// pngcairo at `widthPx` by `heightPx` with the text settings `text`.
std::string pngTerminal(int widthPx, int heightPx, const std::string& text) {
  return "pngcairo size " + std::to_string(widthPx) + "," + std::to_string(heightPx) + " " + text;
}

// The environment gnuplot runs in: ours, with galtrack-gnuplot-png (beside the workers)
// preloaded after any library the user preloads (a sanitizer's runtime must come first),
// where it is there and its path holds nothing that LD_PRELOAD's list would split.
// Without it gnuplot draws the same pixels, only slower.
const std::vector<std::string>& gnuplotEnvironment() {
  static const std::vector<std::string> env = [] {
    constexpr std::string_view kPreload = "LD_PRELOAD=";
    std::vector<std::string> e;
    std::string preload;
    for (char** v = environ; *v; ++v) {
      if (std::string_view(*v).substr(0, kPreload.size()) == kPreload) preload = *v + kPreload.size();
      else e.emplace_back(*v);
    }
    const std::filesystem::path shim = toolkit::toolLayout().workerDir / "galtrack-gnuplot-png.so";
    std::error_code ec;
    if (std::filesystem::is_regular_file(shim, ec) && shim.string().find_first_of(" \t\n:") == std::string::npos) {
      preload += (preload.empty() ? "" : ":") + shim.string();
    }
    if (!preload.empty()) e.push_back(std::string(kPreload) + preload);
    return e;
  }();
  return env;
}

// Starts gnuplot in `folder` without a shell, on `script` or, without one, reading its
// commands from `commands` (the read end of a pipe). Its diagnostics go to `log` when
// given, else into plot.log there, and its standard output to `image` when given. -1 when
// it cannot start, and no log left behind.
pid_t spawnGnuplot(const std::filesystem::path& folder, const std::string& script, int commands, int image = -1,
                   int log = -1) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // An action left out (out of memory) would have gnuplot draw in the wrong folder or onto
  // our own output: then it does not start at all.
  bool recorded = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0;
  if (log >= 0) {
    recorded = recorded && posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO) == 0;
  } else {
    recorded = recorded && posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kPlotLog,
                                                            O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0;
  }
  if (image >= 0) recorded = recorded && posix_spawn_file_actions_adddup2(&actions, image, STDOUT_FILENO) == 0;
  if (commands >= 0) recorded = recorded && posix_spawn_file_actions_adddup2(&actions, commands, STDIN_FILENO) == 0;
  std::string program = "gnuplot";
  std::string file = script;
  char* argv[] = {program.data(), script.empty() ? nullptr : file.data(), nullptr};
  std::vector<char*> envp;
  for (const std::string& v : gnuplotEnvironment()) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = recorded ? posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, envp.data()) : ENOMEM;
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::error_code ec;
    if (log < 0) std::filesystem::remove(folder / kPlotLog, ec);  // whatever the failed start left
    return -1;
  }
  return pid;
}

PlotJob spawnGnuplot(const std::filesystem::path& folder, const std::string& script) {
  const pid_t pid = spawnGnuplot(folder, script, -1);
  if (pid < 0) return PlotJob("gnuplot failed to start: no plot");
  return PlotJob(pid, folder / kPlotLog);
}

// Every how many rows the plot reads: a few points a pixel column of the 1200-pixel plot
// show all a curve's detail, and more only make gnuplot slower on long runs.
std::size_t plotStride(std::size_t rows) {
  constexpr std::size_t kMaxPoints = 4000;
  return rows <= kMaxPoints ? 1 : (rows + kMaxPoints - 1) / kMaxPoints;
}

}  // namespace

std::vector<std::string> columnNames(bool withTruth) {
  std::vector<std::string> names;
  for (const Column* c : selected(withTruth)) names.emplace_back(c->name);
  return names;
}

std::vector<std::string> outputFileNames() {
  return {"track.csv", "track.mat", "summary.json", "report.txt", "track.png", "plot.gp", "plot.dat", kPlotLog,
          "nav.jsonl", "ephemeris.json"};
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) {
    throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
  }
}

void writeCsv(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
              const RunInfo& info) {
  const bool withTruth = truth.size() == records.size() && !truth.empty();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!f) throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
  toolkit::CsvWriter csv(f.get(), file.filename().string());
  const auto cols = selected(withTruth);
  std::vector<std::string> names;
  for (const Column* c : cols) names.emplace_back(c->name);
  csv.header(names);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Row row{records[i], withTruth ? &truth[i] : nullptr, info.codeLengthChips};
    for (const Column* c : cols) csv.add(c->value(row));
    csv.endRow();
  }
  csv.finish();
  if (std::fclose(f.release()) != 0) {
    throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
  }
}

namespace {

// A setting in the MAT-file: a number or flag as a scalar, text as text, no value as an
// empty matrix, anything else as its JSON text.
void writeSetting(toolkit::MatFile& mat, const std::string& name, const nlohmann::json& v) {
  // A whole number past 2^53 (a seed) has no double of its own: it goes as its digits.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > (std::uint64_t{1} << 53)) {
    mat.writeText(name, v.dump());
  } else if (v.is_number() || v.is_boolean()) {
    const double x = v.is_boolean() ? flag(v.get<bool>()) : v.get<double>();
    mat.writeMatrix(name, true, 1, 1, &x);
  } else if (v.is_string()) {
    mat.writeText(name, v.get<std::string>());
  } else if (v.is_null()) {
    mat.writeMatrix(name, true, 0, 0, nullptr);
  } else {
    mat.writeText(name, v.dump());
  }
}

}  // namespace

void writeMat(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
              const RunInfo& info) {
  const bool withTruth = truth.size() == records.size() && !truth.empty();
  toolkit::MatFile mat(file, toolkit::MatFile::Format::Level5, file.filename().string());
  auto put = [&](const char* name, const std::vector<double>& values) {
    mat.writeMatrix(name, true, values.size(), 1, values.data());
  };
  std::vector<double> values(records.size());
  for (const Column* c : selected(withTruth)) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      values[i] = c->value(Row{records[i], withTruth ? &truth[i] : nullptr, info.codeLengthChips});
    }
    put(c->name, values);
  }
  put("prn", {static_cast<double>(info.prn)});
  put("sample_rate_hz", {info.sampleRateHz});
  put("if_hz", {info.intermediateHz});
  put("build_bits", {static_cast<double>(info.build)});
  mat.writeText("signal", info.signal);
  mat.writeText("source", info.source);
  mat.writeText("version", info.version);
  // Settings apart from the columns, whose names some of them share.
  for (const auto& [name, value] : info.settings.items()) writeSetting(mat, "setting_" + name, value);
  mat.close();
}

nlohmann::json orNull(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

namespace {

nlohmann::json lockEventsJson(const Summary& s) {
  nlohmann::json events = nlohmann::json::array();
  for (const LockEvent& e : s.lockEvents) events.push_back({{"event", lockEventName(e.kind)}, {"time_s", e.timeSeconds}});
  return events;
}

}  // namespace

void writeNavFiles(const std::filesystem::path& pages, const std::filesystem::path& ephemeris, const NavOutcome& nav) {
  std::string lines;
  for (const nlohmann::json& page : nav.pages) lines += page.dump() + "\n";
  writeText(pages, lines);
  if (nav.ephemeris) writeText(ephemeris, nav.ephemeris->dump(2) + "\n");
}

void writeSummaryJson(const std::filesystem::path& file, const Summary& s, const RunInfo& info, const NavOutcome& nav) {
  nlohmann::json j;
  j["version"] = info.version;
  j["signal"] = info.signal;
  j["prn"] = info.prn;
  j["build"] = info.build;
  j["source"] = info.source;
  j["sample_rate_hz"] = info.sampleRateHz;
  j["settings"] = info.settings;
  j["start"] = info.start;
  j["integrations"] = s.integrations;
  j["tracked_s"] = s.trackedSeconds;
  j["first_lock_s"] = orNull(s.firstLockSeconds);
  j["lock_s"] = orNull(s.lockSeconds);
  j["held_to_end"] = s.lockSeconds.has_value();
  j["lock_losses"] = s.lockLosses;
  j["lock_events"] = lockEventsJson(s);
  j["steady_from_s"] = orNull(s.steadyFromSeconds);
  j["steady_integrations"] = s.steadyCount;
  j["cn0_dbhz"] = orNull(s.meanCn0DbHz);
  j["truth_cn0_dbhz"] = orNull(s.truthCn0DbHz);
  j["cn0_error_db"] = orNull(s.cn0ErrorDb);
  j["doppler_rms_hz"] = orNull(s.dopplerRmsHz);
  j["doppler_bias_hz"] = orNull(s.dopplerBiasHz);
  j["filtered_doppler_rms_hz"] = orNull(s.filteredDopplerRmsHz);
  j["filtered_doppler_bias_hz"] = orNull(s.filteredDopplerBiasHz);
  j["code_rms_chips"] = orNull(s.codeRmsChips);
  j["navigation"] = navSummaryJson(nav);
  writeText(file, j.dump(2) + "\n");
}

WaitingGnuplot::WaitingGnuplot(const std::filesystem::path& folder, const std::string& text, Output output)
    : folder_(folder) {
  if (!onPath("gnuplot")) {
    note_ = "gnuplot is not on PATH: no plot";
    return;
  }
  note_ = "gnuplot failed to start: no plot";  // until it has
  int commands[2];
  if (pipe2(commands, O_CLOEXEC) != 0) return;
  int image[2] = {-1, -1};
  if (output == Output::Pipe) {
    log_ = memfd_create("gnuplot-log", MFD_CLOEXEC);
    if (log_ < 0 || pipe2(image, O_CLOEXEC) != 0) {
      close(commands[0]);
      close(commands[1]);
      return;
    }
    // Room for a whole strip, so that a gnuplot done drawing is done, whichever strip we
    // read first; a smaller pipe only keeps it waiting.
    (void)fcntl(image[1], F_SETPIPE_SZ, 1 << 20);
  }
  pid_ = spawnGnuplot(folder_, "", commands[0], image[1], log_);
  close(commands[0]);
  if (image[1] >= 0) close(image[1]);
  image_ = image[0];
  if (pid_ < 0) {
    close(commands[1]);
    return;
  }
  note_.reset();
  commands_ = commands[1];
  // A gnuplot that fails here says why in its log, and its plot fails as any other would.
  // `set output` ends on gnuplot's standard output, where a strip goes.
  // The smallest canvas whose plot of a line gnuplot draws without a warning.
  constexpr int kWarmingCanvasPx = 100;
  const std::string warm = "set terminal " + pngTerminal(kWarmingCanvasPx, kWarmingCanvasPx, text) +
                           "\nset output '/dev/null'\nplot x notitle\nset output\nreset\n";
  (void)toolkit::sendToPipe(commands_, warm.data(), warm.size());
}

WaitingGnuplot::~WaitingGnuplot() {
  // Not asked to plot: the end of its input ends it, and whatever it might still write to
  // its standard output has nowhere to go rather than keeping it waiting.
  if (commands_ >= 0) close(commands_);
  if (image_ >= 0) close(image_);
  if (pid_ > 0) (void)toolkit::reapChild(pid_);
  if (log_ >= 0) close(log_);
}

PlotJob WaitingGnuplot::run(const std::string& script) {
  if (pid_ < 0) return PlotJob(*note_);
  // A gnuplot that has already gone says why in its log.
  const std::string line = "load " + gnuplotString(script) + "\n";
  (void)toolkit::sendToPipe(commands_, line.data(), line.size());
  close(commands_);
  commands_ = -1;
  PlotJob job(pid_, folder_ / kPlotLog);
  pid_ = -1;
  return job;
}

std::optional<StripDrawing> WaitingGnuplot::draw(const std::string& script, std::string& note) {
  if (pid_ < 0 || image_ < 0) {
    note = note_.value_or("gnuplot failed to start: no plot");
    return std::nullopt;
  }
  // A gnuplot that has already gone says why in its log.
  (void)toolkit::sendToPipe(commands_, script.data(), script.size());
  close(commands_);
  commands_ = -1;
  const StripDrawing d{pid_, image_, log_};
  pid_ = image_ = log_ = -1;
  return d;
}

PlotJob::PlotJob(std::vector<StripDrawing> strips, std::filesystem::path png, std::uint32_t widthPx,
                 std::uint32_t heightPx, std::filesystem::path log)
    : log_(std::move(log)), strips_(std::move(strips)), png_(std::move(png)), widthPx_(widthPx), heightPx_(heightPx) {}

PlotJob::PlotJob(PlotJob&& other) noexcept
    : pid_(other.pid_),
      log_(std::move(other.log_)),
      note_(std::move(other.note_)),
      strips_(std::move(other.strips_)),
      png_(std::move(other.png_)),
      widthPx_(other.widthPx_),
      heightPx_(other.heightPx_) {
  other.pid_ = -1;
  other.strips_.clear();
}

PlotJob::~PlotJob() {
  if (pid_ > 0) (void)drawn();
  dropStrips();
}

namespace {

bool exitedCleanly(pid_t pid) {
  const int status = toolkit::reapChild(pid);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Everything `fd` holds from `offset` to its end (a pipe: until its writer has gone), or
// nothing once it runs past `maxBytes`.
std::optional<std::string> readAtMost(int fd, std::size_t maxBytes, off_t offset = -1) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = offset < 0 ? read(fd, buf, sizeof buf) : pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (offset >= 0) offset += n;
  }
}

// The most a strip's PNG or a gnuplot's log is read of: far more than either ever holds.
constexpr std::size_t kMaxStripPngBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxLogBytes = std::size_t{1} << 20;

}  // namespace

bool PlotJob::drawn() {
  const bool clean = exitedCleanly(pid_);
  pid_ = -1;
  return clean;
}

void PlotJob::dropStrips() noexcept {
  for (StripDrawing& s : strips_) {
    close(s.image);  // a gnuplot still drawing has nowhere to put it, and leaves
    (void)exitedCleanly(s.pid);
    close(s.log);
  }
  strips_.clear();
}

namespace {

// A strip as its gnuplot left it: drawn, and decoded; or why not (empty when gnuplot
// failed, and its log says why).
struct DrawnStrip {
  std::optional<toolkit::RgbImage> image;
  std::string why;
};

DrawnStrip takeStrip(StripDrawing& s) {
  const std::optional<std::string> png = readAtMost(s.image, kMaxStripPngBytes);
  if (!png) {
    close(s.image);  // a gnuplot still writing has nowhere to put it, and leaves
    s.image = -1;
    (void)exitedCleanly(s.pid);
    return {std::nullopt, "a strip's PNG runs past " + std::to_string(kMaxStripPngBytes >> 20) + " MiB"};
  }
  if (!exitedCleanly(s.pid)) return {};
  try {
    return {toolkit::decodePng(*png), {}};
  } catch (const std::runtime_error& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

namespace {

// The first strip of a figure that failed, and why (empty where its gnuplot's log says).
struct StripFailure {
  const StripDrawing* strip;
  std::string why;
};

// Each strip is taken in and decoded on its own thread as its gnuplot finishes, and
// stacked into `png` in order as soon as those above it are; every gnuplot is waited for,
// whatever became of the others. A thread that cannot start leaves its strip to be taken
// here, in turn. A figure that fails leaves no PNG.
std::optional<StripFailure> stackStrips(std::vector<StripDrawing>& strips, const std::filesystem::path& png,
                                        std::uint32_t widthPx, std::uint32_t heightPx) {
  std::vector<std::future<DrawnStrip>> taken;
  for (StripDrawing& s : strips) {
    taken.push_back(std::async(std::launch::async | std::launch::deferred, takeStrip, std::ref(s)));
  }
  std::optional<toolkit::PngStack> stack;
  std::optional<StripFailure> failed;
  try {
    stack.emplace(png, widthPx, heightPx);
  } catch (const std::runtime_error& e) {
    failed = StripFailure{&strips.front(), e.what()};
  }
  for (std::size_t k = 0; k < strips.size(); ++k) {
    DrawnStrip strip = taken[k].get();
    if (failed) continue;
    if (!strip.image) {
      failed = StripFailure{&strips[k], strip.why};
      continue;
    }
    try {
      stack->append(*strip.image);
    } catch (const std::runtime_error& e) {
      failed = StripFailure{&strips[k], e.what()};
    }
  }
  if (failed) return failed;
  try {
    stack->finish();
  } catch (const std::runtime_error& e) {
    return StripFailure{&strips.back(), e.what()};
  }
  return std::nullopt;
}

// The failed strip's gnuplot log as `log`, with what galtrack found wrong after it.
void keepLogOf(const StripFailure& f, const std::filesystem::path& log) {
  std::string text = readAtMost(f.strip->log, kMaxLogBytes, 0).value_or("(gnuplot's messages ran past a MiB)\n");
  if (!f.why.empty()) text += "galtrack: " + f.why + "\n";
  if (std::FILE* out = std::fopen(log.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
}

}  // namespace

bool PlotJob::stacked() {
  const std::optional<StripFailure> failed = stackStrips(strips_, png_, widthPx_, heightPx_);
  if (failed) keepLogOf(*failed, log_);
  for (StripDrawing& s : strips_) {
    close(s.image);
    close(s.log);
  }
  strips_.clear();
  return !failed;
}

std::optional<std::string> PlotJob::wait(const std::filesystem::path& logShownAt) {
  if (pid_ > 0) {
    if (drawn()) {
      // Whatever gnuplot said while drawing (font warnings and the like) is no output.
      std::error_code ec;
      std::filesystem::remove(log_, ec);
    } else {
      note_ = "gnuplot failed (see " + toolkit::shownPath(logShownAt) + "): no plot";
    }
  } else if (!strips_.empty() && !stacked()) {
    note_ = "gnuplot failed (see " + toolkit::shownPath(logShownAt) + "): no plot";
  }
  return note_;
}

namespace {

// The span of a quantity over the steady state, widened a fifth each side and to at least
// `minHalfWidth` about its middle, so that the pull-in does not set a panel's scale; none
// without a steady state.
std::optional<std::pair<double, double>> steadyRange(const std::vector<Record>& records, const Summary& s,
                                                     const std::function<double(std::size_t)>& f, double minHalfWidth) {
  if (!s.steadyFromSeconds) return std::nullopt;
  double lo = INFINITY, hi = -INFINITY;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    if (r.time < *s.steadyFromSeconds || !r.phaseLock || !r.codeLock) continue;
    lo = std::min(lo, f(k));
    hi = std::max(hi, f(k));
  }
  if (!(lo <= hi)) return std::nullopt;
  const double mid = 0.5 * (lo + hi);
  const double half = std::max(0.6 * (hi - lo), minHalfWidth);
  return std::pair{mid - half, mid + half};
}

// A number in the script: shortest round-trip text, never locale-dependent.
std::string number(double v) {
  char b[32];
  return std::string(b, toolkit::formatNumber(b, v));
}

std::string yrange(const std::optional<std::pair<double, double>>& r) {
  return r ? "set yrange [" + number(r->first) + ":" + number(r->second) + "]\n" : "set autoscale y\n";
}

// Dotted vertical lines on every panel: green at each lock and regain, red at each loss,
// purple at the start of the steady state. A run that flickers in and out of lock for an
// hour gets its first few hundred events marked, which already fill the panels.
std::string eventMarks(const Summary& s) {
  constexpr std::size_t kMaxMarks = 300;
  std::string out;
  std::size_t tag = 0;
  auto mark = [&](double t, const char* colour) {
    out += "set arrow " + std::to_string(++tag) + " from first " + number(t) + ", graph 0 to first " + number(t) +
           ", graph 1 nohead lc rgb '" + colour + "' dt 3 lw 1.5\n";
  };
  for (std::size_t k = 0; k < std::min(s.lockEvents.size(), kMaxMarks); ++k) {
    const LockEvent& e = s.lockEvents[k];
    mark(e.timeSeconds, e.kind == LockEvent::Kind::Loss ? "#d62728" : "#2ca02c");
  }
  if (s.steadyFromSeconds) mark(*s.steadyFromSeconds, "#9467bd");
  return out;
}

// Only characters that mean nothing to gnuplot inside a single-quoted, non-enhanced title:
// a file name from the command line reaches the script as its harmless part.
std::string plainTitle(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += std::isalnum(u) || std::strchr(" .,:;+-()/=%", c) ? c : '_';
  }
  return out;
}

}  // namespace

namespace {

// The columns the plot draws, in the order of plot.dat's fields (those of a run with no
// truth left out).
constexpr const char* kPlotted[] = {
    "time_s", "data_i", "data_q", "pilot_i", "pilot_q", "doppler_hz", "filtered_doppler_hz", "dll_error_chips",
    "cn0_dbhz", "phase_lock_metric", "phase_lock", "code_lock", "secondary_sync", "fll_error_hz", "pll_error_cycles",
    "doppler_error_hz", "filtered_doppler_error_hz", "code_error_chips"};

// plot.dat: the plotted columns of every how-many-th record as little-endian float64, the
// very values of the CSV. gnuplot reads them as they are, where it would parse every
// field of every CSV line again for each curve: that parsing was a third of its time.
class PlotData {
 public:
  PlotData(const std::vector<Record>& records, const std::vector<TruthAt>& truth, double codeLengthChips)
      : records_(records), truth_(truth), codeLengthChips_(codeLengthChips) {
    const bool withTruth = truth.size() == records.size() && !truth.empty();
    for (const Column* c : selected(withTruth)) {
      if (std::find_if(std::begin(kPlotted), std::end(kPlotted), [&](const char* n) { return std::strcmp(n, c->name) == 0; }) !=
          std::end(kPlotted)) {
        columns_.push_back(c);
      }
    }
  }

  void write(const std::filesystem::path& file) const {
    const bool withTruth = truth_.size() == records_.size() && !truth_.empty();
    std::vector<double> values;
    const std::size_t stride = plotStride(records_.size());
    values.reserve((records_.size() / stride + 1) * columns_.size());
    for (std::size_t i = 0; i < records_.size(); i += stride) {
      const Row row{records_[i], withTruth ? &truth_[i] : nullptr, codeLengthChips_};
      for (const Column* c : columns_) values.push_back(c->value(row));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
    const bool written = f && std::fwrite(values.data(), sizeof(double), values.size(), f.get()) == values.size();
    if (!f || std::fclose(f.release()) != 0 || !written) {
      throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
    }
  }

  // The file as gnuplot reads it, `name` its name in the folder, and the column of a field.
  std::string source(const std::string& name) const {
    std::string format;
    for (std::size_t k = 0; k < columns_.size(); ++k) format += "%double";
    return name + " binary format='" + format + "' endian=little";
  }
  std::string column(const char* name) const {
    for (std::size_t k = 0; k < columns_.size(); ++k) {
      if (std::strcmp(columns_[k]->name, name) == 0) return std::to_string(k + 1);
    }
    throw std::logic_error(std::string("the plot reads a column it does not write: ") + name);
  }
  // A comment for whoever edits the script by hand: which column is which.
  std::string legend() const {
    std::string text = "# plot.dat: rows of float64, little-endian, in these columns:";
    for (std::size_t k = 0; k < columns_.size(); ++k) text += " " + std::to_string(k + 1) + " " + columns_[k]->name;
    return text + "\n";
  }

 private:
  const std::vector<Record>& records_;
  const std::vector<TruthAt>& truth_;
  double codeLengthChips_;
  std::vector<const Column*> columns_;
};

// The track plot in pixels, rows counted from the top: a band for the title, then the
// panels one under another, each in a slot of one height; a panel's frame leaves room
// under it for its tic labels, the last one's for the x label as well.
constexpr std::uint32_t kTrackWidthPx = 1200;
constexpr int kTrackPanels = 6;
constexpr int kTitleBandPx = 30;
constexpr int kPanelSlotPx = 245;
constexpr int kTrackHeightPx = kTitleBandPx + kTrackPanels * kPanelSlotPx;
constexpr int kFrameBelowSlotTopPx = 10;
constexpr int kTicLabelsPx = 32;
constexpr int kXLabelPx = 18;
static_assert(kTrackHeightPx == 1500);

// Pixel rows [top, bottom) of the figure.
struct PixelRows {
  int top;
  int bottom;
  int height() const { return bottom - top; }
};

// The panels [first, end) of strip `strip` of `strips`: as many to each as they divide.
std::pair<int, int> stripPanels(int strip, int strips) {
  return {strip * kTrackPanels / strips, (strip + 1) * kTrackPanels / strips};
}

// The rows of panels [first, end), the title band with the first panel.
PixelRows panelRows(int first, int end) {
  return {first == 0 ? 0 : kTitleBandPx + first * kPanelSlotPx, kTitleBandPx + end * kPanelSlotPx};
}

// The track plot's text: its font, and no enhanced text (its titles are plain).
constexpr const char* kTrackText = "font ',10' noenhanced";

std::string trackTerminal(int heightPx) { return pngTerminal(kTrackWidthPx, heightPx, kTrackText); }

// gnuplot's cairo terminals place screen coordinate y at y (h - 1) pixels above the bottom
// row of an image h rows high, in steps of a 200th of a pixel, and a value on an axis
// that many steps above its frame's bottom, rounded down. Frames and values then land on
// the same steps of a strip as of the whole figure, and every pixel drawn is the same,
// if the frame's edges lie on whole steps: the screen coordinate a ten-thousandth of a
// step above the edge, so that neither rounding nor truncation moves it; and if no value
// falls on a whole step in exact arithmetic, where the rounding of its offset from the
// frame, which differs between the two, decides: a frame a prime number of steps high
// puts none of the even divisions of a range (halves, tenths, a tic's places) there.
constexpr long kStepsPerPx = 200;

constexpr bool isPrime(long n) {
  for (long d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return n > 1;
}

constexpr long primeAtMost(long n) { return isPrime(n) ? n : primeAtMost(n - 1); }

// The screen coordinate of a place `stepsFromTop` below the figure's top on an image of
// `canvas`'s rows.
std::string screenY(long stepsFromTop, const PixelRows& canvas) {
  const long bottomRowSteps = kStepsPerPx * (canvas.height() - 1);
  const double above = static_cast<double>(bottomRowSteps - (stepsFromTop - kStepsPerPx * canvas.top)) + 1e-4;
  return number(above / static_cast<double>(bottomRowSteps));
}

// What the track plot draws, panel by panel: each panel's commands set all it depends on
// beyond the settings every panel shares, so that a strip may begin at any of them.
struct TrackFigure {
  std::string title;   // a gnuplot string
  std::string marks;   // on every panel
  std::string legend;  // of plot.dat, for plot.gp's reader
  std::vector<std::string> panels;
};

// The script of panels [first, end) of `fig` on an image of their rows: into `pngName`
// when given, as plot.gp draws the whole figure, or onto gnuplot's standard output.
std::string trackScript(const TrackFigure& fig, int first, int end, const std::string* pngName) {
  const PixelRows canvas = panelRows(first, end);
  std::string g = "set terminal " + trackTerminal(canvas.height()) + "\n";
  if (pngName) g += "set output " + *pngName + "\n" + fig.legend;
  g += "set grid\n"
       // The legends sit in a margin of their own, beside the curves rather than on them.
       "set lmargin at screen 0.08\n"
       "set rmargin at screen 0.80\n"
       "set key outside right top Left reverse\n";
  g += "set multiplot" + (first == 0 ? " title " + fig.title : std::string()) + "\n" + fig.marks;
  for (int k = first; k < end; ++k) {
    const int slotTop = kTitleBandPx + k * kPanelSlotPx;
    const int frameBottom = slotTop + kPanelSlotPx - kTicLabelsPx - (k == kTrackPanels - 1 ? kXLabelPx : 0);
    const long bottomSteps = kStepsPerPx * frameBottom;
    const long topSteps = bottomSteps - primeAtMost(kStepsPerPx * (frameBottom - slotTop - kFrameBelowSlotTopPx));
    g += "set tmargin at screen " + screenY(topSteps, canvas) + "\n" + "set bmargin at screen " +
         screenY(bottomSteps, canvas) + "\n" + fig.panels[static_cast<std::size_t>(k)];
  }
  return g + "unset multiplot\n";
}

// Has the waiting gnuplots draw `fig` in their strips, to be stacked into `png`.
PlotJob drawStrips(WaitingTrackPlot& plot, const TrackFigure& fig, const std::filesystem::path& png) {
  std::vector<StripDrawing> strips;
  for (int k = 0; k < plot.strips(); ++k) {
    const auto [first, end] = stripPanels(k, plot.strips());
    std::string note;
    const std::optional<StripDrawing> d = plot.gnuplot(k).draw(trackScript(fig, first, end, nullptr), note);
    if (!d) {
      PlotJob begun(std::move(strips), png, kTrackWidthPx, kTrackHeightPx, {});  // dropped: its gnuplots leave
      return PlotJob(note);
    }
    strips.push_back(*d);
  }
  const std::filesystem::path folder = folderOf(png);
  return PlotJob(std::move(strips), png, kTrackWidthPx, kTrackHeightPx, folder / kPlotLog);
}

}  // namespace

WaitingTrackPlot::WaitingTrackPlot(const std::filesystem::path& folder, int strips) {
  if (strips < 1 || strips > kMaxPlotStrips) throw std::invalid_argument("a track plot in " + std::to_string(strips) + " strips");
  if (strips == 1) {
    gnuplots_.push_back(std::make_unique<WaitingGnuplot>(folder, kTrackText));
    return;
  }
  for (int k = 0; k < strips; ++k) {
    gnuplots_.push_back(std::make_unique<WaitingGnuplot>(folder, kTrackText, WaitingGnuplot::Output::Pipe));
  }
}

int plotStripsFor(unsigned cores, std::size_t plots) {
  // While the plots are drawn the run writes the CSVs on one core and the MAT-files and
  // the summaries on another: each satellite's take a few milliseconds.
  constexpr unsigned kBusyCores = 2;
  if (plots == 0 || cores <= kBusyCores) return 1;
  return static_cast<int>(std::clamp<std::size_t>((cores - kBusyCores) / plots, 1, kMaxPlotStrips));
}

namespace {

// The track plot's panels of `records`, drawn from `plotData`, the file `dataFile`.
TrackFigure trackFigure(const PlotData& plotData, const std::filesystem::path& dataFile, const RunInfo& info,
                        const Summary& summary, const std::vector<Record>& records, const std::vector<TruthAt>& truth) {
  const bool withTruth = truth.size() == records.size() && !truth.empty();
  // Every curve says how its rows are read: '' repeats only the file name.
  const std::string data = plotData.source(gnuplotString(dataFile.filename()));
  const std::string same = plotData.source("''");
  const auto at = [&](const char* name) { return plotData.column(name); };
  const auto col = [&](const char* name) { return "column(" + plotData.column(name) + ")"; };
  const auto dopplerRange =
      withTruth ? steadyRange(records, summary, [&](std::size_t k) { return records[k].dopplerHz - truth[k].dopplerHz; }, 1.0)
                : steadyRange(records, summary, [&](std::size_t k) { return records[k].dopplerHz; }, 2.0);
  const auto codeRange =
      withTruth ? steadyRange(records, summary,
                              [&](std::size_t k) {
                                return wrapChips(records[k].codePhaseChips - truth[k].codePhaseChips, info.codeLengthChips);
                              },
                              0.005)
                : steadyRange(records, summary, [&](std::size_t k) { return records[k].codeError; }, 0.02);
  TrackFigure fig;
  fig.title = gnuplotString(plainTitle("galtrack: " + info.title));
  fig.marks = eventMarks(summary);
  fig.legend = plotData.legend();
  std::ostringstream p;
  const auto panel = [&] {
    fig.panels.push_back(p.str());
    p.str("");
  };
  p << "set ylabel 'prompt'\n"
    << "plot " << data << " using " << at("time_s") << ":(sqrt(" << col("data_i") << "**2 + " << col("data_q") << "**2)) with lines title '|data|', "
    << same << " using " << at("time_s") << ":(sqrt(" << col("pilot_i") << "**2 + " << col("pilot_q") << "**2)) with lines title '|pilot|', "
    << same << " using " << at("time_s") << ":" << at("pilot_q") << " with points pt 7 ps 0.25 title 'pilot Q'\n";
  panel();
  if (withTruth) {
    p << "set ylabel 'Doppler error, Hz'\n" << yrange(dopplerRange)
      << "plot " << data << " using " << at("time_s") << ":" << at("doppler_error_hz") << " with lines title 'NCO - truth', "
      << same << " using " << at("time_s") << ":" << at("filtered_doppler_error_hz") << " with lines lw 2 title 'filtered - truth'\n";
    panel();
    p << "set ylabel 'code error, chips'\n" << yrange(codeRange)
      << "plot " << data << " using " << at("time_s") << ":" << at("code_error_chips") << " with lines title 'estimate - truth'\n";
    panel();
  } else {
    p << "set ylabel 'Doppler, Hz'\n" << yrange(dopplerRange)
      << "plot " << data << " using " << at("time_s") << ":" << at("doppler_hz") << " with lines title 'NCO Doppler', "
      << same << " using " << at("time_s") << ":" << at("filtered_doppler_hz") << " with lines lw 2 title 'filtered'\n";
    panel();
    p << "set ylabel 'DLL, chips'\n" << yrange(codeRange)
      << "plot " << data << " using " << at("time_s") << ":" << at("dll_error_chips") << " with lines title 'DLL discriminator'\n";
    panel();
  }
  p << "set autoscale y\n"
    << "set ylabel 'C/N0, dB-Hz'\n"
    << "plot " << data << " using " << at("time_s") << ":" << at("cn0_dbhz") << " with lines title 'estimate'"
    << (summary.truthCn0DbHz ? ", " + number(*summary.truthCn0DbHz) + " with lines dt 2 lc rgb '#d62728' title 'truth'" : "")
    << "\n";
  panel();
  p << "set ylabel 'lock'\n"
    << "set yrange [-0.15:1.15]\n"
    << "plot " << data << " using " << at("time_s") << ":" << at("phase_lock_metric") << " with lines lc rgb '#b0b0b0' title 'phase-lock metric', "
    << same << " using " << at("time_s") << ":(" << col("phase_lock") << ") with steps lw 2 title 'phase lock', "
    << same << " using " << at("time_s") << ":(0.95 * " << col("code_lock") << ") with steps lw 2 title 'code lock', "
    << same << " using " << at("time_s") << ":(0.9 * " << col("secondary_sync") << ") with steps lw 2 title 'secondary sync'\n";
  panel();
  p << "set autoscale y\n"
    << "set ylabel 'PLL, cycles; DLL, chips'\n"
    << "set y2label 'FLL, Hz'\n"
    << "set ytics nomirror\n"
    << "set y2tics\n"
    << "set xlabel 'time, s (dotted: lock in green, loss in red, start of the steady state in purple)'\n"
    << "plot " << data << " using " << at("time_s") << ":" << at("fll_error_hz") << " axes x1y2 with lines lc rgb '#c0c0c0' title 'FLL', "
    << same << " using " << at("time_s") << ":" << at("pll_error_cycles") << " with lines title 'PLL', "
    << same << " using " << at("time_s") << ":" << at("dll_error_chips") << " with lines title 'DLL'\n";
  panel();
  return fig;
}

}  // namespace

PlotJob startPlot(const std::filesystem::path& png, const std::filesystem::path& dataFile, const RunInfo& info,
                  const Summary& summary, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
                  WaitingTrackPlot* started) {
  if (!onPath("gnuplot")) return PlotJob("gnuplot is not on PATH: no plot");
  const std::filesystem::path folder = folderOf(png);
  if (dataFile.parent_path() != png.parent_path()) throw std::invalid_argument("the plot and its data must share a folder");
  const std::string pngName = gnuplotString(png.filename());
  const PlotData plotData(records, truth, info.codeLengthChips);
  plotData.write(dataFile);
  const TrackFigure fig = trackFigure(plotData, dataFile, info, summary, records, truth);
  const char* script = "plot.gp";
  writeText(folder / script, trackScript(fig, 0, kTrackPanels, &pngName));
  if (!started) return spawnGnuplot(folder, script);
  if (started->strips() == 1) return started->gnuplot(0).run(script);
  return drawStrips(*started, fig, png);
}

PlotJob startOverviewPlot(const std::filesystem::path& png, const std::vector<OverviewSeries>& series,
                          const std::string& title, WaitingGnuplot* started) {
  constexpr int kOverviewWidthPx = 1200;
  constexpr int kOverviewHeightPx = 900;
  if (!onPath("gnuplot")) return PlotJob("gnuplot is not on PATH: no plot");
  if (series.empty()) return PlotJob("no satellite tracked: no plot");
  const std::filesystem::path folder = folderOf(png);
  {
    std::ofstream data(folder / "overview.csv");
    for (const OverviewSeries& s : series) {
      const std::size_t stride = plotStride(s.records->size());
      for (std::size_t i = 0; i < s.records->size(); i += stride) {
        const Record& r = (*s.records)[i];
        data << r.time << ',' << r.cn0DbHz << ',' << r.dopplerHz << '\n';
      }
      data << "\n\n";  // the next index
    }
    if (!data) return PlotJob("cannot write overview.csv: no plot");
  }
  std::string titles;
  for (const OverviewSeries& s : series) titles += (titles.empty() ? "" : " ") + std::string("PRN") + std::to_string(s.prn);
  const char* script = "overview.gp";
  {
    std::ofstream g(folder / script);
    g << "set terminal " << pngTerminal(kOverviewWidthPx, kOverviewHeightPx, kOverviewText) << "\n"
      << "set output " << gnuplotString(png.filename()) << "\n"
      << "set datafile separator ','\n"
      << "set grid\n"
      << "set key outside right\n"
      << "names = '" << titles << "'\n"
      << "set multiplot layout 2,1 title " << gnuplotString(title) << "\n"
      << "set lmargin 12\n"
      << "set ylabel 'C/N0, dB-Hz'\n"
      << "plot for [i=0:" << series.size() - 1 << "] 'overview.csv' index i using 1:2 with lines title word(names, i+1)\n"
      << "set ylabel 'Doppler, Hz'\n"
      << "set xlabel 'time, s'\n"
      << "plot for [i=0:" << series.size() - 1 << "] 'overview.csv' index i using 1:3 with lines title word(names, i+1)\n"
      << "unset multiplot\n";
  }
  return started ? started->run(script) : spawnGnuplot(folder, script);
}

}  // namespace galtrack
