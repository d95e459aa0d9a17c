#include "outputs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "common/csv.hpp"
#include "common/failure.hpp"
#include "common/mat_file.hpp"

namespace galtrack {

namespace {

struct Column {
  const char* name;
  std::function<double(const Record&, const TruthAt*)> value;
};

const std::vector<Column>& columns() {
  static const std::vector<Column> c = {
      {"time_s", [](const Record& r, const TruthAt*) { return r.time; }},
      {"prompt_i", [](const Record& r, const TruthAt*) { return r.data.i; }},
      {"prompt_q", [](const Record& r, const TruthAt*) { return r.data.q; }},
      {"pilot_i", [](const Record& r, const TruthAt*) { return r.pilot.i; }},
      {"pilot_q", [](const Record& r, const TruthAt*) { return r.pilot.q; }},
      {"early_power", [](const Record& r, const TruthAt*) { return r.earlyPower; }},
      {"late_power", [](const Record& r, const TruthAt*) { return r.latePower; }},
      {"noise_power", [](const Record& r, const TruthAt*) { return r.noisePower; }},
      {"doppler_hz", [](const Record& r, const TruthAt*) { return r.dopplerHz; }},
      {"code_phase_chips", [](const Record& r, const TruthAt*) { return r.codePhaseChips; }},
      {"code_rate_chips_per_s", [](const Record& r, const TruthAt*) { return r.codeRateChipsPerS; }},
      {"cn0_dbhz", [](const Record& r, const TruthAt*) { return r.cn0DbHz; }},
      {"pll_error_cycles", [](const Record& r, const TruthAt*) { return r.phaseError; }},
      {"fll_error_hz", [](const Record& r, const TruthAt*) { return r.frequencyError; }},
      {"dll_error_chips", [](const Record& r, const TruthAt*) { return r.codeError; }},
      {"phase_lock_metric", [](const Record& r, const TruthAt*) { return r.phaseLockMetric; }},
      {"phase_lock", [](const Record& r, const TruthAt*) { return r.phaseLock ? 1.0 : 0.0; }},
      {"code_lock", [](const Record& r, const TruthAt*) { return r.codeLock ? 1.0 : 0.0; }},
      {"secondary_sync", [](const Record& r, const TruthAt*) { return r.secondarySync ? 1.0 : 0.0; }},
      {"samples", [](const Record& r, const TruthAt*) { return static_cast<double>(r.samples); }},
  };
  return c;
}

const std::vector<Column>& truthColumns() {
  static const std::vector<Column> c = {
      {"true_doppler_hz", [](const Record&, const TruthAt* t) { return t->dopplerHz; }},
      {"true_code_phase_chips", [](const Record&, const TruthAt* t) { return t->codePhaseChips; }},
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

// Starts gnuplot on `script` in `folder` without a shell, its diagnostics into plot.log
// there; the process, or -1 if it could not be started.
pid_t spawnGnuplot(const std::filesystem::path& folder, const std::string& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "plot.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = "gnuplot";
  std::string file = script;
  char* argv[] = {program.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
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
  return {"track.csv", "track.mat", "summary.json", "report.txt", "track.png", "plot.gp", "plot.log"};
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) {
    throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
  }
}

void writeCsv(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth) {
  const bool withTruth = truth.size() == records.size() && !truth.empty();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!f) throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
  toolkit::CsvWriter csv(f.get(), file.filename().string());
  const auto cols = selected(withTruth);
  std::vector<std::string> names;
  for (const Column* c : cols) names.emplace_back(c->name);
  csv.header(names);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TruthAt* t = withTruth ? &truth[i] : nullptr;
    for (const Column* c : cols) csv.add(c->value(records[i], t));
    csv.endRow();
  }
  csv.finish();
  if (std::fclose(f.release()) != 0) {
    throw toolkit::runFailed("cannot write " + file.filename().string() + ": " + toolkit::errnoText());
  }
}

void writeMat(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
              const RunInfo& info) {
  const bool withTruth = truth.size() == records.size() && !truth.empty();
  toolkit::MatFile mat(file, toolkit::MatFile::Format::Level5, file.filename().string());
  auto put = [&](const char* name, const std::vector<double>& values) {
    mat.writeMatrix(name, true, values.size(), 1, values.data());
  };
  std::vector<double> values(records.size());
  for (const Column* c : selected(withTruth)) {
    for (std::size_t i = 0; i < records.size(); ++i) values[i] = c->value(records[i], withTruth ? &truth[i] : nullptr);
    put(c->name, values);
  }
  put("prn", {static_cast<double>(info.prn)});
  put("sample_rate_hz", {info.sampleRateHz});
  put("if_hz", {info.intermediateHz});
  put("build_bits", {static_cast<double>(info.build)});
  mat.writeText("signal", info.signal);
  mat.writeText("source", info.source);
  mat.close();
}

void writeSummaryJson(const std::filesystem::path& file, const Summary& s, const RunInfo& info) {
  nlohmann::json j;
  j["signal"] = info.signal;
  j["prn"] = info.prn;
  j["build"] = info.build;
  j["source"] = info.source;
  j["sample_rate_hz"] = info.sampleRateHz;
  j["integrations"] = s.integrations;
  j["tracked_s"] = s.trackedSeconds;
  j["first_lock_s"] = s.firstLockSeconds ? nlohmann::json(*s.firstLockSeconds) : nlohmann::json();
  j["lock_s"] = s.lockSeconds ? nlohmann::json(*s.lockSeconds) : nlohmann::json();
  j["held_to_end"] = s.lockSeconds.has_value();
  j["lock_losses"] = s.lockLosses;
  j["steady_from_s"] = s.steadyFromSeconds;
  j["steady_integrations"] = s.steadyCount;
  j["cn0_dbhz"] = s.meanCn0DbHz;
  if (s.haveTruth) {
    j["truth_cn0_dbhz"] = s.truthCn0DbHz;
    j["cn0_error_db"] = s.cn0ErrorDb;
    j["doppler_rms_hz"] = s.dopplerRmsHz;
    j["code_rms_chips"] = s.codeRmsChips;
  }
  writeText(file, j.dump(2) + "\n");
}

PlotJob::PlotJob(PlotJob&& other) noexcept : pid_(other.pid_), note_(std::move(other.note_)) { other.pid_ = -1; }

PlotJob::~PlotJob() { (void)wait(); }

std::optional<std::string> PlotJob::wait() {
  if (pid_ > 0) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) note_ = "gnuplot failed (see plot.log): no plot";
  }
  return note_;
}

