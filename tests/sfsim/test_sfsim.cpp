// sfsim as its users run it: the executable on model files, in both builds (the 32-bit
// ones through its worker), checked against what the blocks are known to produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <matio.h>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "galileo_codes.hpp"

extern char** environ;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

struct Result {
  int status = -1;
  std::string out, err;
  long maxRssKb = 0;  // of the program itself (not of the workers it starts)
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/sfsim-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& text) const {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name, std::ios::binary) << text;
    return path / name;
  }
  fs::path writeFloats(const std::string& name, const std::vector<uint32_t>& bits) const {
    std::string bytes;
    for (uint32_t b : bits)
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((b >> (8 * i)) & 0xff));
    return write(name, bytes);
  }
};

// Runs a program in `cwd` with standard output and error captured; standard output goes
// to `stdoutTo` instead when given. fork, not posix_spawn: a child that shares our memory
// until it execs would inherit our peak resident size into its own.
Result runIn(std::vector<std::string> all, const fs::path& cwd, const fs::path& stdoutTo = {}) {
  const fs::path outFile = stdoutTo.empty() ? cwd / ".stdout" : stdoutTo, errFile = cwd / ".stderr";
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Result r;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(cwd.c_str()) != 0 || out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) {
    int st = 0;
    rusage usage{};
    wait4(pid, &st, 0, &usage);
    r.maxRssKb = usage.ru_maxrss;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  if (stdoutTo.empty()) {
    r.out = slurp(outFile);
    fs::remove(outFile);
  }
  r.err = slurp(errFile);
  fs::remove(errFile);
  return r;
}

// Runs sfsim in `cwd` with standard output and error captured.
Result sfsim(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& stdoutTo = {}) {
  std::vector<std::string> all = {SFSIM_EXE};
  all.insert(all.end(), args.begin(), args.end());
  return runIn(all, cwd, stdoutTo);
}

// A CSV as sfsim writes it: the header's columns and the text of every value.
struct Csv {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;

  static Csv parse(const std::string& text) {
    Csv c;
    std::istringstream in(text);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::stringstream ls(line);
      std::string cell;
      while (std::getline(ls, cell, ',')) cells.push_back(cell);
      if (header) {
        c.columns = cells;
        header = false;
      } else {
        c.rows.push_back(cells);
      }
    }
    return c;
  }
  std::size_t col(const std::string& name) const {
    auto it = std::find(columns.begin(), columns.end(), name);
    EXPECT_NE(it, columns.end()) << name;
    return static_cast<std::size_t>(it - columns.begin());
  }
  template <class F>
  F value(std::size_t row, const std::string& name) const {
    const std::string& s = rows.at(row).at(col(name));
    F v{};
    EXPECT_TRUE(sfsim::parseNumber(s.data(), s.data() + s.size(), v)) << name << " row " << row << ": " << s;
    return v;
  }
  float f(std::size_t row, const std::string& name) const { return value<float>(row, name); }
  double d(std::size_t row, const std::string& name) const { return value<double>(row, name); }
};

// One variable of a MAT-file: its class, dimensions and raw column-major data.
struct MatVar {
  bool isDouble = false;
  std::size_t rows = 0, cols = 0;
  std::vector<unsigned char> data;
  std::string text;  // a char variable
  double scalar() const {
    double x = 0.0;
    if (isDouble && data.size() == sizeof x) std::memcpy(&x, data.data(), sizeof x);
    return x;
  }
};

std::map<std::string, MatVar> readMat(const fs::path& file) {
  std::map<std::string, MatVar> vars;
  mat_t* mat = Mat_Open(file.c_str(), MAT_ACC_RDONLY);
  if (!mat) return vars;
  while (matvar_t* v = Mat_VarReadNext(mat)) {
    MatVar m;
    m.isDouble = v->class_type == MAT_C_DOUBLE;
    m.rows = v->dims[0];
    m.cols = v->dims[1];
    if (v->class_type == MAT_C_CHAR) {
      // One code unit of data_size bytes per character; the text here is ASCII.
      const auto* p = static_cast<const unsigned char*>(v->data);
      for (std::size_t i = 0; p && i < m.rows * m.cols; ++i) m.text.push_back(static_cast<char>(p[i * v->data_size]));
    } else {
      const std::size_t bytes = m.rows * m.cols * (m.isDouble ? 8 : 4);
      if (v->data && bytes) m.data.assign(static_cast<unsigned char*>(v->data), static_cast<unsigned char*>(v->data) + bytes);
    }
    vars[v->name] = std::move(m);
    Mat_VarFree(v);
  }
  Mat_Close(mat);
  return vars;
}

double singlePeriod(float rate) { return static_cast<double>(1.0f / rate); }
double doublePeriod(float rate) { return 1.0 / static_cast<double>(rate); }
double periodOf(int build, float rate) { return build == 32 ? doublePeriod(rate) : singlePeriod(rate); }

std::string buildKey(int build) { return "\"build\": " + std::to_string(build) + ", "; }

class Builds : public ::testing::TestWithParam<int> {
 protected:
  int build() const { return GetParam(); }
  TempDir dir;
};

// ---- golden runs -------------------------------------------------------------------------

