// The galtrack program as a user runs it: its files and report, both plug-in builds, a
// recorded file, and the one-line errors for bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include <matio.h>

#include <bit>
#include <map>
#include <set>

#include "common/numbers.hpp"
#include "nav/fields.hpp"
#include "nav_truth.hpp"
#include "png_pixels.hpp"
#include "signal/acquisition.hpp"
#include "signal/nav_symbols.hpp"
#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kGaltrack = std::string(GALILEO_BIN_DIR) + "/galtrack";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// `s` as one word for the shell that Cli::run goes through, whatever it holds.
std::string shellWord(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("galtrack_cli_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs galtrack in the test's folder with these arguments (trusted, no quoting needed).
  Outcome run(const std::string& args) const {
    const std::string cmd = "cd '" + dir_.string() + "' && '" + kGaltrack + "' --no-progress " + args + " > out.txt 2> err.txt";
    const int raw = std::system(cmd.c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir_ / "out.txt");
    r.err = slurp(dir_ / "err.txt");
    return r;
  }

  nlohmann::json summary(const fs::path& out) const { return nlohmann::json::parse(slurp(dir_ / out / "summary.json")); }

  fs::path dir_;
};

TEST_F(Cli, NoArgumentsRunsTheDefaultAndWritesItsFiles) {
  const std::string cmd = "cd '" + dir_.string() + "' && '" + kGaltrack + "' > out.txt 2> err.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dir_ / "err.txt");
  const std::string report = slurp(dir_ / "out.txt");
  EXPECT_NE(report.find("e1 PRN 1"), std::string::npos) << report;
  EXPECT_NE(report.find("lock: at "), std::string::npos) << report;
  EXPECT_NE(report.find("errors against the truth"), std::string::npos) << report;
  // The simulated delay is also given as the code phase the acquisition reports.
  double simulated = 0.0, acquired = 0.0;
  ASSERT_EQ(std::sscanf(report.c_str() + report.find("(code phase "), "(code phase %lf chips at the first sample)",
                        &simulated), 1) << report;
  ASSERT_EQ(std::sscanf(report.c_str() + report.find("acquisition: code phase "),
                        "acquisition: code phase %lf chips at the first sample", &acquired), 1) << report;
  EXPECT_NEAR(simulated, acquired, 0.2) << report;

  const fs::path out = dir_ / "galtrack-out";
  const std::string csv = slurp(out / "track.csv");
  const std::string header = csv.substr(0, csv.find('\n'));
  EXPECT_EQ(header,
            "time_s,data_i,data_q,pilot_i,pilot_q,data_early_i,data_early_q,data_late_i,data_late_q,pilot_early_i,"
            "pilot_early_q,pilot_late_i,pilot_late_q,early_power,late_power,noise_power,doppler_hz,"
            "filtered_doppler_hz,code_phase_chips,code_rate_chips_per_s,cn0_dbhz,pll_error_cycles,fll_error_hz,dll_error_chips,"
            "phase_lock_metric,phase_lock,code_lock,secondary_sync,samples,gst_week,gst_tow_s,true_doppler_hz,"
            "true_code_phase_chips,doppler_error_hz,filtered_doppler_error_hz,code_error_chips");
  // Three seconds of 4 ms integrations, less the fragment before the first epoch.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 749);
  EXPECT_EQ(slurp(out / "track.mat").rfind("MATLAB 5.0 MAT-file", 0), 0u);
  EXPECT_EQ(slurp(out / "report.txt"), report);

  const auto j = nlohmann::json::parse(slurp(out / "summary.json"));
  EXPECT_TRUE(j["held_to_end"].get<bool>());
  EXPECT_LT(j["lock_s"].get<double>(), 0.5);
  EXPECT_LT(j["doppler_rms_hz"].get<double>(), 1.0);
  EXPECT_LT(j["filtered_doppler_rms_hz"].get<double>(), 0.5);
  EXPECT_LT(j["code_rms_chips"].get<double>(), 0.02);
  EXPECT_LT(std::abs(j["cn0_error_db"].get<double>()), 1.5);
  const std::string version = run("--version").out;
  EXPECT_EQ(j["version"].get<std::string>() + "\n", version);
  EXPECT_EQ(j["start"]["from"], "acquisition");
  EXPECT_TRUE(j["start"]["found"].get<bool>());
  EXPECT_NEAR(j["start"]["code_phase_chips"].get<double>(), acquired, 1e-3);
  EXPECT_GT(j["start"]["peak_metric"].get<double>(), j["start"]["threshold"].get<double>());
  ASSERT_EQ(j["lock_events"].size(), 1u) << j["lock_events"];
  EXPECT_EQ(j["lock_events"][0]["event"], "lock");
  EXPECT_EQ(j["lock_events"][0]["time_s"], j["lock_s"]);
  // The defaults that stood in, and the option of the other source as null.
  const auto& set = j["settings"];
  EXPECT_EQ(set["sample_rate_hz"], 4e6);
  EXPECT_EQ(set["pll_bandwidth"], 15.0);
  EXPECT_EQ(set["pll_order"], 3);
  EXPECT_EQ(set["satellites"][0]["cn0_dbhz"], 45.0);
  EXPECT_TRUE(set["input"].is_null());
  EXPECT_TRUE(set["skip_s"].is_null());

  if (std::system("command -v gnuplot > /dev/null 2>&1") == 0) {
    EXPECT_EQ(slurp(out / "track.png").substr(1, 3), "PNG");
  } else {
    EXPECT_NE(report.find("gnuplot is not on PATH"), std::string::npos);
  }
}

// A CSV's columns by name, each value read back to its bits.
std::map<std::string, std::vector<double>> csvColumns(const std::string& text) {
  std::istringstream csv(text);
  std::string line, cell;
  std::getline(csv, line);
  std::vector<std::string> names;
  for (std::stringstream h(line); std::getline(h, cell, ',');) names.push_back(cell);
  std::map<std::string, std::vector<double>> columns;
  while (std::getline(csv, line)) {
    std::stringstream cells(line);
    for (const std::string& name : names) {
      double v = std::numeric_limits<double>::quiet_NaN();
      if (!std::getline(cells, cell, ',') || !toolkit::parseNumber(cell.data(), cell.data() + cell.size(), v)) {
        ADD_FAILURE() << name << ": '" << cell << "'";
      }
      columns[name].push_back(v);
    }
  }
  return columns;
}

// Every name in a folder with its contents, hidden names included.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    files[e.path().filename().string()] = e.is_directory() ? "<folder>" : slurp(e.path());
  }
  return files;
}

TEST_F(Cli, TrackCsvHoldsEveryValueToTheBitLikeTheMatFile) {
  ASSERT_EQ(run("--seconds 0.3 --out o").status, 0);
  std::map<std::string, std::vector<double>> mat;
  std::map<std::string, std::string> texts;
  mat_t* f = Mat_Open((dir_ / "o" / "track.mat").c_str(), MAT_ACC_RDONLY);
  ASSERT_NE(f, nullptr);
  while (matvar_t* v = Mat_VarReadNext(f)) {
    if (v->class_type == MAT_C_DOUBLE && v->dims[1] <= 1) {
      const auto* d = static_cast<const double*>(v->data);
      mat[v->name].assign(d, d + v->dims[0] * v->dims[1]);
    } else if (v->class_type == MAT_C_CHAR) {
      texts[v->name].assign(static_cast<const char*>(v->data), v->dims[1]);
    }
    Mat_VarFree(v);
  }
  Mat_Close(f);
  // The settings beside the columns: numbers as scalars, text as text, none as empty.
  EXPECT_EQ(mat.at("setting_pll_bandwidth"), std::vector<double>{15.0});
  EXPECT_EQ(mat.at("setting_seconds"), std::vector<double>{0.3});
  EXPECT_EQ(mat.at("setting_nav_bits"), std::vector<double>{1.0});
  EXPECT_TRUE(mat.at("setting_input").empty());
  EXPECT_EQ(texts.at("setting_signal"), "e1");
  EXPECT_EQ(texts.at("version").rfind("galtrack ", 0), 0u);

  const auto csv = csvColumns(slurp(dir_ / "o" / "track.csv"));
  for (const auto& [name, values] : csv) {
    ASSERT_EQ(values.size(), mat.at(name).size()) << name;
    for (std::size_t row = 0; row < values.size(); ++row) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(values[row]), std::bit_cast<std::uint64_t>(mat.at(name)[row]))
          << name << " row " << row;
    }
  }
  EXPECT_GT(csv.at("time_s").size(), 50u);
}

