// The channel closed around the plug-ins of this test's word size, on simulated signals:
// lock and accuracy against the simulator's truth.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "channel.hpp"
#include "report.hpp"
#include "signal/simulator.hpp"

namespace galtrack {
namespace {

struct Scenario {
  const char* name;
  Band band;
  double cn0DbHz;
  double dopplerHz;
  double seconds;
  // The loops start off the truth by this much, as after an acquisition.
  double startDopplerErrorHz;
  double startCodeErrorChips;
  bool complexSamples = true;
  double sampleRateHz = 0.0;  // 0: the signal's default complex rate
  double ifHz = 0.0;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

Summary track(const Scenario& s) {
  SignalSpec spec;
  spec.band = s.band;
  spec.prn = s.band == Band::E1 ? 11 : 19;
  spec.cn0DbHz = s.cn0DbHz;
  spec.dopplerHz = s.dopplerHz;
  spec.dopplerRateHzPerS = -0.5;
  spec.codeDelayChips = 777.7;
  spec.sampleRateHz = s.sampleRateHz > 0.0 ? s.sampleRateHz : galtrack::signalInfo(s.band).defaultComplexSampleRateHz;
  spec.ifHz = s.ifHz;
  spec.complexBaseband = s.complexSamples;
  spec.seed = 3;
  Simulator sim(spec);

  ChannelConfig c;
  c.signal = s.band;
  c.prn = spec.prn;
  c.sampleRateHz = spec.sampleRateHz;
  c.intermediateHz = spec.ifHz;
  c.complexSamples = s.complexSamples;
  const Truth t0 = sim.truth(0.0);
  c.initialDopplerHz = t0.dopplerHz + s.startDopplerErrorHz;
  c.initialCodePhaseChips = t0.codePhaseChips + s.startCodeErrorChips;
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  Channel channel(c, cache);

  const std::size_t per = s.complexSamples ? 2 : 1;
  std::vector<float> chunk((1 << 15) * per);
  std::vector<Record> records;
  auto left = static_cast<std::size_t>(s.seconds * spec.sampleRateHz);
  while (left > 0) {
    const std::size_t n = std::min(left, chunk.size() / per);
    sim.generate(std::span<float>(chunk.data(), n * per));
    channel.process(std::span<const float>(chunk.data(), n * per), records);
    left -= n;
  }
  std::vector<TruthAt> truth;
  for (const Record& r : records) {
    const Truth t = sim.truth(r.time);
    truth.push_back({t.codePhaseChips, t.dopplerHz});
  }
  return summarise(records, truth, channel.plan().codeLength, s.cn0DbHz);
}

class Tracking : public ::testing::TestWithParam<Scenario> {};

TEST_P(Tracking, LocksFastAndMeetsTheAccuracy) {
  const Summary s = track(GetParam());
  ASSERT_TRUE(s.lockSeconds) << formatSummary(s);
  EXPECT_LE(*s.lockSeconds, 0.5) << formatSummary(s);
  EXPECT_EQ(s.lockLosses, 0) << formatSummary(s);
  ASSERT_TRUE(s.haveTruth);
  EXPECT_LT(s.dopplerRmsHz, 1.0) << formatSummary(s);
  EXPECT_LT(s.codeRmsChips, 0.02) << formatSummary(s);
  EXPECT_LT(std::abs(s.cn0ErrorDb), 1.5) << formatSummary(s);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Tracking,
    // E1 at 4.092 MHz samples each chip at the same four places: fine while the code
    // Doppler moves them over the chips fast enough (the default 3250 Hz).
    ::testing::Values(Scenario{"E1_45dB_positive", Band::E1, 45.0, 3250.0, 1.5, 20.0, 0.1, true, 4.092e6},
                      Scenario{"E1_45dB_negative", Band::E1, 45.0, -4100.0, 1.5, -20.0, -0.1},
                      Scenario{"E1_50dB", Band::E1, 50.0, 1200.0, 1.2, 15.0, 0.08},
                      Scenario{"E1_real_IF", Band::E1, 45.0, 1500.0, 1.2, -15.0, 0.1, false, 8.0e6, 2.0e6},
                      Scenario{"E5a_45dB_positive", Band::E5a, 45.0, 3000.0, 1.0, 80.0, 0.2},
                      Scenario{"E5a_45dB_negative", Band::E5a, 45.0, -4200.0, 1.0, -80.0, -0.2}),
    [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// At 30 dB-Hz the E1 channel locks and holds with the default bandwidths, and the C/N0
// estimate still reads within 1.5 dB.
TEST(TrackingWeak, E1At30DbHzHoldsLock) {
  const Summary s = track({"E1_30dB", Band::E1, 30.0, -2500.0, 3.0, 0.0, 0.0});
  ASSERT_TRUE(s.lockSeconds) << formatSummary(s);
  EXPECT_EQ(s.lockLosses, 0) << formatSummary(s);
  EXPECT_LT(s.codeRmsChips, 0.05) << formatSummary(s);
  EXPECT_LT(std::abs(s.cn0ErrorDb), 1.5) << formatSummary(s);
}

TEST(ChannelConfig, RefusesWhatTheChannelCannotRun) {
  struct Case {
    const char* what;
    void (*change)(ChannelConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"PRN 0", [](ChannelConfig& c) { c.prn = 0; }, "PRN 0 is out of range"},
      {"PRN 51", [](ChannelConfig& c) { c.prn = 51; }, "PRN 51 is out of range"},
      {"slow E1", [](ChannelConfig& c) { c.sampleRateHz = 2.0e6; }, "below the 2046000 Hz"},
      {"slow real E5a",
       [](ChannelConfig& c) {
         c.signal = Band::E5a;
         c.sampleRateHz = 16e6;
         c.complexSamples = false;
         c.intermediateHz = 4e6;
       },
       "below the 20460000 Hz that real e5a samples need"},
      {"real without IF", [](ChannelConfig& c) { c.complexSamples = false, c.sampleRateHz = 8.184e6; },
       "intermediate frequency"},
      {"no PLL", [](ChannelConfig& c) { c.pllBandwidthHz = 0.0; }, "loop bandwidths"},
      {"wide DLL", [](ChannelConfig& c) { c.dllBandwidthHz = 100.0; }, "must stay below"},
      {"wide BOC taps", [](ChannelConfig& c) { c.halfSpacingChips = 0.4; }, "early-late spacing 0.8"},
  };
  for (const Case& k : cases) {
    ChannelConfig c;
    k.change(c);
    const std::string why = validate(c);
    EXPECT_NE(why.find(k.message), std::string::npos) << k.what << ": " << why;
    simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
    EXPECT_THROW(Channel(c, cache), std::invalid_argument) << k.what;
  }
  EXPECT_EQ(validate(ChannelConfig{}), "");
}

}  // namespace
}  // namespace galtrack
