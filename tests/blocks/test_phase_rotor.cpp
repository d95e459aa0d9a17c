// The phase_rotor plug-in of this program's word size, driven through the simulation host.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "block_internals.hpp"
#include "block_ports.hpp"
#include "simhost.hpp"
#include "word_precision.hpp"

namespace {

namespace rotor = galileo::ports::phase_rotor;
using simhost::Array;
using simhost::Block;

constexpr float kFs = 16368000.0f;
constexpr double k2p30 = 1073741824.0;
constexpr double k2p31 = 2147483648.0;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
constexpr bool kDouble = galileo::kBuildPrecision == galileo::WordPrecision::Double;

template <class V>
V perBuild(V ifDouble, V ifSingle) {
  return kDouble ? ifDouble : ifSingle;
}

struct Pair {
  float cosine, negSine;
  // Bit patterns, so that −0.0 for +0.0 is a failure.
  friend bool operator==(Pair a, Pair b) {
    return std::bit_cast<std::uint32_t>(a.cosine) == std::bit_cast<std::uint32_t>(b.cosine) &&
           std::bit_cast<std::uint32_t>(a.negSine) == std::bit_cast<std::uint32_t>(b.negSine);
  }
  friend void PrintTo(Pair p, std::ostream* os) {
    *os << "(" << (std::signbit(p.cosine) ? "-" : "") << std::fabs(p.cosine) << ", "
        << (std::signbit(p.negSine) ? "-" : "") << std::fabs(p.negSine) << ")";
  }
};

std::shared_ptr<simhost::Plugin> plugin() {
  static simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  return cache.get("phase_rotor");
}

std::vector<Array> params(float accBits, float sampleRate) {
  std::vector<Array> p(rotor::kNumParams);
  p[rotor::kAccBits] = simhost::makeSingle(accBits);
  p[rotor::kSampleRate] = simhost::makeSingle(sampleRate);
  return p;
}

// One instance taken through the host's start-up order, with its input in `input`.
struct Rotor {
  float input = 0.0f;
  Block block;