// The plot draws the CSV's own values: plot.dat holds, for every how-many-th row, the
// columns its script names, to the bit (a long run, where only some rows are drawn).
TEST_F(Cli, ThePlotsDataAreTheCsvsValues) {
  ASSERT_EQ(run("--signal e5a --prn 11 --seconds 4.3 --out o").status, 0);
  const auto csv = csvColumns(slurp(dir_ / "o" / "track.csv"));
  const std::string script = slurp(dir_ / "o" / "plot.gp");
  const std::string legend = "# plot.dat: rows of float64, little-endian, in these columns:";
  const std::size_t at = script.find(legend);
  ASSERT_NE(at, std::string::npos) << script;
  std::vector<std::string> names;
  std::istringstream words(script.substr(at + legend.size(), script.find('\n', at) - at - legend.size()));
  for (std::string number, name; words >> number >> name;) names.push_back(name);
  ASSERT_GE(names.size(), 10u);
  const std::string bytes = slurp(dir_ / "o" / "plot.dat");
  ASSERT_EQ(bytes.size() % (8 * names.size()), 0u);
  const std::size_t rows = bytes.size() / (8 * names.size());
  const std::size_t all = csv.at("time_s").size();
  const std::size_t stride = (all + rows - 1) / rows;
  ASSERT_GT(stride, 1u) << all << " rows in the CSV, " << rows << " drawn";
  EXPECT_EQ(rows, (all + stride - 1) / stride);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      double v;
      std::memcpy(&v, bytes.data() + 8 * (r * names.size() + k), 8);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(csv.at(names[k]).at(r * stride)))
          << names[k] << " row " << r * stride;
    }
  }
}

// A folder holds the files of one run: a failed run leaves the last good run's files as
// they were, a good run removes what an earlier one wrote and it did not, and the user's
// own files stay.
TEST_F(Cli, AFailedRunLeavesTheFolderOfTheLastGoodRunAndNoDebris) {
  ASSERT_EQ(run("--seconds 0.3 --out o").status, 0);
  std::ofstream(dir_ / "o" / "notes.txt") << "the user's";
  const auto good = snapshot(dir_ / "o");

  const Outcome notFound = run("--seconds 0.3 --cn0 10 --acq-periods 4 --out o");
  EXPECT_EQ(notFound.status, 1) << notFound.err;
  EXPECT_EQ(snapshot(dir_ / "o"), good);

  fs::remove(dir_ / "o" / "plot.log");
  fs::create_directory(dir_ / "o" / "plot.log");
  const Outcome blocked = run("--seconds 0.3 --seed 2 --out o");
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "galtrack: cannot replace o/plot.log: it is a folder\n");
  EXPECT_EQ(snapshot(dir_ / "o").at("track.csv"), good.at("track.csv"));
  fs::remove(dir_ / "o" / "plot.log");

  const std::string noPlot = "cd '" + dir_.string() + "' && PATH=/nonexistent '" + kGaltrack +
                             "' --no-progress --seconds 0.3 --seed 3 --out o > out.txt 2> err.txt";
  ASSERT_EQ(std::system(noPlot.c_str()), 0) << slurp(dir_ / "err.txt");
  std::set<std::string> names;
  for (const auto& [name, text] : snapshot(dir_ / "o")) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"nav.jsonl", "notes.txt", "report.txt", "summary.json", "track.csv",
                                          "track.mat"}));

  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir_)) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"err.txt", "o", "out.txt"}));
}

