// The two code generator plug-ins through the host, in the word size of this test
// program: chipgen_boc (E1) and chipgen_bpsk (E5a) share one adapter, so most cases run
// on both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "block_ports.hpp"
#include "simhost.hpp"
#include "test_support.hpp"


namespace {

namespace code = galileo::ports::chipgen;

constexpr bool kSingle = simhost::kBuildBits == 64;

struct Member {
  const char* sfunction;
  int length;
  float chipRate;
  bool boc;
};
void PrintTo(const Member& m, std::ostream* os) { *os << m.sfunction; }
const Member kE1{"chipgen_boc", 4092, 1023000.0f, true};
const Member kE5a{"chipgen_bpsk", 10230, 10230000.0f, false};

simhost::PluginCache& plugins() {
  static simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  return cache;
}

// Tables whose values name their chip: table 1 holds j + 1, table 2 holds -(j + 1).
struct Config {
  float accBits = 10;
  float sampleRate = 0;  // 0: four samples per chip
  std::vector<float> taps{0.0f, 0.5f, -0.25f};
  float periods = 1;
};

std::vector<simhost::Array> params(const Member& m, const Config& c) {
  std::vector<float> t1(m.length), t2(m.length);
  for (int j = 0; j < m.length; ++j) {
    t1[j] = static_cast<float>(j + 1);
    t2[j] = -static_cast<float>(j + 1);
  }
  std::vector<simhost::Array> p(code::kNumParams);
  p[code::kAccBits] = simhost::makeSingle(c.accBits);
  p[code::kSampleRate] = simhost::makeSingle(c.sampleRate != 0 ? c.sampleRate : 4 * m.chipRate);
  p[code::kCodeTable1] = simhost::makeSingle(t1);
  p[code::kCodeTable2] = simhost::makeSingle(t2);
  p[code::kTapOffsets] = simhost::makeSingle(c.taps);
  p[code::kPeriodsPerEpoch] = simhost::makeSingle(c.periods);
  return p;
}

// One started instance with its correction input held in `u`.
struct Generator {
  std::unique_ptr<simhost::Block> block;
  float u = 0.0f;