TEST_P(Builds, ChipgenBocReplicatesTheE1CodesWithTheirSubcarrier) {
  dir.write("m.json", "{" + buildKey(build()) + R"("steps": 32736,
    "blocks": [{"name": "code", "sfunction": "chipgen_boc",
      "params": [10, 4092000, {"code": "e1b", "prn": 1}, {"code": "e1c", "prn": 1}, [0, 0.5], 1],
      "inputs": [0]}],
    "log": ["code.0", "code.1", "code.2", "code.3"]})");
  const Result r = sfsim({"run", "m.json"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Csv csv = Csv::parse(r.out);
  EXPECT_EQ(csv.columns, (std::vector<std::string>{"step", "t", "code.0[0]", "code.0[1]", "code.1[0]", "code.1[1]",
                                                   "code.2[0]", "code.3[0]"}));
  ASSERT_EQ(csv.rows.size(), 32736u);
  const std::vector<float> b = galcodes::primaryCode(galcodes::Code::E1B, 1);
  const std::vector<float> c = galcodes::primaryCode(galcodes::Code::E1C, 1);
  const double period = periodOf(build(), 4092000.0f);
  // Four samples per chip; the subcarrier is positive over the first half of each chip.
  for (std::size_t chip = 0; chip < 4092; ++chip) {
    ASSERT_EQ(csv.f(4 * chip, "code.0[0]"), b[chip]) << chip;
    ASSERT_EQ(csv.f(4 * chip, "code.1[0]"), c[chip]) << chip;
    ASSERT_EQ(csv.f(4 * chip + 2, "code.0[0]"), -b[chip]) << chip;
  }
  EXPECT_EQ(csv.f(0, "code.0[1]"), -b[0]);  // half a chip later: the other subcarrier half
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(csv.d(k, "code.3[0]"), 256.0 * static_cast<double>(k));
  for (std::size_t k = 0; k < csv.rows.size(); ++k) {
    ASSERT_EQ(csv.rows[k][0], std::to_string(k));
    ASSERT_EQ(csv.d(k, "t"), static_cast<double>(k) * period) << k;
    ASSERT_EQ(csv.f(k, "code.2[0]"), (k + 1) % 16368 == 0 ? 1.0f : 0.0f) << k;
  }
}

TEST_P(Builds, ChipgenBpskReplicatesTheE5aCodesAtThePeriodOfItsBuild) {
  dir.write("m.json", "{" + buildKey(build()) + R"("steps": 40920,
    "blocks": [{"name": "code", "sfunction": "chipgen_bpsk",
      "params": [10, 40920000, {"code": "e5ai", "prn": 1}, {"code": "e5aq", "prn": 1}, [0, 0.5, -0.25], 1],
      "inputs": [0]}]})");
  const Result r = sfsim({"run", "m.json"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const Csv csv = Csv::parse(r.out);
  ASSERT_EQ(csv.rows.size(), 40920u);
  const std::vector<float> i = galcodes::primaryCode(galcodes::Code::E5aI, 1);
  const std::vector<float> q = galcodes::primaryCode(galcodes::Code::E5aQ, 1);
  EXPECT_EQ(csv.f(0, "code.0[1]"), i[0]);
  EXPECT_EQ(csv.f(0, "code.0[2]"), i[10229]);
  for (std::size_t chip = 0; chip < 10230; ++chip) {
    ASSERT_EQ(csv.f(4 * chip + 3, "code.0[0]"), i[chip]) << chip;
    ASSERT_EQ(csv.f(4 * chip, "code.1[0]"), q[chip]) << chip;
  }
  EXPECT_EQ(csv.d(1, "t"), build() == 32 ? 2.4437927663734114e-08 : 2.4437927237386248e-08);
  for (std::size_t k = 0; k < csv.rows.size(); ++k) ASSERT_EQ(csv.f(k, "code.2[0]"), k == 40919 ? 1.0f : 0.0f) << k;
}

TEST_P(Builds, PhaseRotorTurnsAQuarterCyclePerSample) {
  dir.write("m.json", "{" + buildKey(build()) + R"("steps": 8,
    "blocks": [{"name": "rot", "sfunction": "phase_rotor", "params": [32, 16368000], "inputs": [4092000]}]})");
  const Result r = sfsim({"run", "m.json"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const Csv csv = Csv::parse(r.out);
  const float cosine[4] = {3, 0, -3, 0}, negSine[4] = {0, -3, 0, 3};
  ASSERT_EQ(csv.rows.size(), 8u);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(csv.f(k, "rot.0[0]"), cosine[k % 4]) << k;
    EXPECT_EQ(csv.f(k, "rot.1[0]"), negSine[k % 4]) << k;
  }
  EXPECT_EQ(csv.d(1, "t"), build() == 32 ? 6.109481915933529e-08 : 6.109481631710878e-08);
}

TEST_P(Builds, AccumClearSumsUntilTheStrobeAndKeepsTheSignOfAClearedNegativeSum) {
  dir.write("m.json", "{" + buildKey(build()) + R"("steps": 6, "period": 0.001,
    "blocks": [{"name": "acc", "sfunction": "accum_clear",
      "inputs": [{"sequence": [1, 1, 1, 1, -1, -0.0]}, 2, {"sequence": [0, 0, 0, 1, 1, 0]}]}]})");
  const Result r = sfsim({"run", "m.json"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const Csv csv = Csv::parse(r.out);
  std::vector<std::string> sums;
  for (std::size_t k = 0; k < csv.rows.size(); ++k) {
    sums.push_back(csv.rows[k].at(2));
    EXPECT_EQ(csv.d(k, "t"), static_cast<double>(k) * 0.001);  // the model's own period
  }
  // -2 dumped leaves -0, and -0 × 2 added to it stays -0.
  EXPECT_EQ(sums, (std::vector<std::string>{"2", "4", "6", "8", "-2", "-0"}));
}

// The shipped examples, run as the README shows them: each sum is the running sum of its
// replica times the sample since the last epoch flag, the sample being a logged signal or
// a sequence of the model.
TEST_P(Builds, ExampleCorrelatorsIntegrateTheirReplicasOverAnEpoch) {
  const char* example = build() == 64 ? "e5a_correlator.json" : "e1_channel_32.json";
  const fs::path model = fs::path(GALILEO_SOURCE_DIR) / "examples" / example;
  const Result r = sfsim({"run", model.string(), "--out", "out.csv"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const Csv csv = Csv::parse(slurp(dir.path / "out.csv"));
  ASSERT_GT(csv.rows.size(), 100u);

  const auto spec = nlohmann::json::parse(slurp(model));
  EXPECT_EQ(spec["build"], build());
  nlohmann::json sample;
  for (const auto& b : spec["blocks"])
    if (b["name"] == "acc") sample = b["inputs"][0];
  auto sampleAt = [&](std::size_t k) -> double {
    if (sample.contains("sequence")) {
      const auto& seq = sample["sequence"];
      EXPECT_EQ(sample["at_end"], "repeat");
      return seq[k % seq.size()].get<double>();
    }
    return csv.f(k, sample["block"].get<std::string>() + "." + std::to_string(sample["port"].get<int>()) + "[0]");
  };

  std::vector<double> sum(3, 0.0);
  int dumps = 0;
  for (std::size_t k = 0; k < csv.rows.size(); ++k) {
    for (int j = 0; j < 3; ++j) {
      const std::string tap = "[" + std::to_string(j) + "]";
      sum[j] += sampleAt(k) * csv.f(k, "code.0" + tap);
      ASSERT_EQ(csv.f(k, "acc.0" + tap), static_cast<float>(sum[j])) << k << tap;
    }
    if (csv.f(k, "code.2[0]") > 0) {
      sum.assign(3, 0.0);
      ++dumps;
    }
  }
  EXPECT_EQ(dumps, 1);
}

// The shipped example of `name`, copied into the test folder for this test's build.
fs::path exampleFor(const TempDir& dir, const std::string& name, int build) {
  const fs::path examples = fs::path(GALILEO_SOURCE_DIR) / "examples";
  std::string text = slurp(examples / name);
  const std::string key = "\"build\": 64";
  EXPECT_NE(text.find(key), std::string::npos) << name;
  text.replace(text.find(key), key.size(), "\"build\": " + std::to_string(build));
  for (const auto& entry : fs::directory_iterator(examples))
    if (entry.path().extension() == ".f32") fs::copy_file(entry.path(), dir.path / entry.path().filename(), fs::copy_options::overwrite_existing);
  return dir.write(name, text);
}

// Frames (the default) and single sample hits give the same file, byte for byte: on the
// examples (the built-ins' frames among them), on a feedback loop through an input without
// direct feedthrough, and up to the failing step of a run that fails.
TEST_P(Builds, FramesAndSampleHitsWriteTheSameRows) {
  const std::string example = build() == 64 ? "e5a_correlator.json" : "e1_channel_32.json";
  const std::string model = (fs::path(GALILEO_SOURCE_DIR) / "examples" / example).string();
  dir.write("loop.json", "{" + buildKey(build()) + R"("steps": 9000, "blocks": [
    {"name": "a", "sfunction": "graph_probe", "params": [0.5, [1], [1], [0], -1, 1], "inputs": [{"block": "b", "port": 0}]},
    {"name": "b", "sfunction": "graph_probe", "params": [-1, [1], [1], [1], -1, 1], "inputs": [{"block": "a", "port": 0}]}]})");
  dir.write("fails.json", "{" + buildKey(build()) + R"("steps": 9000, "blocks": [
    {"name": "p", "sfunction": "graph_probe", "params": [0.5, [1], [2], [1], 5000, 1], "inputs": [{"sequence": [1, 2, 3], "at_end": "repeat"}]},
    {"name": "q", "sfunction": "graph_probe", "params": [-1, [2], [1], [1], -1, 1], "inputs": [{"block": "p", "port": 0}]}]})");
  exampleFor(dir, "e1_correlator.json", build());
  exampleFor(dir, "lowpass_loop.json", build());
  const std::vector<std::vector<std::string>> runs = {
      {"run", model}, {"run", "loop.json", "--plugins", SFSIM_PROBE_DIR}, {"run", "fails.json", "--plugins", SFSIM_PROBE_DIR},
      {"run", "e1_correlator.json"}, {"run", "lowpass_loop.json", "--steps", "5000"}};
  for (const auto& args : runs) {
    const Result frames = sfsim(args, dir.path);
    std::vector<std::string> hitsArgs = args;
    hitsArgs.push_back("--sample-hits");
    const Result hits = sfsim(hitsArgs, dir.path);
    EXPECT_EQ(frames.status, hits.status) << args[1];
    EXPECT_EQ(frames.err, hits.err) << args[1];
    EXPECT_GT(std::count(hits.out.begin(), hits.out.end(), '\n'), 4000) << args[1];
    EXPECT_TRUE(frames.out == hits.out) << args[1] << ": the two outputs differ";
  }
}

// The low-pass filter closes its loop through a delay: y = prev + 0.25 (1 - prev), which
// is exact in single precision in either build (each block rounds one operation of two
// single values).
TEST_P(Builds, ExampleLoopThroughADelayFiltersItsInput) {
  exampleFor(dir, "lowpass_loop.json", build());
  const Result r = sfsim({"run", "lowpass_loop.json"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const Csv csv = Csv::parse(r.out);
  ASSERT_EQ(csv.rows.size(), 40u);
  float prev = 0.0f;
  for (std::size_t k = 0; k < csv.rows.size(); ++k) {
    const float err = 1.0f - prev;
    const float step = 0.25f * err;
    prev = prev + step;
    ASSERT_EQ(csv.f(k, "y.0[0]"), prev) << k;
  }
  EXPECT_GT(prev, 0.999f);
}

// Recorded samples wiped off in the model: the prompt tap, on the signal's code phase,
// holds far more power than the early and late taps a quarter chip either side, and the
// sums come out at the epoch flag of the last sample.
TEST_P(Builds, ExampleCorrelatorWipesOffTheCarrierAndFindsThePromptPeak) {
  exampleFor(dir, "e1_correlator.json", build());
  const Result r = sfsim({"run", "e1_correlator.json"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const Csv csv = Csv::parse(r.out);
  ASSERT_EQ(csv.rows.size(), 16368u);
  const std::size_t last = csv.rows.size() - 1;
  EXPECT_EQ(csv.f(last, "code.2[0]"), 1.0f);
  double power[3];
  for (int j = 0; j < 3; ++j) {
    const std::string tap = "[" + std::to_string(j) + "]";
    const double i = csv.f(last, "accI.0" + tap), q = csv.f(last, "accQ.0" + tap);
    power[j] = i * i + q * q;
  }
  EXPECT_GT(power[1], 4.0 * power[0]);
  EXPECT_GT(power[1], 4.0 * power[2]);
}

// A sequence or file past its end holds its last value or starts over, as its "at_end"
// says; a constant vector is an input of its width.
TEST_P(Builds, SourcesPastTheirEndAndConstantVectors) {
  dir.writeFloats("two.f32", {0x3f800000u, 0x40000000u});  // 1, 2
  dir.write("m.json", "{" + buildKey(build()) + R"("steps": 4, "period": 0.5, "blocks": [
      {"name": "held", "sfunction": "accum_clear",
       "inputs": [{"sequence": [1, 2], "at_end": "hold"}, [1, 10, 100], 0]},
      {"name": "again", "sfunction": "accum_clear",
       "inputs": [{"file": "two.f32", "at_end": "repeat"}, [1, 10, 100], 0]}]})");
  const Result r = sfsim({"run", "m.json"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const Csv csv = Csv::parse(r.out);
  ASSERT_EQ(csv.rows.size(), 4u);
  const float held[] = {1, 3, 5, 7}, again[] = {1, 3, 4, 6};
  for (std::size_t k = 0; k < 4; ++k) {
    for (int j = 0; j < 3; ++j) {
      const float scale = j == 0 ? 1.0f : j == 1 ? 10.0f : 100.0f;
      const std::string e = "[" + std::to_string(j) + "]";
      EXPECT_EQ(csv.f(k, "held.0" + e), held[k] * scale) << k << e;
      EXPECT_EQ(csv.f(k, "again.0" + e), again[k] * scale) << k << e;
    }
  }
}

// A long enough code of the other signal is a legal parameter, so the run goes on, but the
// slip is pointed out with both names.
TEST_P(Builds, CodeOfTheOtherSignalIsPointedOut) {
  dir.write("m.json", "{" + buildKey(build()) + R"("steps": 2, "blocks": [
      {"name": "code", "sfunction": "chipgen_boc",
       "params": [10, 4092000, {"code": "e5ai", "prn": 1}, {"code": "e1c", "prn": 1}, [0], 1], "inputs": [0]}]})");
  const Result r = sfsim({"run", "m.json"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "sfsim: warning: m.json: block 'code' parameter 3: e5ai is a code of E5a-I/E5a-Q, but chipgen_boc "
                   "replicates E1-B/E1-C codes\n");
}

// Without parameters, info describes the block by position and name; with them, it shows
// the sizes they settle to, built-ins alike.
TEST_P(Builds, InfoDescribesABlockWithoutItsParameters) {
  const std::string bits = std::to_string(build());
  Result r = sfsim({"info", "chipgen_boc", "--build", bits}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n  5 tapOffsets: K tap offsets in chips"));
  EXPECT_THAT(r.out, HasSubstr("\n  output 3, codePhase: width 1, double; "));
  EXPECT_THAT(r.out, HasSubstr("\nsample time: fixed: period 1/sampleRate s, offset 0\n"));
  EXPECT_THAT(r.out, HasSubstr("\noptions: exception-free code, works with code reuse, calls mdlTerminate on exit"));

  r = sfsim({"info", "sum", "--build", bits, "--json", "--params", R"(["+-+"])", "--input-widths", "3,1,3"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["kind"], "built-in");
  EXPECT_EQ(j["build"], build());
  ASSERT_EQ(j["inputs"].size(), 3u);
  EXPECT_EQ(j["inputs"][2]["name"], "u2");
  EXPECT_EQ(j["outputs"][0]["width"], 3);
  EXPECT_EQ(j["sample_times"][0]["period"].get<double>(), -1.0);
  EXPECT_THAT(j["arithmetic"].get<std::string>(), HasSubstr("32-bit build: intermediates kept in double"));

  r = sfsim({"info", "selector", "--build", bits, "--params", "[[5]]", "--input-widths", "3"}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sfsim: selector: index 5 is beyond the input's 3 elements\n");
}

INSTANTIATE_TEST_SUITE_P(Sfsim, Builds, ::testing::Values(32, 64),
                         [](const auto& info) { return "build" + std::to_string(info.param); });

// ---- output ------------------------------------------------------------------------------

// Every value of a CSV must be the bits the MAT-file of the same run holds, specials too.
TEST(SfsimOutput, CsvReadsBackBitForBit) {
  TempDir dir;
  const std::vector<uint32_t> specials = {0x80000000u, 0x7f800000u, 0xff800000u, 0x7fc00000u,
                                          0xffc00000u, 0x7fc00001u, 0x00000001u, 0x3eaaaaabu};
  dir.writeFloats("specials.bin", specials);
  dir.write("m.json", R"({"steps": 12,
    "blocks": [
      {"name": "code", "sfunction": "chipgen_bpsk",
       "params": [24, 40000000, {"code": "e5ai", "prn": 7}, {"code": "e5aq", "prn": 7}, [0, 0.3], 1],
       "inputs": [{"sequence": [0.1, -0.37, 0.013], "at_end": "repeat"}]},
      {"name": "rot", "sfunction": "phase_rotor", "params": [32, 40000000],
       "inputs": [{"sequence": [1234.5, -9876.25], "at_end": "hold"}]},
      {"name": "acc", "sfunction": "accum_clear",
       "inputs": [{"block": "rot", "port": 0}, {"block": "code", "port": 0}, {"block": "code", "port": 2}]}]})");
  ASSERT_EQ(sfsim({"run", "m.json", "--out", "a.csv"}, dir.path).status, 0);
  ASSERT_EQ(sfsim({"run", "m.json", "--out", "a.mat"}, dir.path).status, 0);
  dir.write("p.json", R"({"steps": 8,
    "blocks": [{"name": "p", "sfunction": "graph_probe", "params": [0.5, [1], [1], [1], -1, 1],
                "inputs": [{"file": "specials.bin"}]}]})");
  const Result probe = sfsim({"run", "p.json", "--out", "p.csv", "--plugins", SFSIM_PROBE_DIR}, dir.path);
  ASSERT_EQ(probe.status, 0) << probe.err;
  ASSERT_EQ(sfsim({"run", "p.json", "--out", "p.mat", "--plugins", SFSIM_PROBE_DIR}, dir.path).status, 0);

  const Csv probeCsv = Csv::parse(slurp(dir.path / "p.csv"));
  std::vector<std::string> texts;
  for (const auto& row : probeCsv.rows) texts.push_back(row.at(2));
  // The probe adds the step number to its input, which leaves the specials as they are.
  EXPECT_EQ(texts, (std::vector<std::string>{"-0", "inf", "-inf", "nan", "-nan", "nan(0x400001)", "6", "7.3333335"}));

  for (const char* stem : {"a", "p"}) {
    const Csv csv = Csv::parse(slurp(dir.path / (std::string(stem) + ".csv")));
    const auto vars = readMat(dir.path / (std::string(stem) + ".mat"));
    ASSERT_TRUE(vars.count("t")) << stem;
    for (std::size_t c = 1; c < csv.columns.size(); ++c) {
      // "code.0[1]" is element 1 of variable code_0; "t" is t.
      std::string name = csv.columns[c];
      std::size_t element = 0;
      if (const auto br = name.find('['); br != std::string::npos) {
        element = std::stoul(name.substr(br + 1));
        name = name.substr(0, br);
      }
      std::replace(name.begin(), name.end(), '.', '_');
      ASSERT_TRUE(vars.count(name)) << name;
      const MatVar& v = vars.at(name);
      ASSERT_EQ(v.rows, csv.rows.size()) << name;
      for (std::size_t k = 0; k < csv.rows.size(); ++k) {
        const std::string& text = csv.rows[k][c];
        const unsigned char* raw = &v.data[(element * v.rows + k) * (v.isDouble ? 8 : 4)];
        if (v.isDouble) {
          double x, want;
          ASSERT_TRUE(sfsim::parseNumber(text.data(), text.data() + text.size(), x)) << text;
          std::memcpy(&want, raw, 8);
          ASSERT_EQ(std::bit_cast<uint64_t>(x), std::bit_cast<uint64_t>(want)) << name << " " << text;
        } else {
          float x, want;
          ASSERT_TRUE(sfsim::parseNumber(text.data(), text.data() + text.size(), x)) << text;
          std::memcpy(&want, raw, 4);
          ASSERT_EQ(std::bit_cast<uint32_t>(x), std::bit_cast<uint32_t>(want)) << name << " " << text;
        }
      }
    }
  }
  const auto vars = readMat(dir.path / "a.mat");
  EXPECT_TRUE(vars.at("code_3").isDouble);
  EXPECT_FALSE(vars.at("acc_0").isDouble);
  EXPECT_EQ(vars.at("acc_0").cols, 2u);
  // The step numbers and the model beside the signals.
  const MatVar& step = vars.at("step");
  ASSERT_EQ(step.rows, 12u);
  for (std::size_t k = 0; k < step.rows; ++k) {
    double x;
    std::memcpy(&x, &step.data[k * 8], 8);
    EXPECT_EQ(x, static_cast<double>(k));
  }
  EXPECT_EQ(vars.at("model_file").text, "m.json");
  EXPECT_EQ(vars.at("model_build").scalar(), 64.0);
  EXPECT_EQ(vars.at("model_period").scalar(), singlePeriod(40000000.0f));
}

TEST_P(Builds, FailedRunLeavesThePreviousFileAndNoTemporaryOne) {
  dir.write("good.json", "{" + buildKey(build()) + R"("steps": 5,
    "blocks": [{"name": "p", "sfunction": "graph_probe", "params": [0.5, [], [2], [], -1, 1]}]})");
  dir.write("bad.json", "{" + buildKey(build()) + R"("steps": 5,
    "blocks": [{"name": "p", "sfunction": "graph_probe", "params": [0.5, [], [2], [], 3, 1]}]})");
  for (const char* out : {"out.csv", "out.mat"}) {
    ASSERT_EQ(sfsim({"run", "good.json", "--out", out, "--plugins", SFSIM_PROBE_DIR}, dir.path).status, 0);
    const std::string before = slurp(dir.path / out);
    const Result r = sfsim({"run", "bad.json", "--out", out, "--plugins", SFSIM_PROBE_DIR}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "sfsim: bad.json: step 3: p: graph_probe: asked to fail at hit 3\n");
    EXPECT_EQ(slurp(dir.path / out), before) << out;
  }
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"bad.json", "good.json", "out.csv", "out.mat"}));
}