// gnuplot's log is no output of a plot drawn, by one gnuplot or in strips.
TEST_F(Cli, PlotLogIsNoOutputOfAPlotDrawn) {
  if (std::system("command -v gnuplot > /dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
  for (const char* strips : {"1", "3"}) {
    SCOPED_TRACE(strips);
    ASSERT_EQ(run(std::string("--seconds 0.2 --plot-strips ") + strips + " --out drawn").status, 0);
    EXPECT_TRUE(fs::exists(dir_ / "drawn" / "track.png"));
    EXPECT_FALSE(fs::exists(dir_ / "drawn" / "plot.log"));
  }
}

// A plot is whole or not there: a gnuplot that fails, or one strip that fails while the
// others are drawn and stacked, leaves no track.png, its own log as plot.log, and the
// report saying where that is.
TEST_F(Cli, AFailedGnuplotLeavesNoPlotAndItsLog) {
  const struct {
    const char* name;
    int strips;
    // What the stand-in for gnuplot does, given the commands it read: `$commands`.
    const char* act;
    const char* log;
  } cases[] = {
      {"the one gnuplot fails", 1, "echo 'gnuplot: no terminal pngcairo' >&2; exit 1", "gnuplot: no terminal pngcairo\n"},
      {"every strip fails", 3, "echo 'gnuplot: no terminal pngcairo' >&2; exit 1", "gnuplot: no terminal pngcairo\n"},
      {"the last strip fails", 3,
       "case \"$commands\" in *xlabel*) echo 'gnuplot: the last strip failed' >&2; exit 1;; esac\n"
       "printf '%s\\n' \"$commands\" | exec gnuplot",
       "gnuplot: the last strip failed\n"},
      {"the first strip draws no PNG", 2,
       "case \"$commands\" in *title*) echo 'a plot, drawn in words rather than in pixels'; exit 0;; esac\n"
       "printf '%s\\n' \"$commands\" | exec gnuplot",
       "galtrack: a strip is no PNG: Not a PNG file\n"},
      {"a strip that never ends", 2, "exec yes", "galtrack: a strip's PNG runs past 64 MiB\n"},
  };
  const bool realGnuplot = std::system("command -v gnuplot > /dev/null 2>&1") == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!realGnuplot && std::strstr(c.act, "exec gnuplot")) continue;
    const fs::path bin = dir_ / "bin";
    fs::remove_all(bin);
    fs::create_directory(bin);
    // The stand-in reads all its commands first: the strip's come last, on the warming.
    std::ofstream(bin / "gnuplot") << "#!/bin/sh\nPATH=\"${PATH#*:}\"\ncommands=$(cat)\n" << c.act << "\n";
    fs::permissions(bin / "gnuplot", fs::perms::owner_all);
    const std::string failing = "cd '" + dir_.string() + "' && PATH=\"$PWD/bin:$PATH\" '" + kGaltrack +
                                "' --no-progress --seconds 0.2 --plot-strips " + std::to_string(c.strips) +
                                " --out failed > out.txt 2> err.txt";
    ASSERT_EQ(std::system(failing.c_str()), 0) << slurp(dir_ / "err.txt");
    const std::string report = slurp(dir_ / "out.txt");
    EXPECT_NE(report.find("note: gnuplot failed (see failed/plot.log): no plot\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("track.png"), std::string::npos) << report;
    EXPECT_EQ(slurp(dir_ / "failed" / "plot.log"), c.log);
    EXPECT_FALSE(fs::exists(dir_ / "failed" / "track.png"));
    EXPECT_TRUE(fs::exists(dir_ / "failed" / "plot.gp"));
  }
}

TEST_F(Cli, Builds32And64GiveTheSameLockAndAccuracy) {
  const std::string scenario = "--seconds 1.2 --doppler -3700 --prn 23 --seed 9";
  const Outcome r64 = run(scenario + " --build 64 --out b64");
  const Outcome r32 = run(scenario + " --build 32 --out b32");
  ASSERT_EQ(r64.status, 0) << r64.err;
  ASSERT_EQ(r32.status, 0) << r32.err;
  EXPECT_NE(r32.out.find("plug-ins: 32-bit"), std::string::npos) << r32.out;
  const auto a = summary("b64");
  const auto b = summary("b32");
  ASSERT_TRUE(a["held_to_end"].get<bool>());
  ASSERT_TRUE(b["held_to_end"].get<bool>());
  EXPECT_EQ(a["integrations"], b["integrations"]);
  EXPECT_NEAR(a["lock_s"].get<double>(), b["lock_s"].get<double>(), 0.0081);  // two integrations
  EXPECT_NEAR(a["doppler_rms_hz"].get<double>(), b["doppler_rms_hz"].get<double>(), 0.05);
  EXPECT_NEAR(a["code_rms_chips"].get<double>(), b["code_rms_chips"].get<double>(), 0.002);
  EXPECT_NEAR(a["cn0_dbhz"].get<double>(), b["cn0_dbhz"].get<double>(), 0.1);
}

TEST_F(Cli, TracksARecordedFileAfterAcquiringIt) {
  galtrack::SignalSpec spec;
  spec.prn = 5;
  spec.cn0DbHz = 46.0;
  spec.dopplerHz = -2750.0;
  spec.codeDelayChips = 2200.4;
  spec.quantBits = 4;
  spec.seed = 4;
  galtrack::Simulator sim(spec);
  std::vector<float> samples(2 * static_cast<std::size_t>(1.0 * spec.sampleRateHz));
  sim.generate(samples);
  {
    std::ofstream f(dir_ / "rec.ci8", std::ios::binary);
    galtrack::writeSamples(f, galtrack::SampleFormat::CI8, samples);
  }
  const Outcome r = run("--input rec.ci8 --format ci8 --fs 4.092e6 --prn 5 --out rec");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("start: acquisition: code phase"), std::string::npos) << r.out;
  const auto j = summary("rec");
  EXPECT_TRUE(j["held_to_end"].get<bool>()) << r.out;
  EXPECT_LT(j["lock_s"].get<double>(), 0.5) << r.out;
  // No truth for a recording: its values are there, and null.
  for (const char* key : {"truth_cn0_dbhz", "cn0_error_db", "doppler_rms_hz", "code_rms_chips"}) {
    ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_EQ(j["settings"]["input"], "rec.ci8");
  EXPECT_EQ(j["settings"]["format"], "ci8");
  EXPECT_TRUE(j["settings"]["satellites"].is_null());
  EXPECT_TRUE(j["settings"]["seed"].is_null());
}

// A run that never locks has no lock time, no steady state and no C/N0 over it: null,
// never a zero that reads as a value.
TEST_F(Cli, ARunWithoutLockHasNullsWhereValuesWouldBe) {
  const Outcome r = run("--seconds 0.3 --cn0 5 --seed-from-truth --out weak");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("never locked"), std::string::npos) << r.out;
  const auto j = summary("weak");
  for (const char* key : {"first_lock_s", "lock_s", "steady_from_s", "cn0_dbhz", "cn0_error_db", "doppler_rms_hz",
                          "doppler_bias_hz", "filtered_doppler_rms_hz", "filtered_doppler_bias_hz", "code_rms_chips"}) {
    ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_EQ(j["truth_cn0_dbhz"], 5.0);
  EXPECT_TRUE(j["lock_events"].empty());
  EXPECT_EQ(j["start"]["from"], "truth");
}

// track.csv read back: every value exact, so the powers are the complex early and late
// sums squared to the bit, and the errors are the estimates less the truth.
TEST_F(Cli, TrackCsvReadsBackToTheCorrelatorSums) {
  const Outcome r = run("--seconds 1 --signal e5a --out e5a");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream csv(slurp(dir_ / "e5a" / "track.csv"));
  std::string line;
  std::getline(csv, line);
  std::map<std::string, std::size_t> at;
  {
    std::istringstream names(line);
    std::string name;
    while (std::getline(names, name, ',')) at[name] = at.size();
  }
  std::size_t rows = 0, steady = 0;
  while (std::getline(csv, line)) {
    std::vector<double> v;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) v.push_back(std::strtod(cell.c_str(), nullptr));
    ASSERT_EQ(v.size(), at.size()) << line;
    auto c = [&](const char* name) { return v[at.at(name)]; };
    auto power = [&](const char* i, const char* q) { return c(i) * c(i) + c(q) * c(q); };
    EXPECT_EQ(c("early_power"), power("data_early_i", "data_early_q") + power("pilot_early_i", "pilot_early_q"));
    EXPECT_EQ(c("late_power"), power("data_late_i", "data_late_q") + power("pilot_late_i", "pilot_late_q"));
    EXPECT_EQ(c("doppler_error_hz"), c("doppler_hz") - c("true_doppler_hz"));
    EXPECT_EQ(c("filtered_doppler_error_hz"), c("filtered_doppler_hz") - c("true_doppler_hz"));
    ++rows;
    if (c("time_s") > 0.5 && c("phase_lock") == 1.0) {
      ++steady;
      EXPECT_LT(std::abs(c("code_error_chips")), 0.05) << line;
      // Locked, the prompt of either component stands above its early and late taps.
      EXPECT_GT(power("data_i", "data_q") + power("pilot_i", "pilot_q"), c("early_power")) << line;
    }
  }
  EXPECT_EQ(rows, 999u);
  EXPECT_GT(steady, 400u);
}

using testsupport::Pixels;

// What a redrawn plot must share with the one galtrack made: every pixel, when one
// gnuplot drew it from the same script (galtrack's gnuplots store their PNGs compressed
// otherwise than a user's, so the bytes differ); its pixels but for antialiasing, when
// strips were stacked into it. cairo's antialiasing of a curve may still differ by a level
// in a few pixels between an image and a strip of it; a strip out of place or missing
// differs in thousands.
enum class Same { EveryPixel, Pixels };

::testing::AssertionResult drawnAlike(const Pixels& got, const Pixels& want) {
  if (got.width != want.width || got.height != want.height) {
    return ::testing::AssertionFailure() << got.width << " x " << got.height << ", not " << want.width << " x "
                                         << want.height;
  }
  constexpr std::size_t kMaxUnlike = 30;
  constexpr int kMaxLevels = 4;
  std::size_t unlike = 0;
  for (std::size_t k = 0; k < got.rgb.size(); ++k) {
    const int d = std::abs(static_cast<int>(got.rgb[k]) - static_cast<int>(want.rgb[k]));
    if (d > kMaxLevels) return ::testing::AssertionFailure() << "byte " << k << " differs by " << d;
    unlike += d != 0;
  }
  if (unlike > kMaxUnlike) return ::testing::AssertionFailure() << unlike << " bytes differ";
  return ::testing::AssertionSuccess();
}

// Runs `script` again by hand inside `folder`, in a gnuplot of its own: it must draw the
// `png` that galtrack's gnuplots drew there, warmed ahead on the terminal.
// The zlib level a PNG's image data says it was compressed at: 0 (fastest) to 3 (best).
int zlibLevelOf(const std::string& png) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(png[at + k]); };
    const std::size_t length = std::size_t{byte(0)} << 24 | std::size_t{byte(1)} << 16 | byte(2) << 8 | byte(3);
    if (png.compare(at + 4, 4, "IDAT") == 0 && length >= 2) return byte(9) >> 6;
    at += 12 + length;
  }
  return -1;
}

void expectRedrawnTheSame(const fs::path& folder, const char* script, const char* png, Same same = Same::EveryPixel) {
  SCOPED_TRACE(folder / script);
  const std::string drawn = slurp(folder / png);
  ASSERT_EQ(drawn.substr(1, 3), "PNG");
  const Pixels drawnPixels = testsupport::readPixels(folder / png);
  ASSERT_GT(drawnPixels.height, 0u);
  fs::remove(folder / png);
  const std::string cmd = "cd '" + folder.string() + "' && gnuplot " + script + " 2> again.log";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(folder / "again.log");
  EXPECT_EQ(slurp(folder / "again.log"), "");
  if (same == Same::EveryPixel) {
    const Pixels again = testsupport::readPixels(folder / png);
    EXPECT_TRUE(again.width == drawnPixels.width && again.height == drawnPixels.height && again.rgb == drawnPixels.rgb);
  } else {
    EXPECT_TRUE(drawnAlike(testsupport::readPixels(folder / png), drawnPixels));
  }
  fs::remove(folder / "again.log");
}

// plot.gp names only files beside it: run again by hand inside the folder, it draws the
// same plot, whether one gnuplot drew it from that very script or several drew it as
// strips (as evenly as the panels divide, and not). galtrack's PNG is compressed at
// zlib's fastest level either way, its gnuplot's like its own stack.
TEST_F(Cli, PlotScriptRunsFromInsideTheOutputFolder) {
  if (std::system("command -v gnuplot > /dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
  const struct {
    int strips;
    Same same;
  } cases[] = {{1, Same::EveryPixel}, {4, Same::Pixels}, {6, Same::Pixels}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.strips) + " strips");
    const std::string name = "p" + std::to_string(c.strips);
    const Outcome r = run("--seconds 0.5 --plot-strips " + std::to_string(c.strips) + " --out " + name);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path folder = dir_ / name;
    EXPECT_FALSE(fs::exists(folder / "plot.log"));
    EXPECT_EQ(zlibLevelOf(slurp(folder / "track.png")), 0);
    expectRedrawnTheSame(folder, "plot.gp", "track.png", c.same);
    // Nothing in the script reaches outside the folder.
    const std::string script = slurp(folder / "plot.gp");
    EXPECT_EQ(script.find(dir_.string()), std::string::npos);
  }
}

