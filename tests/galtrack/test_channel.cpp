// The channel closed around the plug-ins of this test's word size, on simulated signals:
// lock and accuracy against the simulator's truth, through dynamics, signal loss and the
// secondary code, and independence from how the samples are split into calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>

#include "channel.hpp"
#include "channel_fixture.hpp"
#include "report.hpp"
#include "signal/simulator.hpp"
#include "wire.hpp"

namespace galtrack {
namespace {

// Mean of f over the steady state.
double steadyMean(const Tracked& run, const std::function<double(const Record&, const TruthAt&)>& f) {
  double sum = 0.0;
  int n = 0;
  for (std::size_t k = 0; k < run.records.size(); ++k) {
    const Record& r = run.records[k];
    if (!run.summary.steadyFromSeconds || r.time < *run.summary.steadyFromSeconds || !r.phaseLock || !r.codeLock) continue;
    sum += f(r, run.truth[k]);
    ++n;
  }
  return n > 0 ? sum / n : NAN;
}

double dopplerBias(const Tracked& run) {
  return steadyMean(run, [](const Record& r, const TruthAt& t) { return r.dopplerHz - t.dopplerHz; });
}

std::vector<std::uint8_t> bytesOf(const std::vector<Record>& records) {
  std::vector<std::uint8_t> out(records.size() * wire::kRecordBytes);
  for (std::size_t k = 0; k < records.size(); ++k) wire::encodeRecord(records[k], out.data() + k * wire::kRecordBytes);
  return out;
}

// ---- accuracy -------------------------------------------------------------------------

struct Scenario {
  const char* name;
  Band band;
  double cn0DbHz;
  double dopplerHz;
  double seconds;
  double startDopplerErrorHz;
  double startCodeErrorChips;
  bool complexSamples = true;
  double sampleRateHz = 0.0;  // 0: the signal's default complex rate
  double ifHz = 0.0;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Tracking : public ::testing::TestWithParam<Scenario> {};

TEST_P(Tracking, LocksFastAndMeetsTheAccuracy) {
  const Scenario& p = GetParam();
  Source s = source(p.band, p.cn0DbHz, p.dopplerHz, p.seconds);
  s.startDopplerErrorHz = p.startDopplerErrorHz;
  s.startCodeErrorChips = p.startCodeErrorChips;
  s.spec.complexBaseband = p.complexSamples;
  if (p.sampleRateHz > 0.0) s.spec.sampleRateHz = p.sampleRateHz;
  s.spec.ifHz = p.ifHz;
  const Tracked tr = track(s);
  const Summary r = tr.summary;
  ASSERT_TRUE(r.lockSeconds) << formatSummary(r);
  EXPECT_LE(*r.lockSeconds, 0.5) << formatSummary(r);
  EXPECT_EQ(r.lockLosses, 0) << formatSummary(r);
  ASSERT_TRUE(r.cn0ErrorDb) << formatSummary(r);
  // The reported Doppler is the NCO's command, which carries the PLL's phase corrections:
  // about 1 Hz rms at 45 dB-Hz, unbiased.
  EXPECT_LT(r.dopplerRmsHz.value_or(INFINITY), 2.0) << formatSummary(r);
  EXPECT_LT(std::abs(dopplerBias(tr)), 0.1) << formatSummary(r);
  EXPECT_LT(r.codeRmsChips.value_or(INFINITY), 0.02) << formatSummary(r);
  EXPECT_LT(std::abs(r.cn0ErrorDb.value_or(INFINITY)), 1.5) << formatSummary(r);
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
  const Summary s = track(source(Band::E1, 30.0, -2500.0, 3.0)).summary;
  ASSERT_TRUE(s.lockSeconds) << formatSummary(s);
  EXPECT_EQ(s.lockLosses, 0) << formatSummary(s);
  EXPECT_LT(s.codeRmsChips.value_or(INFINITY), 0.05) << formatSummary(s);
  EXPECT_LT(std::abs(s.cn0ErrorDb.value_or(INFINITY)), 1.5) << formatSummary(s);
}

// E5a's 1 ms integrations at 30 dB-Hz hold a signal-to-noise ratio of about 0.5 per
// component: the frequency discriminator is mostly noise there, and a pull-in that leans on
// it keeps the phase from ever locking. Several noise draws, each locked to the end.
class TrackingWeakE5a : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(TrackingWeakE5a, LocksAndHoldsAt30DbHz) {
  Source s = source(Band::E5a, 30.0, -2900.0, 2.0);
  s.spec.seed = GetParam();
  s.startDopplerErrorHz = 4.0;
  s.startCodeErrorChips = 0.1;
  const Summary r = track(s).summary;
  ASSERT_TRUE(r.lockSeconds) << formatSummary(r);
  EXPECT_LT(*r.lockSeconds, 1.0) << formatSummary(r);
  EXPECT_EQ(r.lockLosses, 0) << formatSummary(r);
  EXPECT_LT(r.codeRmsChips.value_or(INFINITY), 0.1) << formatSummary(r);
}

INSTANTIATE_TEST_SUITE_P(Seeds, TrackingWeakE5a, ::testing::Values(1u, 2u, 3u));

// An acquisition leaves the carrier up to half a Doppler bin off, 100 Hz on E5a's 200 Hz
// bins. The FLL pulls in from there at its full width while its mean error stands clear of
// its noise, however narrow the jitter at that C/N0 would keep it once near.
struct BinEdge {
  const char* name;
  double cn0DbHz;
  double startErrorHz;
  double maxLockSeconds;
};

void PrintTo(const BinEdge& b, std::ostream* os) { *os << b.name; }

class PullInFromABinEdge : public ::testing::TestWithParam<std::tuple<BinEdge, std::uint64_t>> {};

TEST_P(PullInFromABinEdge, E5aLocksSoon) {
  const BinEdge& b = std::get<0>(GetParam());
  Source s = source(Band::E5a, b.cn0DbHz, -1700.0, b.maxLockSeconds + 0.7);
  s.spec.seed = std::get<1>(GetParam());
  s.startDopplerErrorHz = b.startErrorHz;
  s.startCodeErrorChips = 0.2;
  const Summary r = track(s).summary;
  ASSERT_TRUE(r.lockSeconds) << formatSummary(r);
  EXPECT_LT(*r.lockSeconds, b.maxLockSeconds) << formatSummary(r);
  EXPECT_EQ(r.lockLosses, 0) << formatSummary(r);
}

INSTANTIATE_TEST_SUITE_P(
    HalfABin, PullInFromABinEdge,
    ::testing::Combine(::testing::Values(BinEdge{"E5a_40dB_above", 40.0, 100.0, 0.45},
                                         BinEdge{"E5a_40dB_below", 40.0, -100.0, 0.45}),
                       ::testing::Values(1u, 2u, 3u)),
    [](const auto& i) {
      return std::string(std::get<0>(i.param).name) + "_seed" + std::to_string(std::get<1>(i.param));
    });

// ---- dynamics -------------------------------------------------------------------------

struct Dynamics {
  const char* name;
  double cn0DbHz;
  double rateHzPerS;
  double jerkHzPerS2;
  int pllOrder;
  double maxBiasHz;         // |mean Doppler error| over the steady state; 0: not checked
  double phaseLagCycles;    // the expected mean phase error
};

void PrintTo(const Dynamics& d, std::ostream* os) { *os << d.name; }

// Every case over several noise draws: a pull-in that locks for one draw only is not robust.
class TrackingDynamics : public ::testing::TestWithParam<std::tuple<Dynamics, std::uint64_t>> {};

TEST_P(TrackingDynamics, HoldsLockWithoutDopplerBias) {
  const Dynamics& d = std::get<0>(GetParam());
  Source s = source(Band::E1, d.cn0DbHz, 2000.0, 2.0);
  s.spec.seed = std::get<1>(GetParam());
  s.spec.dopplerRateHzPerS = d.rateHzPerS;
  s.jerkHzPerS2 = d.jerkHzPerS2;
  s.startDopplerErrorHz = 5.0;
  s.startCodeErrorChips = 0.05;
  s.tracking.pllOrder = d.pllOrder;
  const Tracked run = track(s);
  const Summary& r = run.summary;
  ASSERT_TRUE(r.lockSeconds) << formatSummary(r);
  EXPECT_EQ(r.lockLosses, 0) << formatSummary(r);
  const double bias = dopplerBias(run);
  if (d.maxBiasHz > 0.0) {
    EXPECT_LT(std::abs(bias), d.maxBiasHz) << formatSummary(r);
    // The loop's filtered frequency: as unbiased, for a fraction of the command's noise.
    ASSERT_TRUE(r.filteredDopplerBiasHz && r.filteredDopplerRmsHz) << formatSummary(r);
    EXPECT_LT(std::abs(*r.filteredDopplerBiasHz), d.maxBiasHz) << formatSummary(r);
    EXPECT_LT(*r.filteredDopplerRmsHz, r.dopplerRmsHz.value_or(0.0) / 3.0) << formatSummary(r);
  }
  const double lag = steadyMean(run, [](const Record& x, const TruthAt&) { return x.phaseError; });
  EXPECT_NEAR(lag, d.phaseLagCycles, 0.01) << formatSummary(r) << "Doppler bias " << bias << " Hz";
}

// The second-order loop holds a lag of rate/ω0² = 0.062 cycles at 50 Hz/s and 15 Hz; the
// third-order loop none on a ramp, and jerk/ω0³ on a jerk.
constexpr double kThirdOrderW0 = 15.0 / 0.7845;
constexpr double kJerkLagPerHzPerS2 = 1.0 / (kThirdOrderW0 * kThirdOrderW0 * kThirdOrderW0);
INSTANTIATE_TEST_SUITE_P(
    Ramps, TrackingDynamics,
    ::testing::Combine(::testing::Values(Dynamics{"ramp50_45dB", 45.0, 50.0, 0.0, 3, 0.1, 0.0},
                      Dynamics{"ramp100_45dB", 45.0, 100.0, 0.0, 3, 0.1, 0.0},
                      Dynamics{"jerk_45dB", 45.0, 20.0, 60.0, 3, 0.1, 60.0 * kJerkLagPerHzPerS2},
                      Dynamics{"ramp50_35dB", 35.0, 50.0, 0.0, 3, 0.0, 0.0},
                      Dynamics{"ramp100_35dB", 35.0, -100.0, 0.0, 3, 0.0, 0.0},
                      Dynamics{"jerk_35dB", 35.0, -20.0, -60.0, 3, 0.0, -60.0 * kJerkLagPerHzPerS2},
                      Dynamics{"ramp50_45dB_second_order", 45.0, 50.0, 0.0, 2, 0.1,
                               50.0 / ((15.0 / 0.53) * (15.0 / 0.53))}),
                       ::testing::Values(3u, 4u, 5u)),
    [](const auto& i) {
      return std::string(std::get<0>(i.param).name) + "_seed" + std::to_string(std::get<1>(i.param));
    });

// ---- what does not change the records -------------------------------------------------

// Complex samples split at every place, an I and its Q in two calls included, give the
// records of one call, bit for bit.
TEST(ChannelInput, HowTheSamplesAreSplitDoesNotMatter) {
  const Source s = source(Band::E1, 45.0, 1500.0, 0.3);
  const Tracked whole = track(s, {1u << 22});
  const Tracked split = track(s, {1, 2, 7, 4095, 65537, 3});
  ASSERT_GT(whole.records.size(), 50u);
  EXPECT_EQ(bytesOf(split.records), bytesOf(whole.records));
}

// The blocks run a frame at a time give the records of one hit at a time, bit for bit:
// through pull-in, lock, the secondary code's sync and input split at odd places.
struct PathCase {
  const char* name;
  Band band;
  bool complexSamples;
  double sampleRateHz;
  double ifHz;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class FramePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(FramePath, GivesTheRecordsOfTheSampleHits) {
  const PathCase& p = GetParam();
  Source s = source(p.band, 40.0, -2300.0, p.band == Band::E1 ? 0.5 : 0.15);
  s.spec.complexBaseband = p.complexSamples;
  if (p.sampleRateHz > 0.0) s.spec.sampleRateHz = p.sampleRateHz;
  s.spec.ifHz = p.ifHz;
  s.startDopplerErrorHz = 12.0;
  s.startCodeErrorChips = 0.2;
  s.frames = false;
  const Tracked hits = track(s, {1u << 22});
  s.frames = true;
  const Tracked frames = track(s, {4093, 1, 65536, 777});
  ASSERT_GT(hits.records.size(), 100u);
  EXPECT_TRUE(hits.records.back().secondarySync);
  EXPECT_EQ(bytesOf(frames.records), bytesOf(hits.records));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FramePath,
    ::testing::Values(PathCase{"E1", Band::E1, true, 0.0, 0.0}, PathCase{"E1_4092kHz", Band::E1, true, 4.092e6, 0.0},
                      PathCase{"E1_real_IF", Band::E1, false, 8.0e6, 2.0e6}, PathCase{"E5a", Band::E5a, true, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// ---- epochs ------------------------------------------------------------------------------

// Whether every integration after the first epoch's fragment spans one code period, at
// the code rate its record says the replica ran at, to a sample.
::testing::AssertionResult everyIntegrationSpansOnePeriod(const Tracked& run, Band band, double fs) {
  for (const Record& r : run.records) {
    const double period = signalInfo(band).codeLength / r.codeRateChipsPerS * fs;
    if (std::abs(r.samples - period) > 1.0) {
      return ::testing::AssertionFailure() << "the integration ending at sample " << r.endSample << " spans "
                                           << r.samples << " samples, one period is " << period;
    }
  }
  return ::testing::AssertionSuccess();
}

struct LastChip {
  const char* name;
  Band band;
  double delayChips;  // the code phase at the first sample is the code's length less this
};

void PrintTo(const LastChip& c, std::ostream* os) { *os << c.name; }

class StartInTheLastChip : public ::testing::TestWithParam<LastChip> {};

// Started in the code's last chip, the replica is aligned without carrying its chip count
// past the period's end (where the block would flag no epoch and restart the code a chip
// late): the channel locks on the signal itself, and every integration is one period.
TEST_P(StartInTheLastChip, LocksOnTheSignalNotAChipBehind) {
  const LastChip& c = GetParam();
  Source s = source(c.band, 45.0, 1500.0, c.band == Band::E1 ? 0.7 : 1.0);
  s.spec.codeDelayChips = c.delayChips;
  const Tracked run = track(s);
  const Summary& r = run.summary;
  ASSERT_TRUE(r.lockSeconds) << formatSummary(r);
  EXPECT_EQ(r.lockLosses, 0) << formatSummary(r);
  EXPECT_LT(r.codeRmsChips.value_or(INFINITY), 0.02) << formatSummary(r);
  EXPECT_TRUE(everyIntegrationSpansOnePeriod(run, c.band, s.spec.sampleRateHz));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StartInTheLastChip,
    ::testing::Values(LastChip{"E1_fraction_carries", Band::E1, 0.2}, LastChip{"E1_at_the_end", Band::E1, 0.02},
                      LastChip{"E1_fraction_stays", Band::E1, 0.9}, LastChip{"E5a_fraction_carries", Band::E5a, 0.3}),
    [](const ::testing::TestParamInfo<LastChip>& i) { return std::string(i.param.name); });

// A code running a tenth fast (the carrier command off by a tenth of the carrier, on noise
// alone) makes a sample's correction reach the period's end before the nominal advance
// does at about one epoch in ten. Held back one sample, it lets the block flag every epoch,
// in hits and in frames alike.
TEST(Epochs, NoCorrectionCarriesTheReplicaPastAnEpoch) {
  Source s = source(Band::E1, 0.0, 0.0, 0.5);
  s.startDopplerErrorHz = 0.1 * signalInfo(Band::E1).carrierHz;
  s.frames = false;
  const Tracked hits = track(s);
  s.frames = true;
  const Tracked frames = track(s, {4093, 1, 65536, 777});
  ASSERT_GT(hits.records.size(), 100u);
  EXPECT_TRUE(everyIntegrationSpansOnePeriod(hits, Band::E1, s.spec.sampleRateHz));
  EXPECT_EQ(bytesOf(frames.records), bytesOf(hits.records));
}

// ---- secondary code ---------------------------------------------------------------------

struct Sync {
  const char* name;
  Band band;
  double cn0DbHz;
  double carrierPhaseCycles;  // 0.5: the Costas loop settles on the other half cycle
  float scale;
  bool syncs;
};

void PrintTo(const Sync& s, std::ostream* os) { *os << s.name; }

class SecondaryCode : public ::testing::TestWithParam<Sync> {};

// Whether the pilot's secondary code is found, when (after the code lock, within a window
// and a little), and with the polarity that leaves the wiped pilot on the positive in-phase
// axis, so that the pure PLL takes over without a half-cycle jump.
TEST_P(SecondaryCode, SyncsAfterCodeLockWithThePilotsPolarity) {
  const Sync& p = GetParam();
  Source s = source(p.band, p.cn0DbHz, 1000.0, p.band == Band::E1 ? 0.8 : 0.5);
  s.spec.carrierPhaseCycles = p.carrierPhaseCycles;
  s.scale = p.scale;
  const Tracked run = track(s);
  const std::vector<Record>& rs = run.records;
  const auto firstOf = [&](auto pred) {
    for (std::size_t k = 0; k < rs.size(); ++k) if (pred(rs[k])) return k;
    return rs.size();
  };
  const std::size_t sync = firstOf([](const Record& r) { return r.secondarySync; });
  if (!p.syncs) {
    EXPECT_EQ(sync, rs.size());
    EXPECT_FALSE(run.summary.firstLockSeconds);
    return;
  }
  ASSERT_LT(sync, rs.size()) << formatSummary(run.summary);
  const std::size_t codeLock = firstOf([](const Record& r) { return r.codeLock; });
  const std::size_t window = galcodes::secondaryCode(signalInfo(p.band).pilot, s.spec.prn).size() + 1;
  EXPECT_GE(sync, codeLock + window - 1);
  EXPECT_LE(sync, codeLock + window + 10);
  double inPhase = 0.0, quadrature = 0.0;
  for (std::size_t k = sync + 1; k < rs.size(); ++k) {
    EXPECT_TRUE(rs[k].secondarySync) << "record " << k;
    inPhase += rs[k].pilot.i;
    quadrature += rs[k].pilot.q;
  }
  EXPECT_GT(inPhase, 5.0 * std::abs(quadrature));
  EXPECT_EQ(run.summary.lockLosses, 0) << formatSummary(run.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Pilots, SecondaryCode,
    ::testing::Values(Sync{"E1", Band::E1, 45.0, 0.0, 1.0f, true},
                      Sync{"E1_other_half_cycle", Band::E1, 45.0, 0.5, 1.0f, true},
                      // Sums far below 1: the search must not depend on their scale.
                      Sync{"E1_small_samples", Band::E1, 45.0, 0.0, 1.0f / 65536.0f, true},
                      Sync{"E1_35dB", Band::E1, 35.0, 0.25, 1.0f, true},
                      Sync{"E5a", Band::E5a, 45.0, 0.0, 1.0f, true},
                      Sync{"E5a_other_half_cycle", Band::E5a, 45.0, 0.5, 1.0f, true},
                      Sync{"no_signal", Band::E1, -20.0, 0.0, 1.0f, false}),
    [](const ::testing::TestParamInfo<Sync>& i) { return std::string(i.param.name); });

// ---- loss of lock ---------------------------------------------------------------------

// A Doppler step of 45 Hz: the phase lock goes, the FLL pulls the loop in again, the
// secondary code is found again and the channel tracks as before.
TEST(LossOfLock, TheChannelPullsInAgainAfterADopplerStep) {
  Source s = source(Band::E1, 45.0, -1800.0, 2.6);
  s.stepHz = 45.0;
  s.stepAtSeconds = 0.8;
  const Tracked run = track(s);
  const Summary& r = run.summary;
  EXPECT_GE(r.lockLosses, 1) << formatSummary(r);
  ASSERT_TRUE(r.lockSeconds) << formatSummary(r);
  EXPECT_GT(*r.lockSeconds, s.stepAtSeconds) << formatSummary(r);
  EXPECT_LT(*r.lockSeconds, s.stepAtSeconds + 1.0) << formatSummary(r);
  // The events tell the same story: a first lock, then losses each answered by a regain,
  // the last of them the lock that lasts.
  ASSERT_EQ(r.lockEvents.size(), 1u + 2u * static_cast<std::size_t>(r.lockLosses)) << formatSummary(r);
  EXPECT_EQ(r.lockEvents.front().kind, LockEvent::Kind::Lock);
  EXPECT_EQ(r.lockEvents.front().timeSeconds, *r.firstLockSeconds);
  EXPECT_EQ(r.lockEvents[1].kind, LockEvent::Kind::Loss);
  EXPECT_GT(r.lockEvents[1].timeSeconds, s.stepAtSeconds);
  EXPECT_EQ(r.lockEvents.back().kind, LockEvent::Kind::Regain);
  EXPECT_EQ(r.lockEvents.back().timeSeconds, *r.lockSeconds);
  EXPECT_NE(formatSummary(r).find("lock events: lock at "), std::string::npos) << formatSummary(r);
  bool syncLost = false;
  for (const Record& x : run.records) syncLost = syncLost || (x.time > s.stepAtSeconds && !x.secondarySync);
  EXPECT_TRUE(syncLost);
  EXPECT_TRUE(run.records.back().secondarySync);
  EXPECT_LT(r.dopplerRmsHz.value_or(INFINITY), 2.0) << formatSummary(r);
  EXPECT_LT(r.codeRmsChips.value_or(INFINITY), 0.02) << formatSummary(r);
}

// Two seconds without the signal at a low C/N0: the lock goes once the detectors' windows
// have let the noise in, the loops coast from where they stood before the signal faded, and
// once it is back the channel locks on it again within a bounded time and tracks it as well
// as a channel that never lost it (the README's figures near that C/N0, with some room).
struct Outage {
  const char* name;
  Band band;
  double cn0DbHz;
  double dopplerHz;
  double maxRegainSeconds;  // after the signal's return
  double maxDopplerRmsHz;
  double maxCodeRmsChips;
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class RegainAfterOutage : public ::testing::TestWithParam<std::tuple<Outage, std::uint64_t>> {};

TEST_P(RegainAfterOutage, LocksAgainAndTracksAsBefore) {
  const Outage& o = std::get<0>(GetParam());
  constexpr double kOffAt = 0.8, kOffFor = 2.0, kBackAt = kOffAt + kOffFor;
  Source s = source(o.band, o.cn0DbHz, o.dopplerHz, kBackAt + 1.5);
  s.spec.seed = std::get<1>(GetParam());
  s.spec.outage = {kOffAt, kOffFor};
  s.startDopplerErrorHz = 5.0;
  s.startCodeErrorChips = 0.05;
  const Tracked run = track(s);
  const Summary& r = run.summary;
  ASSERT_TRUE(r.firstLockSeconds) << formatSummary(r);
  EXPECT_LT(*r.firstLockSeconds, kOffAt) << formatSummary(r);
  ASSERT_GE(r.lockEvents.size(), 3u) << formatSummary(r);
  EXPECT_EQ(r.lockEvents[1].kind, LockEvent::Kind::Loss);
  EXPECT_GT(r.lockEvents[1].timeSeconds, kOffAt) << formatSummary(r);
  EXPECT_LT(r.lockEvents[1].timeSeconds, kOffAt + 1.0) << formatSummary(r);
  // No lock on the noise of the outage, and the lasting one soon after the return.
  for (std::size_t k = 2; k < r.lockEvents.size(); ++k) {
    if (r.lockEvents[k].kind != LockEvent::Kind::Loss) {
      EXPECT_GT(r.lockEvents[k].timeSeconds, kBackAt) << formatSummary(r);
    }
  }
  EXPECT_EQ(r.lockEvents.back().kind, LockEvent::Kind::Regain) << formatSummary(r);
  ASSERT_TRUE(r.lockSeconds) << formatSummary(r);
  EXPECT_LT(*r.lockSeconds, kBackAt + o.maxRegainSeconds) << formatSummary(r);
  EXPECT_TRUE(run.records.back().phaseLock && run.records.back().codeLock && run.records.back().secondarySync);
  EXPECT_LT(r.dopplerRmsHz.value_or(INFINITY), o.maxDopplerRmsHz) << formatSummary(r);
  EXPECT_LT(r.codeRmsChips.value_or(INFINITY), o.maxCodeRmsChips) << formatSummary(r);
}

INSTANTIATE_TEST_SUITE_P(
    LowCn0, RegainAfterOutage,
    ::testing::Combine(::testing::Values(Outage{"E1_35dB", Band::E1, 35.0, 2100.0, 0.5, 3.0, 0.006},
                                         Outage{"E5a_38dB", Band::E5a, 38.0, -1700.0, 0.5, 5.0, 0.02}),
                       ::testing::Values(1u, 2u)),
    [](const auto& i) {
      return std::string(std::get<0>(i.param).name) + "_seed" + std::to_string(std::get<1>(i.param));
    });

// ---- configuration --------------------------------------------------------------------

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
      {"no PLL", [](ChannelConfig& c) { c.tracking.pllBandwidthHz = 0.0; }, "loop bandwidths"},
      {"wide DLL", [](ChannelConfig& c) { c.tracking.dllBandwidthHz = 20.0; }, "must stay below"},
      {"PLL order 4", [](ChannelConfig& c) { c.tracking.pllOrder = 4; }, "PLL order 4 is not 2 or 3"},
      {"NaN setting", [](ChannelConfig& c) { c.tracking.syncMargin = NAN; }, "secondary-code margin setting"},
      {"lock thresholds crossed", [](ChannelConfig& c) { c.tracking.phaseLockOff = 0.9; }, "release threshold"},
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