  Rotor(float accBits, float sampleRate, std::string name = "rotor")
      : block(plugin(), std::move(name), params(accBits, sampleRate)) {
    block.start({{rotor::kFrequency, &input}});
  }
  Pair hit(float f) {
    input = f;
    block.outputs();
    return {block.output<float>(rotor::kCosine)[0], block.output<float>(rotor::kNegSine)[0]};
  }
  double& phase() { return block.rwork()[0]; }
};

TEST(PhaseRotorBlock, SamplePeriodFollowsTheBuildPrecision) {
  struct Row {
    float fs;
    double ifDouble, ifSingle;
  };
  const Row rows[] = {
      {kFs, 6.109481915933529e-08, 6.109481631710878e-08},
      {3.0f, 0.3333333333333333, 0.3333333432674408},
      {1.0f, 1.0, 1.0},
  };
  for (const Row& row : rows) {
    Rotor r(32, row.fs);
    EXPECT_EQ(r.block.samplePeriod(0), perBuild(row.ifDouble, row.ifSingle)) << "fs " << row.fs;
    EXPECT_EQ(r.block.sampleOffset(0), 0.0);
  }
}

TEST(PhaseRotorBlock, FirstCallGivesTheCosinePeakWhateverTheInput) {
  for (const float f : {4092000.0f, -1000.0f, 0.0f, kNaN, -kInf, 1e30f}) {
    Rotor r(32, kFs);
    EXPECT_EQ(r.hit(f), (Pair{3, 0})) << "f " << f;
  }
}

// Constant inputs from a reset phase: the pair and the phase left after each call.
TEST(PhaseRotorBlock, RunsFromReset) {
  struct Hit {
    Pair pair;
    double phaseAfter;
  };
  struct Run {
    const char* what;
    float f;
    std::vector<Hit> hits;
  };
  const Run runs[] = {
      {"quarter rate, the fourth advance wraps to exactly 0",
       4092000.0f,
       {{{3, 0}, k2p30}, {{0, -3}, k2p31}, {{-3, 0}, 3 * k2p30}, {{0, 3}, 0.0},
        {{3, 0}, k2p30}, {{0, -3}, k2p31}, {{-3, 0}, 3 * k2p30}, {{0, 3}, 0.0}}},
      {"negative quarter rate runs backwards",
       -4092000.0f,
       {{{3, 0}, 3 * k2p30}, {{0, 3}, k2p31}, {{-3, 0}, k2p30}, {{0, -3}, 0.0}}},
      {"-1000 Hz steps back across zero",
       -1000.0f,
       {{{3, 0}, 4294704896.0}, {{2, 2}, 4294442496.0}}},
      {"24 significant bits of frequency word under Single",
       4092001.0f,
       {{{3, 0}, perBuild(1073742086.0, 1073742080.0)}, {{0, -3}, perBuild(2147484172.0, 2147484160.0)}}},
      {"0 Hz holds the phase", 0.0f, {{{3, 0}, 0.0}, {{3, 0}, 0.0}}},
  };
  for (const Run& run : runs) {
    Rotor r(32, kFs);
    for (std::size_t i = 0; i < run.hits.size(); ++i) {
      EXPECT_EQ(r.hit(run.f), run.hits[i].pair) << run.what << ", call " << i;
      EXPECT_EQ(r.phase(), run.hits[i].phaseAfter) << run.what << ", call " << i;
    }
  }
}

// Frequency words outside [−2^31, 2^32): each build keeps its own conversion's value.
TEST(PhaseRotorBlock, OutOfRangeFrequencyWordsPerBuild) {
  struct Row {
    float f;
    double ifDouble, ifSingle;
  };
  const Row rows[] = {
      {1.5f * kFs, 0.0, k2p31},     // w = 1.5·2^32
      {-kFs, k2p31, 0.0},           // w = −2^32
      {-0.75f * kFs, k2p31, k2p30},  // w = −0.75·2^32
      {kNaN, k2p31, 0.0},
      {kInf, 0.0, 0.0},
      {-kInf, k2p31, 0.0},
  };
  for (const Row& row : rows) {
    Rotor r(32, kFs);
    r.hit(row.f);
    EXPECT_EQ(r.phase(), perBuild(row.ifDouble, row.ifSingle)) << "f " << row.f;
  }
}

// Nothing is cached: a changed parameter array takes effect at the next output call, and
// the phase keeps its counts.
TEST(PhaseRotorBlock, ParametersAreReadAtEveryOutputCall) {
  Rotor r(32, kFs);
  const SimStruct& S = simhost::BlockInternals::simstruct(r.block);
  float* accBits = static_cast<float*>(mxGetData(S.sfcnParams[rotor::kAccBits]));
  float* sampleRate = static_cast<float*>(mxGetData(S.sfcnParams[rotor::kSampleRate]));
  EXPECT_EQ(r.hit(4092000.0f), (Pair{3, 0}));
  EXPECT_EQ(r.phase(), k2p30);
  *accBits = 31;  // 2^30 is now half a cycle
  EXPECT_EQ(r.hit(0.0f), (Pair{-3, 0}));
  *accBits = 32;
  *sampleRate = kFs / 2;  // the same frequency is now twice the increment
  EXPECT_EQ(r.hit(4092000.0f), (Pair{0, -3}));
  EXPECT_EQ(r.phase(), 3 * k2p30);
}

Array complexSingle() { return Array(mxCreateNumericMatrix(1, 1, mxSINGLE_CLASS, mxCOMPLEX)); }
Array emptySingle() { return simhost::makeSingle(std::span<const float>()); }

TEST(PhaseRotorBlock, RefusesParametersItCannotRead) {
  const std::string shape = " must be a real single-precision array, got ";
  const std::string accBitsRange = "phase_rotor: parameter 1 (accBits) must be a whole number from 0 to 52, got ";
  const std::string rateRange = "phase_rotor: parameter 2 (sampleRate) must be a positive finite number, got ";
  struct Row {
    Array accBits, sampleRate;
    std::string message;
  };
  Row rows[] = {
      {simhost::makeDouble(32.0), simhost::makeSingle(kFs),
       "phase_rotor: parameter 1 (accBits)" + shape + "double"},
      {simhost::makeSingle(32.0f), complexSingle(),
       "phase_rotor: parameter 2 (sampleRate)" + shape + "complex single"},
      {emptySingle(), simhost::makeSingle(kFs), "phase_rotor: parameter 1 (accBits) needs at least 1 real single-precision value, got 0"},
      {simhost::makeSingle(32.0f), Array(), "phase_rotor: parameter 2 (sampleRate) is missing"},
      {simhost::makeSingle(32.5f), simhost::makeSingle(kFs), accBitsRange + "32.5"},
      {simhost::makeSingle(53.0f), simhost::makeSingle(kFs), accBitsRange + "53"},
      {simhost::makeSingle(-1.0f), simhost::makeSingle(kFs), accBitsRange + "-1"},
      {simhost::makeSingle(kNaN), simhost::makeSingle(kFs), accBitsRange + "nan"},
      {simhost::makeSingle(32.0f), simhost::makeSingle(0.0f), rateRange + "0"},
      {simhost::makeSingle(32.0f), simhost::makeSingle(-kFs), rateRange + "-16368000"},
      {simhost::makeSingle(32.0f), simhost::makeSingle(kInf), rateRange + "inf"},
      {simhost::makeSingle(32.0f), simhost::makeSingle(kNaN), rateRange + "nan"},
  };
  for (Row& row : rows) {
    std::vector<Array> p(rotor::kNumParams);
    p[rotor::kAccBits] = std::move(row.accBits);
    p[rotor::kSampleRate] = std::move(row.sampleRate);
    Block b(plugin(), "rotor", std::move(p));
    try {
      b.initializeSizes();
      ADD_FAILURE() << "accepted; expected: " << row.message;
    } catch (const simhost::Error& e) {
      EXPECT_EQ(std::string(e.what()), "rotor: " + row.message);
    }
    EXPECT_EQ(b.numInputs(), 0) << row.message;
    EXPECT_EQ(simhost::BlockInternals::simstruct(b).numRWork, 0) << row.message;
  }
}

TEST(PhaseRotorBlock, AcceptsTheEdgesOfTheParameterRanges) {
  struct Row {
    std::vector<float> accBits, sampleRate;
  };
  const Row rows[] = {
      {{0.0f}, {kFs}},
      {{52.0f}, {kFs}},
      {{32.0f}, {std::numeric_limits<float>::denorm_min()}},
      {{32.0f}, {std::numeric_limits<float>::max()}},
      {{32.0f, 7.5f}, {kFs, -1.0f}},  // only the first element is read
  };
  for (const Row& row : rows) {
    std::vector<Array> p(rotor::kNumParams);
    p[rotor::kAccBits] = simhost::makeSingle(row.accBits);
    p[rotor::kSampleRate] = simhost::makeSingle(row.sampleRate);
    Block b(plugin(), "rotor", std::move(p));
    EXPECT_NO_THROW(b.initializeSizes()) << "accBits " << row.accBits[0] << ", sampleRate "
                                         << row.sampleRate[0];
    EXPECT_EQ(b.numOutputs(), rotor::kNumOutputs);
  }
}

}  // namespace