TEST_F(Cli, VersionNamesTheProgram) {
  const Outcome r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("galtrack ", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST_F(Cli, BadInputIsOneLineAndStatus2) {
  {
    std::ofstream f(dir_ / "short.ci16", std::ios::binary);
    f << std::string(4 * 1000, '\0');  // 1000 samples: a quarter of an E1 integration
  }
  {
    std::vector<float> v(2 * 40000, 1.0f);
    v[2 * 30000 + 1] = std::numeric_limits<float>::quiet_NaN();
    std::ofstream f(dir_ / "nan.cf32", std::ios::binary);
    galtrack::writeSamples(f, galtrack::SampleFormat::CF32, v);
  }
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"--input missing.bin --format ci8 --fs 4.092e6", "galtrack: cannot open sample file 'missing.bin'"},
      {"--input . --format ci8 --fs 4.092e6", "is a directory"},
      {"--input short.ci16 --format ci12 --fs 4.092e6", "galtrack: --format"},
      {"--input short.ci16 --format ci16", "galtrack: --input needs --fs"},
      {"--input short.ci16 --format ci16 --fs 4.092e6", "holds 1000 samples, less than one integration (16368"},
      {"--fs 1.5e6", "galtrack: sampling rate 1500000 Hz is below the 2046000 Hz"},
      {"--signal e5a --fs 8e6", "below the 10230000 Hz that complex e5a samples need"},
      {"--prn 0", "galtrack: PRN 0 is out of range (1 to 50)"},
      {"--prn 51", "galtrack: PRN 51 is out of range (1 to 50)"},
      {"--prn 3,x", "galtrack: --prn: 'x' is not a PRN"},
      {"--prn 3,11,3", "galtrack: --prn names PRN 3 twice"},
      {"--prn 3,", "galtrack: --prn: '' is not a PRN"},
      {"--sat 5:45", "galtrack: --sat 5:45: expected PRN:CN0:DOPPLER[:RATE[:DELAY]]"},
      {"--sat 5:45:1:2:3:4", "expected PRN:CN0:DOPPLER[:RATE[:DELAY]]"},
      {"--sat 0:45:100", "galtrack: PRN 0 is out of range (1 to 50)"},
      {"--sat 5:4x:100", "galtrack: --sat 5:4x:100: '4x' is not a number"},
      {"--sat 5:45:2e5", "galtrack: --sat 5:45:2e5: Doppler must lie in [-100000, 100000] Hz"},
      {"--sat 5:45:100 --sat 5:40:0", "galtrack: --sat gives PRN 5 twice"},
      {"--sat 5:45:100 --doppler 10", "galtrack: --doppler sets the one simulated satellite; with --sat"},
      {"--input short.ci16 --format ci16 --fs 4.092e6 --sat 5:45:100", "galtrack: --sat applies to a simulated signal"},
      {"--prn 3,4 --seed-from-truth", "galtrack: --seed-from-truth starts one channel; give one --prn with it"},
      {"--signal l1", "galtrack: --signal"},
      {"--plugins nowhere", "galtrack: no plug-in folder nowhere"},
      {"--doppler 1e14", "galtrack: --doppler must lie in [-100000, 100000] Hz, got 1e+14"},
      {"--doppler nan", "galtrack: --doppler must lie in"},
      {"--doppler-rate inf", "galtrack: --doppler-rate must lie in"},
      {"--code-delay -1e300", "galtrack: --code-delay must lie in"},
      {"--cn0 nan", "galtrack: --cn0 must lie in"},
      {"--seed -1", "galtrack: --seed must be a whole number from 0 to 18446744073709551615, got -1"},
      {"--seed 18446744073709551616", "galtrack: --seed must be a whole number"},
      {"--gst 1400", "galtrack: --gst 1400: expected WEEK:TOW"},
      {"--gst 0:0", "the week must be a whole number from 1 to 65535"},
      {"--gst 1400:0.002", "on a 4 ms symbol boundary"},
      {"--signal e5a --gst 1400:0.004", "on a 20 ms symbol boundary"},
      {"--gst 1400:604800", "the time of week must lie in [0, 604800) s"},
      {"--input short.ci16 --format ci16 --fs 4.092e6 --gst 1400:0", "--gst applies to a simulated signal"},
      {"--outage 1", "galtrack: --outage 1: expected START:SECONDS"},
      {"--outage 1:x", "galtrack: --outage 1:x: 'x' is not a number"},
      {"--outage 3:1", "galtrack: --outage 3:1: the outage must start within the run, in [0, 3) s"},
      {"--seconds 2 --outage -0.5:1", "the outage must start within the run, in [0, 2) s"},
      {"--outage 1:0", "galtrack: --outage 1:0: the outage must last more than 0 s"},
      {"--outage 1:nan", "the outage must last more than 0 s"},
      {"--input short.ci16 --format ci16 --fs 4.092e6 --outage 1:1", "--outage applies to a simulated signal"},
      {"--fs 1e300", "galtrack: --fs must lie in (0, 1e+08] Hz, got 1e+300"},
      {"--fs 1e10", "galtrack: --fs must lie in (0, 1e+08] Hz"},
      {"--confirm-periods 201", "galtrack: --confirm-periods must lie in 0 to 200"},
      {"--acq-periods 201", "galtrack: --acq-periods must lie in 0 to 200"},
      {"--plot-strips 0", "galtrack: --plot-strips: Value 0 not in range 1 to 6"},
      {"--plot-strips 7", "galtrack: --plot-strips: Value 7 not in range 1 to 6"},
      {"--plot-strips two", "galtrack: --plot-strips: Value two not in range 1 to 6"},
      {"--fs 1e8 --acq-periods 200 --confirm-periods 200", "would hold 161200000 samples for the acquisition, more than 67108864"},
      {"--input nan.cf32 --format cf32 --fs 4.092e6", "sample 30000 of 'nan.cf32' (byte offset 240000) is not finite"},
      {"--input short.ci16 --format ci16 --fs 4.092e6 --cn0 40", "galtrack: --cn0 applies to a simulated signal, not to --input"},
      {"--input short.ci16 --format ci16 --fs 4.092e6 --doppler 10", "galtrack: --doppler applies to a simulated signal"},
      {"--input short.ci16 --format ci16 --fs 4.092e6 --seed-from-truth", "--seed-from-truth applies to a simulated signal"},
      {"--input short.ci16 --format ci16 --fs 4.092e6 --skip 1", "holds 1000 samples, fewer than the 4092000 that --skip passes over"},
      {"--input short.ci16 --format ci16 --fs 4.092e6 --skip -1", "galtrack: --skip must lie in"},
      {"--input short.ci16 --format ri16 --fs 8.2e6 --invert-spectrum", "--invert-spectrum conjugates complex samples; ri16"},
      {"--skip 1", "galtrack: --skip applies to --input recordings only"},
      {"--invert-spectrum", "galtrack: --invert-spectrum applies to --input recordings only"},
      {"--format ci8", "galtrack: --format applies to --input recordings only (or to --write-samples)"},
      {"--write-samples s.ci8", "galtrack: --write-samples needs --format"},
      {"--write-samples s.ci8 --format ci8", "--write-samples in ci8 needs --quant-bits 2 to 7"},
      {"--write-samples s.ri8 --format ri8 --quant-bits 3", "ri8 holds real samples, the simulated ones are complex"},
      {"--write-samples nowhere/s.ci8 --format ci8 --quant-bits 3", "galtrack: cannot write samples to 'nowhere/s.ci8'"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(std::string(c.args) + " --out bad");
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("galtrack: ", 0), 0u) << c.args << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// The simulated satellite silent for a second: the report says so, and the channel loses the
// lock and finds it again once the signal is back.
TEST_F(Cli, AnOutageSilencesTheSignalForAWhile) {
  const Outcome r = run("--seconds 2.5 --outage 0.6:1 --out o");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(", silent from 0.6 s for 1 s\n"), std::string::npos) << r.out;
  const nlohmann::json j = summary("o");
  EXPECT_EQ(j["lock_losses"], 1) << j.dump();
  ASSERT_EQ(j["lock_events"].size(), 3u) << j.dump();
  EXPECT_GT(j["lock_events"][1]["time_s"].get<double>(), 0.6) << j.dump();
  EXPECT_EQ(j["lock_events"][2]["event"], "regain") << j.dump();
  EXPECT_GT(j["lock_events"][2]["time_s"].get<double>(), 1.6) << j.dump();
  EXPECT_LT(j["lock_events"][2]["time_s"].get<double>(), 2.1) << j.dump();
}

// A search that finds nothing is a failed run that says what to try: a recording
// without power (not a track of NaN rows), a simulated signal beyond the search range.
TEST_F(Cli, ASearchThatFindsNothingSaysWhatToTry) {
  {
    std::ofstream f(dir_ / "zeros.ci8", std::ios::binary);
    f << std::string(2 * 400000, '\0');
  }
  struct Case {
    const char* args;
    const char* hint;
  };
  const Case cases[] = {
      {"--input zeros.ci8 --format ci8 --fs 4e6 --acq-periods 4", "check --fs, --format and --if"},
      {"--input zeros.ci8 --format ci8 --fs 4e6 --acq-periods 4", "more --acq-periods"},
      {"--seconds 0.3 --doppler 7000", "the simulated Doppler (7000 Hz) lies outside the search range of +-5000 Hz"},
      {"--seconds 0.3 --doppler 2500 --doppler-max 2000", "outside the search range of +-2000 Hz"},
      {"--seconds 0.3 --cn0 15 --acq-periods 8", "a wider --doppler-max"},
      // The 32-bit worker, started ahead of the channel, leaves without a word of its own.
      {"--input zeros.ci8 --format ci8 --fs 4e6 --acq-periods 4 --build 32", "check --fs, --format and --if"},
      {"--seconds 0.3 --doppler 7000 --build 32", "lies outside the search range"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(std::string(c.args) + " --out z");
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("galtrack: no e1 PRN 1 signal found", 0), 0u) << c.args << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.hint), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "z" / "track.csv")) << c.args;
  }
  const Outcome sim = run("--seconds 0.3 --cn0 15 --acq-periods 8 --out z");
  EXPECT_EQ(sim.err.find("--format"), std::string::npos) << sim.err;  // no recording to check
}