std::string probeModel(int build, int steps) {
  return "{" + buildKey(build) + "\"steps\": " + std::to_string(steps) +
         R"(, "blocks": [{"name": "p", "sfunction": "graph_probe", "params": [0.5, [], [2], [], -1, 1]}]})";
}

// The output fails while the 32-bit worker still runs: the worker is stopped and the run
// fails with the reason, like a 64-bit run.
TEST_P(Builds, AFullDiskIsAFailedRunWithItsReason) {
  dir.write("m.json", probeModel(build(), 200000));
  const Result r = sfsim({"run", "m.json", "--plugins", SFSIM_PROBE_DIR}, dir.path, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sfsim: standard output: cannot write: No space left on device\n");
}

// The model is read once, by the front end, so any name the user can give works in both
// builds: one that looks like an option, or a pipe.
TEST_P(Builds, ModelsNamedLikeAnOptionOrGivenThroughAPipeRun) {
  dir.write("-model.json", probeModel(build(), 5));
  dir.write("m.json", probeModel(build(), 5));
  const Result reference = sfsim({"run", "m.json", "--plugins", SFSIM_PROBE_DIR}, dir.path);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const Result dashed = sfsim({"run", "--plugins", SFSIM_PROBE_DIR, "--", "-model.json"}, dir.path);
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_EQ(dashed.out, reference.out);
  const Result piped = runIn({"/bin/bash", "-c",
                              std::string("exec '") + SFSIM_EXE + "' run --plugins '" + SFSIM_PROBE_DIR +
                                  "' <(cat m.json)"},
                             dir.path);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, reference.out);
}

