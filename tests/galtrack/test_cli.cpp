// The galtrack program as a user runs it: its files and report, both plug-in builds, a
// recorded file, and the one-line errors for bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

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

  const fs::path out = dir_ / "galtrack-out";
  const std::string csv = slurp(out / "track.csv");
  const std::string header = csv.substr(0, csv.find('\n'));
  EXPECT_EQ(header,
            "time_s,prompt_i,prompt_q,pilot_i,pilot_q,early_power,late_power,noise_power,doppler_hz,"
            "code_phase_chips,code_rate_chips_per_s,cn0_dbhz,pll_error_cycles,fll_error_hz,dll_error_chips,"
            "phase_lock_metric,phase_lock,code_lock,secondary_sync,samples,true_doppler_hz,true_code_phase_chips");
  // Three seconds of 4 ms integrations, less the fragment before the first epoch.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 749);
  EXPECT_EQ(slurp(out / "track.mat").rfind("MATLAB 5.0 MAT-file", 0), 0u);
  EXPECT_EQ(slurp(out / "report.txt"), report);

  const auto j = nlohmann::json::parse(slurp(out / "summary.json"));
  EXPECT_TRUE(j["held_to_end"].get<bool>());
  EXPECT_LT(j["lock_s"].get<double>(), 0.5);
  EXPECT_LT(j["doppler_rms_hz"].get<double>(), 1.0);
  EXPECT_LT(j["code_rms_chips"].get<double>(), 0.02);
  EXPECT_LT(std::abs(j["cn0_error_db"].get<double>()), 1.5);

  if (std::system("command -v gnuplot > /dev/null 2>&1") == 0) {
    EXPECT_EQ(slurp(out / "track.png").substr(1, 3), "PNG");
  } else {
    EXPECT_NE(report.find("gnuplot is not on PATH"), std::string::npos);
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
  EXPECT_FALSE(j.contains("doppler_rms_hz"));  // no truth for a recording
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
      {"--signal l1", "galtrack: --signal"},
      {"--plugins nowhere", "galtrack: no plug-in folder nowhere"},
      {"--doppler 1e14", "galtrack: --doppler must lie in [-100000, 100000] Hz, got 1e+14"},
      {"--doppler nan", "galtrack: --doppler must lie in"},
      {"--doppler-rate inf", "galtrack: --doppler-rate must lie in"},
      {"--code-delay -1e300", "galtrack: --code-delay must lie in"},
      {"--cn0 nan", "galtrack: --cn0 must lie in"},
      {"--fs 1e300", "galtrack: --fs must lie in (0, 1e+08] Hz, got 1e+300"},
      {"--fs 1e10", "galtrack: --fs must lie in (0, 1e+08] Hz"},
      {"--input nan.cf32 --format cf32 --fs 4.092e6", "sample 30000 of 'nan.cf32' (byte offset 240000) is not finite"},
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

// A recording without power leaves the acquisition nothing to find: a failed run, not a
// track of NaN rows.
TEST_F(Cli, ASilentRecordingIsNotFound) {
  {
    std::ofstream f(dir_ / "zeros.ci8", std::ios::binary);
    f << std::string(2 * 400000, '\0');
  }
  const Outcome r = run("--input zeros.ci8 --format ci8 --fs 4e6 --acq-periods 4 --out z");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("galtrack: no e1 PRN 1 signal found"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "z" / "track.csv"));
}

// gnuplot runs inside the output folder, so not even a folder name made of gnuplot
// commands reaches it.
TEST_F(Cli, AnOutputFolderNameIsNeverReadByGnuplot) {
  if (std::system("command -v gnuplot > /dev/null 2>&1") != 0) GTEST_SKIP() << "no gnuplot";
  const std::string folder = "it's\n! touch pwned\n";
  const Outcome r = run("--seconds 0.2 --out '" + std::string("it'\\''s\n! touch pwned\n") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_EQ(slurp(dir_ / folder / "track.png").substr(1, 3), "PNG");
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
  for (const char* s : {"--signal", "--pll-bw", "--build", "--seed-from-truth", "--pll-bw FLOAT=15", "--cn0 FLOAT=45", "--out TEXT=galtrack-out"}) {
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
  }
}

}  // namespace