  Generator(const Member& m, const Config& c, const char* name = "code")
      : block(std::make_unique<simhost::Block>(plugins().get(m.sfunction), name, params(m, c))) {
    block->start({{code::kCorrection, &u}});
  }
  void hit() {
    block->outputs();
    block->update();
  }
  float tap1(int i) const { return block->output<float>(code::kReplica1)[i]; }
  float tap2(int i) const { return block->output<float>(code::kReplica2)[i]; }
  float flag() const { return *block->output<float>(code::kEpochFlag); }
  double phase() const { return *block->output<double>(code::kCodePhase); }
};

std::string errorOf(const std::function<void()>& f) { return testsupport::errorOf<simhost::Error>(f); }

class BothGenerators : public ::testing::TestWithParam<Member> {};
INSTANTIATE_TEST_SUITE_P(Blocks, BothGenerators, ::testing::Values(kE1, kE5a),
                         [](const auto& info) { return std::string(info.param.sfunction); });

TEST(SamplePeriod, IsTheReciprocalOfTheSampleRateInTheBuildPrecision) {
  struct Case {
    Member m;
    float fs;
    double period32;
    double period64;
  };
  const Case cases[] = {
      {kE1, 4092000.0f, 2.4437927663734114e-07, 2.4437926526843512e-07},
      {kE5a, 40920000.0f, 2.4437927663734114e-08, 2.4437927237386248e-08},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.sampleRate = c.fs;
    Generator g(c.m, cfg);
    EXPECT_EQ(g.block->samplePeriod(), kSingle ? c.period64 : c.period32) << c.m.sfunction;
    EXPECT_EQ(g.block->sampleOffset(), 0.0);
  }
}

TEST_P(BothGenerators, FirstOutputReadsChipZeroWithTheSubcarrierSign) {
  Generator g(GetParam(), Config{});
  g.hit();
  EXPECT_EQ(g.phase(), 0.0);
  const float last = static_cast<float>(GetParam().length);  // value of chip L - 1
  const float sign = GetParam().boc ? -1.0f : 1.0f;          // second half of a chip
  EXPECT_EQ(g.tap1(0), 1.0f);
  EXPECT_EQ(g.tap1(1), sign * 1.0f);
  EXPECT_EQ(g.tap1(2), sign * last);
  EXPECT_EQ(g.tap2(0), -1.0f);
  EXPECT_EQ(g.tap2(1), -sign * 1.0f);
  EXPECT_EQ(g.flag(), 0.0f);
}

TEST_P(BothGenerators, EpochFlagRisesOnTheLastSampleOfEveryCodePeriod) {
  Generator g(GetParam(), Config{});
  const int period = 4 * GetParam().length;  // four samples per chip
  const double phases[] = {0, 256, 512, 768};
  std::vector<int> flagged;
  for (int hit = 1; hit <= 3 * period; ++hit) {
    g.hit();
    if (hit <= 8) {
      EXPECT_EQ(g.phase(), phases[(hit - 1) % 4]) << hit;
    }
    if (g.flag() == 1.0f) flagged.push_back(hit);
  }
  EXPECT_EQ(flagged, (std::vector<int>{period, 2 * period, 3 * period}));
}

TEST_P(BothGenerators, HeldCorrectionOfAQuarterChipMovesOneChipInFourSamples) {
  Generator plain(GetParam(), Config{}, "plain");
  Generator moved(GetParam(), Config{}, "moved");
  moved.u = 0.25f;
  for (int hit = 0; hit < 4; ++hit) {
    plain.hit();
    moved.hit();
  }
  moved.u = 0.0f;
  plain.hit();
  moved.hit();
  // Same position inside the chip, one chip further: the prompt tap reads the next value.
  EXPECT_EQ(moved.phase(), plain.phase());
  EXPECT_EQ(moved.tap1(0), plain.tap1(0) + 1.0f);
}

TEST_P(BothGenerators, AnAccumulatorOfExactlyTheModulusCarriesLaterUnderSinglePrecision) {
  // accBits 25: inc = M / 4, so the fifth hit sees phaseAcc = M before the carry test.
  Config c;
  c.accBits = 25;
  Generator g(GetParam(), c);
  for (int hit = 0; hit < 5; ++hit) g.hit();
  EXPECT_EQ(g.phase(), kSingle ? 33554432.0 : 0.0);
  g.hit();
  // One sample on, both builds are a quarter into chip 1.
  EXPECT_EQ(g.phase(), 8388608.0);
  EXPECT_EQ(g.tap1(0), 2.0f);
}

TEST(E5aIncrement, FollowsTheBuildPrecision) {
  struct Case {
    float accBits;
    float fs;
    double inc32;
    double inc64;
  };
  for (const Case& c : {Case{24, 40000000.0f, 4290772, 4290773}, Case{32, 40920000.0f, 1073741824, 1073741824}}) {
    Config cfg;
    cfg.accBits = c.accBits;
    cfg.sampleRate = c.fs;
    Generator g(kE5a, cfg);
    g.hit();
    g.hit();  // the second hit shows the phase after one advance
    EXPECT_EQ(g.phase(), kSingle ? c.inc64 : c.inc32) << "accBits " << c.accBits;
  }
}

// ---- parameter checks ----

struct BadParam {
  const char* what;
  std::function<void(std::vector<simhost::Array>&)> spoil;
  const char* message;  // after "<sfunction>: "
};

void PrintTo(const BadParam& b, std::ostream* os) { *os << b.what; }

class ParameterChecks : public ::testing::TestWithParam<BadParam> {};

TEST_P(ParameterChecks, NameThePositionAndTheFault) {
  for (const Member& m : {kE1, kE5a}) {
    std::vector<simhost::Array> p = params(m, Config{});
    GetParam().spoil(p);
    simhost::Block b(plugins().get(m.sfunction), "code", std::move(p));
    std::string expected = GetParam().message;
    const std::string L = std::to_string(m.length);
    for (auto pos = expected.find("{L}"); pos != std::string::npos; pos = expected.find("{L}"))
      expected.replace(pos, 3, L);
    for (auto pos = expected.find("{R}"); pos != std::string::npos; pos = expected.find("{R}"))
      expected.replace(pos, 3, m.boc ? "1023000" : "10230000");
    EXPECT_EQ(errorOf([&] { b.initializeSizes(); }), std::string("code: ") + m.sfunction + ": " + expected);
    EXPECT_EQ(b.numInputs(), 0) << "no ports once refused";
  }
}

std::vector<float> ones(size_t n) { return std::vector<float>(n, 1.0f); }

INSTANTIATE_TEST_SUITE_P(
    Families, ParameterChecks,
    ::testing::Values(
        BadParam{"double", [](auto& p) { p[code::kSampleRate] = simhost::makeDouble(4.092e6); },
                 "parameter 2 (sampleRate) must be a real single-precision array, got double"},
        BadParam{"complex",
                 [](auto& p) { p[code::kAccBits] = simhost::Array(mxCreateNumericMatrix(1, 1, mxSINGLE_CLASS, mxCOMPLEX)); },
                 "parameter 1 (accBits) must be a real single-precision array, got complex single"},
        BadParam{"shortTable", [](auto& p) { p[code::kCodeTable1] = simhost::makeSingle(ones(1023)); },
                 "parameter 3 (codeTable1) needs at least {L} real single-precision values, got 1023"},
        BadParam{"emptyScalar", [](auto& p) { p[code::kPeriodsPerEpoch] = simhost::makeSingle(std::vector<float>{}); },
                 "parameter 6 (periodsPerEpoch) needs at least 1 real single-precision value, got 0"},
        BadParam{"slowSampleRate", [](auto& p) { p[code::kSampleRate] = simhost::makeSingle(1000.0f); },
                 "parameter 2 (sampleRate) must be a finite number of at least {R} Hz, got 1000"},
        BadParam{"nanSampleRate", [](auto& p) { p[code::kSampleRate] = simhost::makeSingle(NAN); },
                 "parameter 2 (sampleRate) must be a finite number of at least {R} Hz, got nan"},
        BadParam{"fractionalAccBits", [](auto& p) { p[code::kAccBits] = simhost::makeSingle(10.5f); },
                 "parameter 1 (accBits) must be a whole number from 0 whose phase increment at this "
                 "sampleRate stays below 2^32, got 10.5"},
        BadParam{"negativeAccBits", [](auto& p) { p[code::kAccBits] = simhost::makeSingle(-1.0f); },
                 "parameter 1 (accBits) must be a whole number from 0 whose phase increment at this "
                 "sampleRate stays below 2^32, got -1"},
        BadParam{"incrementTooWide", [](auto& p) { p[code::kAccBits] = simhost::makeSingle(34.0f); },
                 "parameter 1 (accBits) must be a whole number from 0 whose phase increment at this "
                 "sampleRate stays below 2^32, got 34"},
        BadParam{"infinitePeriods", [](auto& p) { p[code::kPeriodsPerEpoch] = simhost::makeSingle(INFINITY); },
                 "parameter 6 (periodsPerEpoch) must be a finite number, got inf"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