// However long the run, memory stays flat: the file input is read in blocks and the
// MAT-file appended in blocks. Here 32 MB of input and 96 MB of output pass through sfsim,
// which never holds more than 40 MB. (The 32-bit worker reads its file input with the
// same code as the 64-bit run.)
TEST_P(Builds, ALongRunsMemoryDoesNotGrowWithItsFileInputOrItsMatFile) {
  constexpr std::uint32_t kSteps = 8'000'000;
  {
    std::ofstream in(dir.path / "in.f32", std::ios::binary);
    for (std::uint32_t k = 0; k < kSteps; ++k) {
      const float v = static_cast<float>(k % 1000);
      in.write(reinterpret_cast<const char*>(&v), sizeof v);  // the test machine is little-endian
    }
  }
  dir.write("m.json", "{" + buildKey(build()) + R"("steps": 8000000, "period": 0.5,
    "blocks": [{"name": "g", "builtin": "gain", "params": [2], "inputs": [{"file": "in.f32"}]}],
    "log": ["g.0"]})");
  const Result r = sfsim({"run", "m.json", "--out", "o.mat"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  // Under the address sanitizer its shadow memory and its quarantine of freed blocks
  // decide the resident size, not the program.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(r.maxRssKb, 40 * 1024) << "kB";
#endif

  const auto vars = readMat(dir.path / "o.mat");
  const MatVar& g = vars.at("g_0");
  const MatVar& t = vars.at("t");
  ASSERT_EQ(g.rows, kSteps);
  ASSERT_EQ(t.rows, kSteps);
  for (std::uint32_t k : {0u, 4095u, 4096u, 1234567u, kSteps - 1}) {
    float v;
    double time;
    std::memcpy(&v, &g.data[4 * std::size_t{k}], 4);
    std::memcpy(&time, &t.data[8 * std::size_t{k}], 8);
    EXPECT_EQ(v, 2.0f * static_cast<float>(k % 1000)) << k;
    EXPECT_EQ(time, 0.5 * k) << k;
  }
}

// An interrupted run removes its hidden temporary file on the way out.
TEST_P(Builds, SigtermDuringARunLeavesNoTemporaryFile) {
  dir.write("m.json", probeModel(build(), 2000000000));
  std::string exe = SFSIM_EXE, run = "run", model = "m.json", out = "--out", file = "o.csv", plugins = "--plugins",
              probe = SFSIM_PROBE_DIR;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(127);
    char* argv[] = {exe.data(), run.data(), model.data(), out.data(), file.data(), plugins.data(), probe.data(), nullptr};
    execv(argv[0], argv);
    _exit(127);
  }
  auto temporaries = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) n += e.path().filename().string().rfind(".o.csv.", 0) == 0;
    return n;
  };
  for (int i = 0; i < 1000 && temporaries() == 0; ++i) usleep(10000);
  ASSERT_EQ(temporaries(), 1u) << "the run never started writing";
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"m.json"}));
}