// Every row of `part` (a recording's track) is the start of the same row of `whole` (the
// simulated run's, which adds the truth columns), to the last digit.
void expectRowsArePrefixes(const std::string& part, const std::string& whole) {
  std::istringstream a(part), b(whole);
  std::string x, y;
  std::size_t rows = 0;
  while (std::getline(a, x)) {
    ASSERT_TRUE(std::getline(b, y)) << "row " << rows;
    ASSERT_EQ(y.rfind(x, 0), 0u) << "row " << rows << "\n" << x << "\n" << y;
    ++rows;
  }
  EXPECT_FALSE(std::getline(b, y));
  EXPECT_GT(rows, 50u);
}

// --write-samples records the very samples the simulated run tracks, so tracking the
// recording gives the same rows.
TEST_F(Cli, WrittenSamplesTrackAsTheSimulatedRunDid) {
  struct Case {
    const char* simulate;
    const char* format;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"--seconds 0.3 --quant-bits 4", "ci8", 2 * 1200000},
      {"--seconds 0.3 --quant-bits 8 --real --prn 7 --doppler -1200", "ri16", 2 * 2400000},
      {"--seconds 0.3", "cf32", 8 * 1200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string file = std::string("rec.") + c.format;
    const Outcome w = run(std::string(c.simulate) + " --write-samples " + file + " --format " + c.format + " --out w");
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(fs::file_size(dir_ / file), c.bytes);
    const std::string prn = std::string(c.simulate).find("--prn 7") != std::string::npos ? " --prn 7" : "";
    const std::string fsHz = std::string(c.format) == "ri16" ? "8e6" : "4e6";
    const Outcome r = run("--input " + file + " --format " + c.format + " --fs " + fsHz + prn + " --out r");
    ASSERT_EQ(r.status, 0) << r.err;
    expectRowsArePrefixes(slurp(dir_ / "r" / "track.csv"), slurp(dir_ / "w" / "track.csv"));
  }
  // A run that finds nothing leaves no recording, not even a part of one under another name.
  const Outcome failed = run("--seconds 0.03 --doppler 7000 --quant-bits 4 --write-samples lost.ci8 --format ci8 --out f");
  EXPECT_EQ(failed.status, 1) << failed.err;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("lost"), std::string::npos) << entry.path();
  }
}

// The interleaved samples of PRN 3 at 4 Msps, 1800 Hz and 77 chips in, quantised to 5 bits,
// as a recording would hold them.
std::vector<float> prn3Recording(std::size_t complexSamples) {
  galtrack::SignalSpec spec;
  spec.prn = 3;
  spec.sampleRateHz = 4e6;
  spec.dopplerHz = 1800.0;
  spec.codeDelayChips = 77.0;
  spec.quantBits = 5;
  galtrack::Simulator sim(spec);
  std::vector<float> samples(2 * complexSamples);
  sim.generate(samples);
  return samples;
}

// --skip and --invert-spectrum give the track of a file cut or conjugated by hand.
TEST_F(Cli, SkipAndInvertSpectrumMatchTheFileChangedByHand) {
  const std::vector<float> samples = prn3Recording(1400000);
  const std::size_t skipped = 400000;  // 0.1 s
  std::vector<float> cut(samples.begin() + 2 * skipped, samples.end());
  std::vector<float> conjugated = samples;
  for (std::size_t k = 1; k < conjugated.size(); k += 2) conjugated[k] = -conjugated[k];
  const auto save = [&](const char* name, const std::vector<float>& v) {
    std::ofstream f(dir_ / name, std::ios::binary);
    galtrack::writeSamples(f, galtrack::SampleFormat::CI8, v);
  };
  save("whole.ci8", samples);
  save("cut.ci8", cut);
  save("conj.ci8", conjugated);
  struct Case {
    const char* option;
    const char* byHand;
  };
  for (const Case c : {Case{"--skip 0.1", "cut.ci8"}, Case{"--invert-spectrum", "conj.ci8"}}) {
    SCOPED_TRACE(c.option);
    const std::string common = " --format ci8 --fs 4e6 --prn 3";
    const Outcome a = run("--input whole.ci8 " + std::string(c.option) + common + " --out a");
    const Outcome b = run("--input " + std::string(c.byHand) + common + " --out b");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(slurp(dir_ / "a" / "track.csv"), slurp(dir_ / "b" / "track.csv"));
  }
}

// The 32-bit worker reads a recording in a regular file itself; from a pipe the samples
// go to it over its own. The track and the samples counted are the same either way.
TEST_F(Cli, AWorkerReadingTheFileTracksAsOneFedTheSamples) {
  const std::vector<float> samples = prn3Recording(1300000);
  {
    std::ofstream f(dir_ / "rec.ci8", std::ios::binary);
    galtrack::writeSamples(f, galtrack::SampleFormat::CI8, samples);
  }
  struct Case {
    const char* options;
    const char* duration;  // as the report gives it
  };
  for (const Case c : {Case{"", "0.325 s"}, Case{" --skip 0.05 --invert-spectrum --seconds 0.2", "0.200 s"}}) {
    SCOPED_TRACE(c.options);
    const std::string common = " --format ci8 --fs 4e6 --prn 3 --build 32" + std::string(c.options);
    const Outcome file = run("--input rec.ci8" + common + " --out a");
    const Outcome piped = run("--input -" + common + " --out b < rec.ci8");
    ASSERT_EQ(file.status, 0) << file.err;
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(slurp(dir_ / "a" / "track.csv"), slurp(dir_ / "b" / "track.csv"));
    for (const Outcome* r : {&file, &piped}) {
      EXPECT_NE(r->out.find(std::string("complex, ") + c.duration), std::string::npos) << r->out;
    }
  }
}