PlotJob startPlot(const std::filesystem::path& png, const std::filesystem::path& csv, const RunInfo& info,
                  std::size_t rows) {
  if (!onPath("gnuplot")) return PlotJob("gnuplot is not on PATH: no plot");
  const std::filesystem::path folder = png.has_parent_path() ? png.parent_path() : std::filesystem::path(".");
  if (csv.parent_path() != png.parent_path()) throw std::invalid_argument("the plot and its data must share a folder");
  const std::string pngName = gnuplotString(png.filename());
  // Every curve names its rows: '' repeats only the file name.
  const std::string rowsRead = " every " + std::to_string(plotStride(rows));
  const std::string csvName = gnuplotString(csv.filename()) + rowsRead;
  const std::string same = "''" + rowsRead;
  const char* script = "plot.gp";
  {
    std::ofstream g(folder / script);
    g << "set terminal pngcairo size 1200,1100 font ',10'\n"
      << "set output " << pngName << "\n"
      << "set datafile separator ','\n"
      << "set key autotitle columnheader\n"
      << "set grid\n"
      << "set key top right opaque box\n"
      << "set multiplot layout 4,1 title 'galtrack: " << info.signal << " PRN " << info.prn << ", " << info.build
      << "-bit plug-ins'\n"
      << "set lmargin 12\n"
      << "set ylabel 'prompt'\n"
      << "plot " << csvName << " using 'time_s':'prompt_i' with lines title 'data I', "
      << same << " using 'time_s':'prompt_q' with lines title 'data Q', "
      << same << " using 'time_s':'pilot_i' with lines title 'pilot I', "
      << same << " using 'time_s':'pilot_q' with lines title 'pilot Q'\n"
      << "set ylabel 'Doppler, Hz'\n"
      << "plot " << csvName << " using 'time_s':'doppler_hz' with lines title 'estimate'"
      << (info.source == "simulated" ? ", " + same + " using 'time_s':'true_doppler_hz' with lines dt 2 title 'truth'" : "")
      << "\n"
      << "set ylabel 'C/N0, dB-Hz'\n"
      << "plot " << csvName << " using 'time_s':'cn0_dbhz' with lines title 'C/N0 estimate'\n"
      << "set ylabel 'PLL, cycles; DLL, chips'\n"
      << "set y2label 'FLL, Hz'\n"
      << "set ytics nomirror\n"
      << "set y2tics\n"
      << "set xlabel 'time, s'\n"
      << "plot " << csvName << " using 'time_s':'fll_error_hz' axes x1y2 with lines lc rgb '#c0c0c0' title 'FLL', "
      << same << " using 'time_s':'pll_error_cycles' with lines title 'PLL', "
      << same << " using 'time_s':'dll_error_chips' with lines title 'DLL'\n"
      << "unset multiplot\n";
  }
  const pid_t pid = spawnGnuplot(folder, script);
  if (pid < 0) return PlotJob("gnuplot failed to start: no plot");
  return PlotJob(pid);
}

}  // namespace galtrack