// ---- errors ------------------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  std::string model;  // "@" stands for the usual code block
  std::vector<std::string> args;
  int status;
  std::string message;  // the line on standard error after "sfsim: m.json: "
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const std::string kCode = R"({"name": "code", "sfunction": "chipgen_bpsk",
  "params": [10, 40920000, {"code": "e5ai", "prn": 1}, {"code": "e5aq", "prn": 1}, [0, 0.5, -0.25], 1],
  "inputs": [0]})";

std::string withCode(std::string model) {
  for (auto at = model.find('@'); at != std::string::npos; at = model.find('@')) model.replace(at, 1, kCode);
  return model;
}

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, AreOneLineNamingWhatIsAtFault) {
  const ErrorCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir.path / "model");
  dir.write("outside.bin", std::string(8, '\0'));
  dir.write("model/short.bin", std::string(6, '\0'));
  dir.write("model/two.f32", std::string(8, '\0'));
  fs::create_symlink(dir.path / "outside.bin", dir.path / "model" / "link.bin");
  dir.write("model/garbage/chipgen_bpsk.mexw64", "not a shared object");
  dir.write("model/m.json", withCode(c.model));
  std::vector<std::string> args = {"run", "m.json"};
  for (std::string a : c.args) {
    if (a == "PROBES") a = SFSIM_PROBE_DIR;
    args.push_back(a);
  }
  const Result r = sfsim(args, dir.path / "model");
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_THAT(r.err, StartsWith("sfsim: "));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_LT(r.err.size(), 400u) << "an error repeats only an excerpt of what it quotes";
  EXPECT_THAT(r.err, HasSubstr(c.message));
}