// gnuplot runs inside the output folder, so not even a folder name made of gnuplot
// commands reaches it.
TEST_F(Cli, AnOutputFolderNameIsNeverReadByGnuplot) {
  if (std::system("command -v gnuplot > /dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
  const std::string folder = "it's\n! touch pwned\n";
  const Outcome r = run("--seconds 0.2 --out " + shellWord(folder));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_EQ(slurp(dir_ / folder / "track.png").substr(1, 3), "PNG");
}

// A name or an option value holding a newline or a terminal escape reaches neither the
// terminal nor a second line: the errors and the report show it escaped.
TEST_F(Cli, NamesWithControlCharactersAreShownEscaped) {
  const std::string clear = "o\x1b[2J";
  std::ofstream(dir_ / clear) << "a file, not a folder";
  struct Case {
    std::string args;
    std::string err;
  };
  const Case cases[] = {
      {"--input " + shellWord("in\nput.ci8") + " --format ci8 --fs 4.092e6 --out o",
       "galtrack: cannot open sample file 'in\\nput.ci8': No such file or directory\n"},
      {"--out " + shellWord(clear), "galtrack: \"o\\x1b[2J\" exists and is not a folder\n"},
      {"--write-samples " + shellWord("no\twhere/s.ci8") + " --format ci8 --quant-bits 3 --out o",
       "galtrack: cannot write samples to 'no\\twhere/s.ci8'\n"},
      {"--sat " + shellWord("5:4\n5:100"), "galtrack: --sat \"5:4\\n5:100\": '4\\n5' is not a number\n"},
      {"--sat " + shellWord("5\x1b[2J:45:100"), "galtrack: --sat \"5\\x1b[2J:45:100\": '5\\x1b[2J' is not a PRN\n"},
      {"--seed " + shellWord("1\n2"), "galtrack: --seed must be a whole number from 0 to 18446744073709551615, got 1\\n2\n"},
      {"--signal " + shellWord("e1\x1b[2J"), "galtrack: --signal: e1\\x1b[2J not in {e1,e5a}\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = run("--seconds 0.1 " + c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }

  // A plug-in folder that holds no plug-ins: the host's own words name the file it missed.
  for (const char* build : {"64", "32"}) {
    fs::create_directories(dir_ / "no\nplug-ins");
    const Outcome missing =
        run(std::string("--seconds 0.1 --build ") + build + " --plugins " + shellWord("no\nplug-ins") + " --out o");
    EXPECT_EQ(missing.status, 1) << build;
    EXPECT_EQ(missing.err, std::string("galtrack: no plug-in 'chipgen_boc' for the ") + build +
                               "-bit host: no\\nplug-ins/chipgen_boc.mexw" + build + " not found\n");
  }

  const Outcome r = run("--seconds 0.1 --out " + shellWord("r\n\x1b[31m"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("files: \"r\\n\\x1b[31m/track.csv\", track.mat, "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(slurp(dir_ / "r\n\x1b[31m" / "report.txt"), r.out);
}

TEST_F(Cli, TheWorkersErrorsArePassedThrough) {
  // A plug-in folder without the 32-bit plug-ins: the worker cannot load them and says so.
  fs::create_directories(dir_ / "empty");
  const Outcome r = run("--build 32 --seconds 0.1 --plugins empty --out w");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.rfind("galtrack: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("32-bit"), std::string::npos) << r.err;
}

TEST_F(Cli, HelpShowsTheDefaults) {
  const Outcome r = run("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* s : {"--signal", "--pll-bw", "--build", "--seed-from-truth", "--pll-bw FLOAT=15", "--cn0 FLOAT=45", "--out TEXT=galtrack-out",
                        "--confirm-periods", "(0: 4 for e1, 16 for e5a, then for the PRNs not found, for one PRN 32 for e1, 48 for e5a,",
                        "(0: 32 for e1, 80 for e5a;"}) {
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
  }
}

}  // namespace

// A small scene, every PRN searched: the satellites of the scene are tracked, each in its
// own folder with a one-PRN run's files, the others listed as not found; the run's summary,
// report table and overview plot. PRN 21 at 40 dB-Hz: at 38 the acquisition misses it under
// the first pages of the default start GST. PRN 30 at 28 dB-Hz is beyond the default
// screen's periods.
TEST_F(Cli, AllPrnsTracksEverySatelliteOfTheSceneAndListsTheRest) {
  const Outcome r = run("--seconds 1.2 --prn all --sat 4:46:1800:0:100.5 --sat 21:40:-2500:0.5:3000.25 "
                        "--sat 30:28:-700:0:1500.5 --out o");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tracked: 2 satellites (4, 21)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not found: 1, 2, 3, 5,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 29, 30, 31,"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(dir_ / "o" / "report.txt"), r.out);
  const auto j = summary("o");
  ASSERT_EQ(j["satellites"].size(), 2u);
  EXPECT_EQ(j["not_found"].size(), 48u);
  for (const auto& n : j["not_found"]) {
    EXPECT_FALSE(n["found"].get<bool>());
    EXPECT_LT(n["peak_metric"].get<double>(), n["threshold"].get<double>());
    EXPECT_EQ(n["screen"]["cells"].get<std::size_t>(), 81u * 16000u);
  }
  EXPECT_TRUE(j["dropped"].empty());
  EXPECT_EQ(j["prns_searched"].size(), 50u);
  EXPECT_EQ(j["settings"]["prns"], j["prns_searched"]);
  EXPECT_EQ(j["settings"]["satellites"].size(), 3u);
  EXPECT_EQ(j["version"].get<std::string>().rfind("galtrack ", 0), 0u);
  for (const auto& s : j["satellites"]) {
    SCOPED_TRACE(s["prn"].get<int>());
    EXPECT_LT(s["lock_s"].get<double>(), 0.5);
    EXPECT_EQ(s["lock_losses"].get<int>(), 0);
    EXPECT_LT(s["doppler_rms_hz"].get<double>(), 5.0);
    EXPECT_LT(s["code_rms_chips"].get<double>(), 0.02);
    const fs::path folder = dir_ / "o" / s["folder"].get<std::string>();
    EXPECT_EQ(slurp(folder / "track.mat").rfind("MATLAB 5.0 MAT-file", 0), 0u);
    EXPECT_EQ(summary(fs::path("o") / s["folder"].get<std::string>())["prn"], s["prn"]);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "o" / "prn04"));
  EXPECT_TRUE(fs::is_directory(dir_ / "o" / "prn21"));
  if (std::system("command -v gnuplot > /dev/null 2>&1") == 0) {
    EXPECT_FALSE(fs::exists(dir_ / "o" / "plot.log"));
    EXPECT_FALSE(fs::exists(dir_ / "o" / "prn04" / "plot.log"));
    expectRedrawnTheSame(dir_ / "o", "overview.gp", "overview.png");
    // In strips or by one gnuplot, as the machine's cores leave room for: alike in pixels
    // either way.
    expectRedrawnTheSame(dir_ / "o" / "prn21", "plot.gp", "track.png", Same::Pixels);
  }
}

// The eight-satellite scene of 35 to 50 dB-Hz, every PRN searched with the default (one
// screen of 4 periods): all eight found and tracked, no other PRN, each started within a
// sixth of a screen step and 0.1 chip of its truth, and tracked within the errors of one
// satellite alone at its C/N0 (the weakest, 35 dB-Hz: 2.3 Hz and 0.0033 chip rms over 3 s).
TEST_F(Cli, AllPrnsFindTheEightSatellitesOfTheSceneAndNoOthers) {
  struct Sat {
    int prn;
    double cn0, dopplerHz, delayChips;
  };
  const Sat scene[] = {{1, 50, -3000, 0},     {5, 48, -2200, 400},  {9, 46, -1400, 800},   {12, 44, -600, 1200},
                       {19, 42, 200, 1600},   {24, 40, 1000, 2000}, {30, 38, 1800, 2400},  {33, 35, 2600, 2800}};
  std::ostringstream args;
  args << "--seconds 1.2 --fs 4e6 --quant-bits 7 --prn all --out eight";
  for (const Sat& s : scene) args << " --sat " << s.prn << ":" << s.cn0 << ":" << s.dopplerHz << ":0:" << s.delayChips;
  const Outcome r = run(args.str());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = summary("eight");
  ASSERT_EQ(j["satellites"].size(), std::size(scene)) << r.out;
  EXPECT_EQ(j["not_found"].size(), 50u - std::size(scene));
  EXPECT_TRUE(j["dropped"].empty());
  for (std::size_t i = 0; i < std::size(scene); ++i) {
    const Sat& want = scene[i];
    const auto& got = j["satellites"][i];
    SCOPED_TRACE(want.prn);
    EXPECT_EQ(got["prn"], want.prn);
    const auto& a = got["acquisition"];
    EXPECT_LE(std::fabs(a["doppler_hz"].get<double>() - want.dopplerHz), 125.0 / 6);
    const double codePhase = std::fmod(4092.0 - want.delayChips, 4092.0);
    const double codeError = std::remainder(a["code_phase_chips"].get<double>() - codePhase, 4092.0);
    EXPECT_LE(std::fabs(codeError), 0.1);
    EXPECT_LT(got["doppler_rms_hz"].get<double>(), 3.0);
    EXPECT_LT(got["code_rms_chips"].get<double>(), 0.006);
  }
}

// The periods of the screens and the confirmation, for a list as for one PRN: PRN 30 at
// 29 dB-Hz beside PRN 4 is missed by one screen of 4 periods, and found by the default (a
// screen of 4 periods finds PRN 4, one of 32, as for one PRN alone, PRN 30) and by one of
// 24 with 48 confirmation periods; each threshold is that of its stage's periods.
TEST_F(Cli, ThePeriodsOfEachStageSetWhatIsFound) {
  struct Case {
    const char* options;
    int first, deep, confirm;
    bool found;
  };
  const Case cases[] = {{" --acq-periods 4", 4, 4, 32, false},
                        {"", 4, 32, 32, true},
                        {" --acq-periods 24 --confirm-periods 48", 24, 24, 48, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const Outcome r = run(std::string("--seconds 1.2 --prn 4,30 --sat 4:46:1800:0:100.5 --sat 30:29:-700:0:1500.5") +
                          c.options + " --out o");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = summary("o");
    EXPECT_EQ(j["settings"]["acq_first_periods"], c.first);
    EXPECT_EQ(j["settings"]["acq_periods"], c.deep);
    EXPECT_EQ(j["settings"]["confirm_periods"], c.confirm);
    ASSERT_EQ(j["satellites"].size(), c.found ? 2u : 1u) << r.out;
    EXPECT_EQ(j["not_found"].size(), c.found ? 0u : 1u);
    for (const auto& s : j["satellites"]) {
      const auto& a = s["acquisition"];
      EXPECT_EQ(a["screen"]["periods"], s["prn"] == 4 ? c.first : c.deep);
      EXPECT_EQ(a["confirm_periods"], c.confirm);
      EXPECT_DOUBLE_EQ(a["threshold"].get<double>(),
                       galtrack::detectionThreshold(c.confirm, galtrack::kAcqFalseAlarmPerCell));
      EXPECT_DOUBLE_EQ(a["screen"]["threshold"].get<double>(),
                       galtrack::detectionThreshold(a["screen"]["periods"].get<int>(),
                                                    galtrack::kAcqScreenFalseAlarmPerCell));
      EXPECT_LT(s["first_lock_s"].get<double>(), 0.5);
    }
  }
}

// A satellite found at a Doppler bin's edge (PRN 9 at 1100 Hz, beyond the last bin of a
// +-1000 Hz search, so placed at the bin's edge, 37.5 Hz off) is kept once its loops lock,
// and dropped and reported when they cannot pull it in (no FLL, a 2 Hz PLL), while PRN 4,
// inside its bin, locks either way.
TEST_F(Cli, ASatelliteFoundAtABinsEdgeIsKeptOnlyOnceItLocks) {
  struct Case {
    const char* loops;
    bool kept;
  };
  const Case cases[] = {{"", true}, {" --fll-bw 0 --pll-bw 2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loops);
    const Outcome r = run(std::string("--seconds 1.2 --prn 4,9 --doppler-max 1000 --sat 4:46:400:0:100.5 "
                                      "--sat 9:42:1100:0:700.5") +
                          c.loops + " --out edge");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = summary("edge");
    ASSERT_FALSE(j["satellites"].empty());
    EXPECT_EQ(j["satellites"][0]["prn"], 4);
    EXPECT_FALSE(j["satellites"][0]["acquisition"]["at_bin_edge"].get<bool>());
    const auto& nine = c.kept ? j["satellites"][1] : j["dropped"][0];
    EXPECT_EQ(nine["prn"], 9);
    EXPECT_TRUE(nine["acquisition"]["at_bin_edge"].get<bool>());
    EXPECT_EQ(fs::exists(dir_ / "edge" / "prn09"), c.kept);
    if (c.kept) {
      EXPECT_LT(nine["first_lock_s"].get<double>(), 1.0);
      EXPECT_TRUE(j["dropped"].empty());
    } else {
      EXPECT_EQ(j["satellites"].size(), 1u);
      EXPECT_NE(r.out.find("dropped: PRN 9, found at 1062.5 Hz (at a bin's edge) but no lock within 1.0 s"),
                std::string::npos)
          << r.out;
    }
  }
}

// Each channel of a run of several gives, to the bit, the records the same channel gives
// run alone on the same samples: in-process on the 64-bit plug-ins and in 32-bit workers,
// which read a simulated scene from the ring in shared memory and a recording themselves.
// The satellites are strong enough for the first screen, whose result for each PRN does
// not depend on the others searched with it.
TEST_F(Cli, EachChannelOfManyIsTheChannelRunAlone) {
  const std::string scene = "--seconds 0.4 --sat 7:45:900:0:50 --sat 13:40:-1900:0:2100.5 --sat 26:42:300:0:800";
  ASSERT_EQ(run(scene + " --prn 7 --write-samples scene.ci8 --format ci8 --quant-bits 4 --out rec").status, 0);
  const std::string recording = "--input scene.ci8 --format ci8 --fs 4e6";
  for (const std::string& source : {scene, recording}) {
    for (const char* build : {"64", "32"}) {
      SCOPED_TRACE(source + " --build " + build);
      const std::string b = source + " --build " + build;
      ASSERT_EQ(run(b + " --prn 7,13,26 --out many").status, 0);
      for (const char* prn : {"7", "13"}) {
        const std::string alone = std::string("alone") + prn;
        ASSERT_EQ(run(b + " --prn " + prn + " --out " + alone).status, 0);
        const std::string folder = std::string(prn).size() == 1 ? std::string("prn0") + prn : std::string("prn") + prn;
        const std::string together = slurp(dir_ / "many" / folder / "track.csv");
        EXPECT_FALSE(together.empty());
        EXPECT_EQ(together, slurp(dir_ / alone / "track.csv")) << prn;
      }
    }
  }
}

// ---- the navigation message ---------------------------------------------------------------

namespace {

// A simulated satellite as galtrack is told it on the command line, and the simulator that
// gives its truth here.
struct NavScene {
  const char* signal;
  int prn;
  double cn0DbHz;
  double dopplerHz;
  double codeDelayChips;
  double sampleRateHz;
  galtrack::nav::Gst start;

  std::string options() const {
    std::ostringstream o;
    o << "--signal " << signal << " --prn " << prn << " --cn0 " << cn0DbHz << " --doppler " << dopplerHz
      << " --doppler-rate 0 --code-delay " << codeDelayChips << " --fs " << sampleRateHz << " --gst " << start.wn
      << ":" << start.tow_ms / 1000;
    return o.str();
  }
  galtrack::Simulator simulator() const {
    galtrack::SignalSpec spec;
    spec.band = std::string(signal) == "e1" ? galtrack::Band::E1 : galtrack::Band::E5a;
    spec.prn = prn;
    spec.cn0DbHz = cn0DbHz;
    spec.dopplerHz = dopplerHz;
    spec.codeDelayChips = codeDelayChips;
    spec.sampleRateHz = sampleRateHz;
    spec.startGst = start;
    return galtrack::Simulator(spec);
  }
};

std::vector<nlohmann::json> jsonLines(const fs::path& file) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// track.csv as columns of numbers by name.
std::map<std::string, std::vector<double>> csvColumns(const fs::path& file) {
  std::istringstream in(slurp(file));
  std::string line, cell;
  std::getline(in, line);
  std::vector<std::string> names;
  for (std::istringstream h(line); std::getline(h, cell, ',');) names.push_back(cell);
  std::map<std::string, std::vector<double>> columns;
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    for (const std::string& name : names) {
      std::getline(cells, cell, ',');
      double v = 0.0;
      toolkit::parseNumber(cell.data(), cell.data() + cell.size(), v);
      columns[name].push_back(v);
    }
  }
  return columns;
}

// Every line of nav.jsonl is a page the satellite sent, its fields those of its bits; every
// record from the one the time was known at carries the GST its closing epoch was sent at,
// none before it. Returns the pages read with their time.
int expectNavFilesAsSent(const fs::path& folder, const galtrack::Simulator& sim, std::size_t satellite,
                         double seconds) {
  const int prn = sim.satellite(satellite).prn;
  const std::vector<galtrack::SentPage> sent = sim.pagesSent(seconds, satellite);
  const galtrack::nav::NavParameters params = galtrack::syntheticEphemeris(prn, sim.spec().startGst);
  int timed = 0;
  for (const nlohmann::json& line : jsonLines(folder / "nav.jsonl")) {
    EXPECT_EQ(line["prn"], prn);
    EXPECT_EQ(line["signal"], sim.spec().band == galtrack::Band::E1 ? "e1" : "e5a");
    const galtrack::SentPage* page = galtrack::sentPageOf(sent, line);
    EXPECT_NE(page, nullptr) << line.dump();
    if (page == nullptr) continue;
    EXPECT_EQ(line["type"], page->type);
    const nlohmann::json& f = line["fields"];
    if (!line["tow"].is_null()) {
      EXPECT_EQ(line["wn"], page->gst.wn);
      ++timed;
    }
    if (f.contains("TOW")) {
      EXPECT_EQ(f["TOW"]["value"].get<double>(), page->gst.tow_ms / 1000) << line.dump();
      EXPECT_EQ(f["TOW"]["unit"], "s");
    }
    if (f.contains("IODnav")) {
      EXPECT_EQ(f["IODnav"]["value"].get<double>(), params.iod_nav) << line.dump();
    }
    if (f.contains("SVID")) {
      EXPECT_EQ(f["SVID"]["value"].get<double>(), prn) << line.dump();
    }
  }
  const nlohmann::json nav = nlohmann::json::parse(slurp(folder / "summary.json"))["navigation"];
  EXPECT_EQ(nav["crc_failures"], 0);
  EXPECT_EQ(nav["pages"].get<std::size_t>(), jsonLines(folder / "nav.jsonl").size());
  const auto columns = csvColumns(folder / "track.csv");
  const auto& time = columns.at("time_s");
  const auto& week = columns.at("gst_week");
  const auto& tow = columns.at("gst_tow_s");
  if (nav["time_known"].is_null()) {
    EXPECT_TRUE(std::all_of(week.begin(), week.end(), [](double w) { return std::isnan(w); }));
    return timed;
  }
  const double knownAt = nav["time_known"]["record_time_s"].get<double>();
  std::size_t wrong = 0, first = time.size();
  for (std::size_t k = 0; k < time.size(); ++k) {
    const galtrack::nav::Gst expected = galtrack::closingEpochGst(sim, time[k], satellite);
    const bool right = time[k] < knownAt ? std::isnan(week[k]) && std::isnan(tow[k])
                                         : week[k] == expected.wn && tow[k] == expected.tow_ms / 1000.0;
    if (!right && wrong++ == 0) first = k;
    if (time[k] == knownAt) {
      EXPECT_EQ(nav["time_known"]["tow_s"].get<double>(), tow[k]);
    }
  }
  EXPECT_EQ(wrong, 0u) << "first at row " << first << " of " << time.size() << ", known from " << knownAt << " s";
  return timed;
}

struct NavCliCase {
  const char* name;
  NavScene scene;
  const char* build;
  double seconds;
  int timedPages;  // at least
  // The acquisition does not find E5a at 30 dB-Hz under its first pages: such a channel
  // starts from the truth.
  const char* start = "";
};

void PrintTo(const NavCliCase& c, std::ostream* os) { *os << c.name; }

class NavCli : public Cli, public ::testing::WithParamInterface<NavCliCase> {};

}  // namespace

// Through the simulator, the channel of either build and the files: at 1 s into the run an
// I/NAV word 0 or an F/NAV page 1 starts, both with the time.
TEST_P(NavCli, PagesAndTheGstOfEveryRecordAreThoseSent) {
  const NavCliCase& c = GetParam();
  std::ostringstream args;
  args << c.scene.options() << " --build " << c.build << " --seconds " << c.seconds << " " << c.start << " --out o";
  const Outcome r = run(args.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(expectNavFilesAsSent(dir_ / "o", c.scene.simulator(), 0, c.seconds), c.timedPages);
  EXPECT_NE(r.out.find("navigation: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("time: known from the record ending at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ephemeris: none complete"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "o" / "ephemeris.json"));
  EXPECT_TRUE(summary("o")["navigation"]["ephemeris"].is_null());
}

constexpr galtrack::nav::Gst kInavSoon{1400, 259209 * std::int64_t{1000}};
constexpr galtrack::nav::Gst kFnavSoon{1400, 259199 * std::int64_t{1000}};

INSTANTIATE_TEST_SUITE_P(
    Nav, NavCli,
    ::testing::Values(NavCliCase{"E1At45DbHz32Bit", {"e1", 5, 45.0, 1800.0, 333.3, 4e6, kInavSoon}, "32", 3.3, 1},
                      NavCliCase{"E5aAt45DbHz32Bit", {"e5a", 8, 45.0, -900.0, 5000.5, 10.5e6, kFnavSoon}, "32", 11.4, 1},
                      NavCliCase{"E1At30DbHz64Bit", {"e1", 5, 30.0, 1800.0, 333.3, 4e6, kInavSoon}, "64", 7.2, 2},
                      NavCliCase{"E5aAt30DbHz64Bit", {"e5a", 8, 30.0, -900.0, 5000.5, 10.5e6, kFnavSoon}, "64", 11.4, 1,
                                 "--seed-from-truth"}),
    [](const ::testing::TestParamInfo<NavCliCase>& i) { return std::string(i.param.name); });

// A run long enough for a whole I/NAV set (words 1, 3 and 5 from 1 s, 2 and 4 from 11 s):
// ephemeris.json holds it, each value as sent to within half its field's scale.
TEST_F(Cli, AWholeEphemerisIsWrittenOnceItsSetIsComplete) {
  const NavScene scene{"e1", 12, 45.0, 600.0, 100.0, 4e6, {1400, 259219 * std::int64_t{1000}}};
  const Outcome r = run(scene.options() + " --seconds 15.3 --out o");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ephemeris: complete at 15.04"), std::string::npos) << r.out;
  const nlohmann::json e = nlohmann::json::parse(slurp(dir_ / "o" / "ephemeris.json"));
  EXPECT_EQ(e, summary("o")["navigation"]["ephemeris"]);
  EXPECT_EQ(e["prn"], 12);
  EXPECT_EQ(e["signal"], "e1");
  const galtrack::nav::NavParameters sent = galtrack::syntheticEphemeris(12, scene.start);
  int checked = 0;
  for (int type = 1; type <= 5; ++type) {
    for (const auto& spec : galtrack::nav::inavWordLayout(type)) {
      if (spec.member == nullptr || !e["fields"].contains(spec.name)) continue;
      EXPECT_NEAR(e["fields"][spec.name]["value"].get<double>(), sent.*(spec.member), spec.scale / 2) << spec.name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 25);
}

// Each satellite of a run of several reads its own message into its own folder.
TEST_F(Cli, EachSatelliteOfManyWritesItsOwnPages) {
  const Outcome r = run("--sat 3:45:1200:0:50 --sat 11:42:-2900:0:812 --prn 3,11 --fs 4e6 --gst 1400:259209 "
                        "--seconds 3.3 --build 32 --out o");
  ASSERT_EQ(r.status, 0) << r.err;
  galtrack::SignalSpec spec;
  spec.prn = 3;
  spec.cn0DbHz = 45.0;
  spec.dopplerHz = 1200.0;
  spec.codeDelayChips = 50.0;
  spec.sampleRateHz = 4e6;
  spec.startGst = kInavSoon;
  galtrack::SatelliteSpec other;
  other.prn = 11;
  other.cn0DbHz = 42.0;
  other.dopplerHz = -2900.0;
  other.codeDelayChips = 812.0;
  spec.moreSatellites = {other};
  const galtrack::Simulator sim(spec);
  EXPECT_GE(expectNavFilesAsSent(dir_ / "o" / "prn03", sim, 0, 3.3), 1);
  EXPECT_GE(expectNavFilesAsSent(dir_ / "o" / "prn11", sim, 1, 3.3), 1);
  for (const auto& s : summary("o")["satellites"]) {
    EXPECT_GE(s["nav_pages"].get<int>(), 1) << s.dump();
    EXPECT_EQ(s["nav_crc_failures"], 0) << s.dump();
    EXPECT_GT(s["time_known_s"].get<double>(), 3.0) << s.dump();
  }
  // The report's table gives each satellite's pages and the time it knew the time from.
  EXPECT_NE(r.out.find(" pages   time at\n"), std::string::npos) << r.out;
}