const std::string kSteps = "expected a whole number from 0 to 9223372036854775807, got ";

INSTANTIATE_TEST_SUITE_P(
    Sfsim, Errors,
    ::testing::Values(
        ErrorCase{"invalid_json", "{\n  \"steps\": 4,\n  \"blocks\": [ x ]\n}", {}, 2, "m.json:3:15: invalid JSON"},
        ErrorCase{"duplicate_key", R"({"steps": 4, "steps": 5, "blocks": [@]})", {}, 2, "the key \"steps\" appears twice"},
        ErrorCase{"unknown_top_key", R"({"stepz": 4, "blocks": [@]})", {}, 2, "m.json: unknown key \"stepz\""},
        ErrorCase{"unknown_block_key",
                  R"({"steps": 4, "blocks": [{"name": "c", "sfunction": "x", "inptus": []}]})", {}, 2,
                  "m.json: block 'c': unknown key \"inptus\""},
        ErrorCase{"unknown_block",
                  R"({"steps": 4, "blocks": [@, {"name": "rot", "sfunction": "phase_rotor", "params": [32, 40920000],
                     "inputs": [{"block": "cod", "port": 0}]}]})",
                  {}, 2, "m.json: block 'rot' input 0: no block named 'cod'"},
        ErrorCase{"unknown_port",
                  R"({"steps": 4, "blocks": [@, {"name": "rot", "sfunction": "phase_rotor", "params": [32, 40920000],
                     "inputs": [{"block": "code", "port": 9}]}]})",
                  {}, 2, "rot (phase_rotor) input 0: code (chipgen_bpsk) has no output 9 (it has 4)"},
        ErrorCase{"unknown_log_port", R"({"steps": 4, "blocks": [@], "log": ["code.4"]})", {}, 2,
                  "log 'code.4': code (chipgen_bpsk) has no output 4 (it has 4)"},
        ErrorCase{"input_count", R"({"steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor",
                     "params": [32, 40920000], "inputs": [0, 1]}]})",
                  {}, 2, "rot (phase_rotor) has 1 input, the model gives 2"},
        ErrorCase{"width_mismatch",
                  R"({"steps": 4, "blocks": [@, {"name": "rot", "sfunction": "phase_rotor", "params": [32, 40920000],
                     "inputs": [{"block": "code", "port": 0}]}]})",
                  {}, 2,
                  "width mismatch: rot (phase_rotor) input 0 has width 1, its source code (chipgen_bpsk) output 0 has "
                  "width 3"},
        ErrorCase{"cycle",
                  R"({"steps": 4, "blocks": [{"name": "a", "sfunction": "accum_clear",
                     "inputs": [1, {"block": "a", "port": 0}, 0]}]})",
                  {}, 2, "cycle through direct-feedthrough inputs: a (accum_clear) -> a (accum_clear)"},
        ErrorCase{"unknown_sfunction", R"({"steps": 4, "blocks": [{"name": "x", "sfunction": "nosuch"}]})", {}, 2,
                  "m.json: block 'x': unknown S-function 'nosuch': no nosuch.mexw64 in"},
        ErrorCase{"plugin_fails_to_load", R"({"steps": 4, "blocks": [@]})", {"--plugins", "garbage"}, 2,
                  "m.json: block 'code': plug-in chipgen_bpsk.mexw64 fails to load"},
        ErrorCase{"parameter_count",
                  R"({"steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor", "params": [32], "inputs": [0]}]})",
                  {}, 2, "m.json: rot: phase_rotor: expected 2 parameters, got 1"},
        ErrorCase{"parameter_count_32",
                  R"({"build": 32, "steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor", "params": [32],
                     "inputs": [0]}]})",
                  {}, 2, "m.json: rot: phase_rotor: expected 2 parameters, got 1"},
        ErrorCase{"block_refuses_a_double_parameter",
                  R"({"steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor",
                     "params": [{"double": 32}, 40920000], "inputs": [0]}]})",
                  {}, 2, "rot: phase_rotor: parameter 1 (accBits) must be a real single-precision array, got double"},
        ErrorCase{"error_status_in_the_run",
                  R"({"steps": 4, "blocks": [{"name": "p", "sfunction": "graph_probe", "params": [1, [], [1], [], 2, 1]}]})",
                  {"--plugins", "PROBES"}, 1, "m.json: step 2: p: graph_probe: asked to fail at hit 2"},
        ErrorCase{"error_status_in_the_run_32",
                  R"({"build": 32, "steps": 4, "blocks": [{"name": "p", "sfunction": "graph_probe",
                     "params": [1, [], [1], [], 2, 1]}]})",
                  {"--plugins", "PROBES"}, 1, "m.json: step 2: p: graph_probe: asked to fail at hit 2"},
        ErrorCase{"periods_disagree",
                  R"({"steps": 4, "blocks": [@, {"name": "rot", "sfunction": "phase_rotor", "params": [32, 16368000],
                     "inputs": [0]}]})",
                  {}, 2,
                  "sample periods disagree: code (chipgen_bpsk) 2.4437927237386248e-08 s, rot (phase_rotor) "
                  "6.109481631710878e-08 s"},
        ErrorCase{"file_outside_the_folder",
                  R"({"steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor",
                     "params": [{"file": "../outside.bin"}, 1], "inputs": [0]}]})",
                  {}, 2, "block 'rot' parameter 1: file '../outside.bin' resolves to"},
        ErrorCase{"symlink_out_of_the_folder",
                  R"({"steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor",
                     "params": [{"file": "link.bin"}, 1], "inputs": [0]}]})",
                  {}, 2, "outside the model's folder"},
        ErrorCase{"file_too_short",
                  R"({"steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor",
                     "params": [32, 1], "inputs": [{"file": "short.bin"}]}]})",
                  {}, 2, "block 'rot' input 0: file 'short.bin' is too short"},
        ErrorCase{"prn_out_of_range",
                  R"({"steps": 4, "blocks": [{"name": "c", "sfunction": "chipgen_bpsk", "params": [{"code": "e5ai", "prn": 51}]}]})",
                  {}, 2, "block 'c' parameter 1 \"prn\": expected a whole number from 1 to 50, got 51"},
        ErrorCase{"no_step_count", R"({"blocks": [@]})", {}, 2, "m.json: no step count"},
        ErrorCase{"sequence_shorter_than_the_run",
                  R"({"steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor", "params": [32, 1],
                     "inputs": [{"sequence": [1, 2]}]}]})",
                  {}, 2, "m.json: block 'rot' input 0: the sequence holds 2 values, the run 4 steps"},
        ErrorCase{"file_shorter_than_the_run",
                  R"({"steps": 3, "blocks": [{"name": "rot", "sfunction": "phase_rotor", "params": [32, 1],
                     "inputs": [{"file": "two.f32", "at_end": "error"}]}]})",
                  {}, 2, "m.json: block 'rot' input 0: the file holds 2 values, the run 3 steps"},
        ErrorCase{"file_shorter_than_the_run_32",
                  R"({"build": 32, "steps": 3, "blocks": [{"name": "rot", "sfunction": "phase_rotor", "params": [32, 1],
                     "inputs": [{"file": "two.f32"}]}]})",
                  {}, 2, "m.json: block 'rot' input 0: the file holds 2 values, the run 3 steps"},
        ErrorCase{"unknown_at_end",
                  R"({"steps": 3, "blocks": [{"name": "rot", "sfunction": "phase_rotor", "params": [32, 1],
                     "inputs": [{"sequence": [1], "at_end": "loop"}]}]})",
                  {}, 2, "block 'rot' input 0: \"at_end\" takes \"error\", \"hold\" or \"repeat\", got \"loop\""},
        ErrorCase{"unknown_builtin", R"({"steps": 3, "blocks": [{"name": "g", "builtin": "gian", "params": [2]}]})", {}, 2,
                  "m.json: block 'g': unknown built-in 'gian' (known: constant, gain, sum, product, delay, selector)"},
        ErrorCase{"builtin_and_sfunction",
                  R"({"steps": 3, "blocks": [{"name": "g", "builtin": "gain", "sfunction": "gain", "params": [2]}]})", {},
                  2, "m.json: block 'g': a block has either \"sfunction\" or \"builtin\", not both"},
        ErrorCase{"builtin_refuses_its_parameter",
                  R"({"steps": 3, "period": 1, "blocks": [{"name": "s", "builtin": "sum", "params": ["+x"],
                     "inputs": [1, 2]}]})",
                  {}, 2, "m.json: s: sum: parameter 1 (signs) must be text of 1 to 16 signs '+' or '-'"},
        ErrorCase{"steps_round_to_2_to_the_63", R"({"steps": 9.223372036854775808e18, "blocks": [@]})", {}, 2,
                  "m.json: \"steps\": " + kSteps + "9.223372036854776e+18"},
        ErrorCase{"negative_steps_option", R"({"steps": 4, "blocks": [@]})", {"--steps", "-1"}, 2,
                  "sfsim: --steps: " + kSteps + "'-1'"},
        ErrorCase{"steps_option_beyond_64_bits", R"({"build": 32, "steps": 4, "blocks": [@]})",
                  {"--steps", "18446744073709551616"}, 2, "sfsim: --steps: " + kSteps + "'18446744073709551616'"},
        ErrorCase{"steps_option_with_controls", R"({"steps": 4, "blocks": [@]})", {"--steps", "4\n\x1b[2J"}, 2,
                  "sfsim: --steps: " + kSteps + "'4\\n\\x1b[2J'\n"},
        ErrorCase{"unexpected_argument_with_controls", R"({"steps": 4, "blocks": [@]})", {"x\ny"}, 2,
                  "sfsim: The following argument was not expected: x\\ny (see --help)\n"},
        ErrorCase{"steps_option_overflows", R"({"steps": 4, "blocks": [@]})", {"--steps", "1e309"}, 2,
                  "sfsim: --steps: " + kSteps + "'1e309'"},
        ErrorCase{"number_overflow", R"({"steps": 4, "period": 1e309, "blocks": [@]})", {}, 2,
                  "m.json:1:24: invalid JSON: number overflow parsing '1e309'"},
        ErrorCase{"nested_too_deep", "{\"steps\": 4,\n \"blocks\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
                  {}, 2, "m.json:2:75: invalid JSON: nested deeper than 64 levels"},
        ErrorCase{"long_string_cut", R"({"steps": ")" + std::string(100000, 'x') + R"(", "blocks": [@]})", {}, 2,
                  "m.json: \"steps\": " + kSteps + "\"xxxxxxxx"},
        ErrorCase{"long_unterminated_string_cut", "{\"steps\": \"" + std::string(100000, 'x') + "\n", {}, 2,
                  "m.json:1:100012: invalid JSON: syntax error while parsing value - invalid string"},
        ErrorCase{"sfunction_name_with_a_newline",
                  R"({"steps": 4, "blocks": [{"name": "c", "sfunction": "chipgen_bpsk\n)" + std::string(5000, 'x') + R"("}]})",
                  {}, 2, "m.json: block 'c': 'chipgen_bpsk\\nxxxx"},
        ErrorCase{"long_file_name_cut",
                  R"({"steps": 4, "blocks": [{"name": "rot", "sfunction": "phase_rotor",
                     "params": [{"file": ")" + [] { std::string p; for (int i = 0; i < 1000; ++i) p += "ab/"; return p; }() +
                      R"(x.bin"}, 1], "inputs": [0]}]})",
                  {}, 2, "block 'rot' parameter 1: file 'ab/ab/"},
        ErrorCase{"long_key_cut", R"({"steps": 4, ")" + std::string(100000, 'k') + R"(": 1, "blocks": [@]})", {}, 2,
                  "m.json: unknown key \"kkkkkk"},
        ErrorCase{"output_format", R"({"steps": 4, "blocks": [@]})", {"--out", "x.txt"}, 2,
                  "--out x.txt: the file name must end in .csv or .mat"},
        ErrorCase{"output_format_of_a_name_with_controls", R"({"steps": 4, "blocks": [@]})",
                  {"--out", "x\n\x1b[31m.txt"}, 2, "sfsim: --out \"x\\n\\x1b[31m.txt\": the file name must end"},
        ErrorCase{"output_folder_missing_in_a_name_with_controls", R"({"steps": 4, "blocks": [@]})",
                  {"--out", "no\twhere/x.csv"}, 1,
                  "sfsim: \"no\\twhere/x.csv\": cannot create a file in \"no\\twhere\": No such file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SfsimErrors, UnreadableModelAndBadCommandLine) {
  TempDir dir;
  Result r = sfsim({"run", "missing.json"}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sfsim: missing.json: cannot open the model file\n");
  r = sfsim({"run", "m\n\x1b]0;x\x07.json"}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sfsim: \"m\\n\\x1b]0;x\\x07.json\": cannot open the model file\n");
  r = sfsim({"run"}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, StartsWith("sfsim: "));
  r = sfsim({"run", "m.json", "--steps", "many"}, dir.path);
  EXPECT_EQ(r.status, 2);
  r = sfsim({"info", "accum_clear", "--input-widths", "1,\x1b[2J"}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sfsim: --input-widths: '\\x1b[2J' is not a width (a whole number, or -1 to leave the port)\n");
  r = sfsim({"info", "a\nb"}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sfsim: \"a\\nb\": 'a\\nb' is not an S-function name\n");
}

// A folder name the user gave, in a message the tool writes or inside the host's own words
// about a plug-in file: the line stays one line and sends the terminal nothing, a name the
// tool writes itself is set apart in quotes where it must be, and info names the block once.
TEST(SfsimErrors, FolderNamesInMessagesAreShownEscaped) {
  struct Name {
    const char* what;
    std::string name;
    std::string missing;  // NAME/none, as the tool writes a name
    std::string escaped;  // NAME, within the host's words
  };
  const Name names[] = {
      {"plain", "plug", "plug/none", "plug"},
      {"newline", "pl\nug", "\"pl\\nug/none\"", "pl\\nug"},
      {"terminal escape", "pl\x1b[2Jug", "\"pl\\x1b[2Jug/none\"", "pl\\x1b[2Jug"},
      {"quote", "pl\"ug", "pl\"ug/none", "pl\"ug"},
      {"backslash", "pl\\ug", "pl\\ug/none", "pl\\ug"},
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.what);
    TempDir dir;
    const fs::path good = dir.path / n.name;
    fs::create_directories(good);
    fs::copy_file(fs::path(GALILEO_PLUGIN_DIR) / "accum_clear.mexw64", good / "accum_clear.mexw64");
    dir.write(n.name + "-broken/accum_clear.mexw64", "not a plug-in");
    dir.write("m.json", R"({"steps": 2, "blocks": [{"name": "acc", "sfunction": "accum_clear", "params": [],
                            "inputs": [1, 1, 0]}]})");
    const struct {
      std::vector<std::string> args;
      std::string err;
    } cases[] = {
        {{"info", n.name + "/accum_clear.mexw64", "--params", "[1]"}, "sfsim: accum_clear: expected 0 parameters, got 1\n"},
        {{"info", n.name + "-broken/accum_clear.mexw64"},
         "sfsim: accum_clear: plug-in accum_clear.mexw64 fails to load: " + n.escaped +
             "-broken/accum_clear.mexw64 is not a loadable plug-in: not an ELF file\n"},
        {{"run", "m.json", "--plugins", n.name + "-broken"},
         "sfsim: m.json: block 'acc': plug-in accum_clear.mexw64 fails to load: " + n.escaped +
             "-broken/accum_clear.mexw64 is not a loadable plug-in: not an ELF file\n"},
        {{"run", "m.json", "--plugins", n.name + "/none"},
         "sfsim: m.json: block 'acc': unknown S-function 'accum_clear': no accum_clear.mexw64 in " + n.missing + "\n"},
    };
    for (const auto& c : cases) {
      const Result r = sfsim(c.args, dir.path);
      EXPECT_EQ(r.status, 2) << c.args[1];
      EXPECT_EQ(r.err, c.err) << c.args[1];
    }
  }
}

// ---- info, list, help --------------------------------------------------------------------

TEST_P(Builds, InfoReportsTheDeclarationsAsJson) {
  const Result r = sfsim({"info", "chipgen_bpsk", "--build", std::to_string(build()), "--json", "--params",
                          R"([10, 40920000, {"code": "e5ai", "prn": 1}, {"code": "e5aq", "prn": 1}, [0, 0.5, -0.25], 1])"},
                         dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["sfunction"], "chipgen_bpsk");
  EXPECT_EQ(j["build"], build());
  EXPECT_EQ(j["params_expected"], 6);
  EXPECT_EQ(j["inputs"], nlohmann::json::parse(R"([{"name": "correction", "width": 1, "type": "single",
      "complex": false, "feedthrough": true, "contiguous": true, "frame": "inherited", "width_rule": "1",
      "meaning": "code-phase correction in chips, applied at this sample"}])"));
  EXPECT_EQ(j["outputs"][0]["name"], "replica1");
  EXPECT_EQ(j["params"][4]["name"], "tapOffsets");
  ASSERT_EQ(j["outputs"].size(), 4u);
  EXPECT_EQ(j["outputs"][0]["width"], 3);
  EXPECT_EQ(j["outputs"][3]["type"], "double");
  EXPECT_EQ(j["sample_times"][0]["period"].get<double>(), build() == 32 ? 2.4437927663734114e-08 : 2.4437927237386248e-08);
  EXPECT_EQ(j["sample_times"][0]["offset"].get<double>(), 0.0);
  EXPECT_EQ(j["rwork"], 3);
  EXPECT_EQ(j["options"], "0x20080002");
  EXPECT_EQ(j["option_names"], nlohmann::json::parse(
      R"(["exception-free code", "works with code reuse", "calls mdlTerminate on exit"])"));
  for (const char* key : {"cont_states", "disc_states", "iwork", "pwork", "modes", "nonsampled_zcs"}) EXPECT_EQ(j[key], 0) << key;
}

TEST_P(Builds, InfoSettlesADynamicBlockAsFarAsItIsTold) {
  const std::string bits = std::to_string(build());
  Result r = sfsim({"info", "accum_clear", "--build", bits, "--json"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["inputs"][1]["width"], -1);
  EXPECT_EQ(j["rwork"], -1);
  EXPECT_EQ(j["sample_times"][0]["period"].get<double>(), -1.0);
  r = sfsim({"info", "accum_clear", "--build", bits, "--json", "--input-widths", "1,5,1"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["outputs"][0]["width"], 5);
  EXPECT_EQ(j["rwork"], 5);
  r = sfsim({"info", "accum_clear", "--build", bits}, dir.path);
  EXPECT_THAT(r.out, HasSubstr("  input 1, replica: width -1 (dynamically sized) [N (from the connected signal)], "
                               "single, real, direct feedthrough, contiguous, frame inherited; replica vector r\n"));
  EXPECT_THAT(r.out, HasSubstr("  sample time 0: period -1 (inherited), offset 0\n"));
  EXPECT_THAT(r.out, HasSubstr("options: exception-free code, works with code reuse, calls mdlTerminate on exit "
                               "(0x20080002)\n"));
  r = sfsim({"info", "accum_clear", "--build", bits, "--params", "[1]"}, dir.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sfsim: accum_clear: expected 0 parameters, got 1\n");
}

TEST(SfsimCommands, ListShowsEveryPluginWithItsBuilds) {
  TempDir dir;
  const Result r = sfsim({"list"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"chipgen_boc", "chipgen_bpsk", "phase_rotor", "accum_clear"}) {
    EXPECT_THAT(r.out, ::testing::ContainsRegex(std::string("(^|\n)") + name + " +32 64\n")) << name;
  }
  const Result probes = sfsim({"list", "--plugins", SFSIM_PROBE_DIR}, dir.path);
  EXPECT_EQ(probes.out, "graph_probe  32 64\nbuilt-in: constant gain sum product delay selector\n");
}

TEST(SfsimCommands, HelpAndVersion) {
  TempDir dir;
  Result r = sfsim({"--version"}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, MatchesRegex("sfsim [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  for (const auto& [cmd, option] : std::map<std::string, std::string>{{"run", "--steps"}, {"info", "--json"}, {"list", "--plugins"}}) {
    r = sfsim({cmd, "--help"}, dir.path);
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_THAT(r.out, HasSubstr(option)) << cmd;
  }
}

}  // namespace
