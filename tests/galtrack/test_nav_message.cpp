// The navigation message read from the records of a channel of this test's word size, on
// simulated signals that carry real pages: the pages and the GST of every record against
// the simulator's truth, whichever way up the carrier starts, and through a loss of lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "channel.hpp"
#include "channel_fixture.hpp"
#include "nav_message.hpp"
#include "nav_truth.hpp"
#include "signal/nav_symbols.hpp"
#include "signal/simulator.hpp"

namespace galtrack {
namespace {

struct NavRun {
  std::vector<Record> records;
  NavOutcome nav;
  Summary summary;
};

// Tracks the source block by block (an E5a page takes more samples than a test should
// hold) and reads the message of the whole run.
NavRun readThroughChannel(const Source& s) {
  Feed feed(s);
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  Channel channel(configFor(s, feed.simulator()), cache);
  NavRun run;
  std::vector<float> block(std::size_t{1} << 16);
  auto left = static_cast<std::size_t>(s.seconds * s.spec.sampleRateHz) * feed.perSample();
  while (left > 0) {
    const std::span<float> part(block.data(), std::min(left, block.size()));
    feed.fill(part);
    channel.process(part, run.records);
    left -= part.size();
  }
  run.nav = readNavMessage(run.records, channel.config());
  run.summary = summarise(run.records, {}, channel.plan().codeLength, s.spec.cn0DbHz);
  return run;
}

std::string gstString(const std::optional<nav::Gst>& g) { return g ? gstText(*g) : "none"; }

// Every page read is one the satellite sent, with the GST it was sent at once the time is
// known; returns how many were read with their time.
int expectPagesAsSent(const NavRun& run, const Simulator& sim, double seconds) {
  const std::vector<SentPage> sent = sim.pagesSent(seconds);
  int timed = 0;
  for (const nlohmann::json& page : run.nav.pages) {
    const SentPage* match = sentPageOf(sent, page);
    EXPECT_NE(match, nullptr) << page.dump();
    if (match == nullptr) continue;
    EXPECT_EQ(page["type"].get<int>(), match->type) << page.dump();
    if (!page["tow"].is_null()) {
      EXPECT_EQ(page["wn"].get<int>(), match->gst.wn) << page.dump();
      ++timed;
    }
  }
  return timed;
}

// Every record with a GST has the one its closing epoch was sent at; returns how many.
int expectRecordTimesAsSent(const NavRun& run, const Simulator& sim) {
  int timed = 0;
  for (const Record& r : run.records) {
    if (!r.gst) continue;
    EXPECT_EQ(*r.gst, closingEpochGst(sim, r.time)) << "record at " << r.time << " s: " << gstString(r.gst)
                                                << ", sent " << gstText(closingEpochGst(sim, r.time));
    ++timed;
  }
  return timed;
}

// ---- pages and time ---------------------------------------------------------------------

struct PageCase {
  const char* name;
  Band band;
  double cn0DbHz;
  double carrierPhaseCycles;
  nav::Gst start;
  double seconds;
  double sampleRateHz;  // 0: the signal's default
  int timedPages;       // pages read with their time, at least
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class PagesThroughTheChannel : public ::testing::TestWithParam<PageCase> {};

// The first I/NAV page with the time starts at 1 s (a word 0 at 10 s into the sub-frame),
// the first F/NAV one (page 1) at 1 s; the stream is locked from the first pattern on.
TEST_P(PagesThroughTheChannel, ReadAsSentWithTheGstOfEveryRecord) {
  const PageCase& c = GetParam();
  Source s = source(c.band, c.cn0DbHz, 1250.0, c.seconds);
  s.spec.startGst = c.start;
  s.spec.carrierPhaseCycles = c.carrierPhaseCycles;
  if (c.sampleRateHz > 0.0) s.spec.sampleRateHz = c.sampleRateHz;
  const Simulator sim(s.spec);
  const NavRun run = readThroughChannel(s);

  EXPECT_EQ(run.summary.lockLosses, 0) << formatSummary(run.summary);
  EXPECT_EQ(run.nav.counters.crc_failures, 0) << formatNav(run.nav);
  EXPECT_GE(expectPagesAsSent(run, sim, c.seconds), c.timedPages) << formatNav(run.nav);
  ASSERT_TRUE(run.nav.firstTime) << formatNav(run.nav);
  // From the record that completed the first page with the time, every record has one.
  const auto known = std::count_if(run.records.begin(), run.records.end(),
                                   [&](const Record& r) { return r.time >= run.nav.firstTime->recordTimeS; });
  EXPECT_EQ(expectRecordTimesAsSent(run, sim), known) << formatNav(run.nav);
  EXPECT_EQ(*run.nav.firstTime->gst, closingEpochGst(sim, run.nav.firstTime->recordTimeS));
  EXPECT_FALSE(run.nav.ephemeris) << "a run this short holds no whole set";
}

constexpr nav::Gst kInavTimeSoon{1400, 259209 * std::int64_t{1000}};
constexpr nav::Gst kFnavTimeSoon{1400, 259199 * std::int64_t{1000}};

INSTANTIATE_TEST_SUITE_P(
    Nav, PagesThroughTheChannel,
    ::testing::Values(PageCase{"E1At45DbHz", Band::E1, 45.0, 0.0, kInavTimeSoon, 5.2, 0.0, 2},
                      PageCase{"E1At30DbHz", Band::E1, 30.0, 0.0, kInavTimeSoon, 9.2, 0.0, 2},
                      PageCase{"E1CarrierHalfACycleOff", Band::E1, 45.0, 0.5, kInavTimeSoon, 3.2, 0.0, 1},
                      PageCase{"E5aCarrierHalfACycleOff", Band::E5a, 40.0, 0.5, kFnavTimeSoon, 11.4, 10.5e6, 1}),
    [](const ::testing::TestParamInfo<PageCase>& i) { return std::string(i.param.name); });

// ---- loss of lock -------------------------------------------------------------------------

// Noise alone for two seconds after the time is known: the lock goes, the page sync and the
// time with it, and both come back from the pages after the regain, with no record given a
// time in between and no page read across the gap; at a strong and at a low C/N0.
class NavThroughLossOfLock : public ::testing::TestWithParam<double> {};

TEST_P(NavThroughLossOfLock, PageSyncAndTimeAreFoundAgainAfterTheRegain) {
  Source s = source(Band::E1, GetParam(), 1250.0, 9.3);
  s.spec.startGst = kInavTimeSoon;
  s.spec.outage = {3.5, 2.0};
  const double gapFromSeconds = s.spec.outage.startSeconds;
  const double gapToSeconds = gapFromSeconds + s.spec.outage.seconds;
  const Simulator sim(s.spec);
  const NavRun run = readThroughChannel(s);

  const Summary& m = run.summary;
  ASSERT_EQ(m.lockLosses, 1) << formatSummary(m);
  const double loss = m.lockEvents.at(1).timeSeconds;
  const double regain = m.lockEvents.at(2).timeSeconds;
  EXPECT_GT(loss, gapFromSeconds);
  EXPECT_GT(regain, gapToSeconds);
  EXPECT_EQ(run.nav.counters.resets, 1);
  EXPECT_EQ(run.nav.counters.crc_failures, 0) << formatNav(run.nav);
  expectPagesAsSent(run, sim, s.seconds);
  expectRecordTimesAsSent(run, sim);

  ASSERT_TRUE(run.nav.firstTime) << formatNav(run.nav);
  EXPECT_LT(run.nav.firstTime->recordTimeS, gapFromSeconds);
  // Time again after the regain, once a page pair has passed its two patterns.
  double timeAgain = 0.0;
  for (const Record& r : run.records) {
    if (r.time >= loss && r.time < regain) {
      EXPECT_FALSE(r.gst) << "record at " << r.time << " s";
    }
    if (r.time >= regain && r.gst && timeAgain == 0.0) timeAgain = r.time;
  }
  EXPECT_GT(timeAgain, regain + 2.0);
  EXPECT_LT(timeAgain, s.seconds);
  for (const Record& r : run.records) {
    if (r.time >= timeAgain) {
      EXPECT_TRUE(r.gst) << "record at " << r.time << " s";
    }
  }
  // Pages before the loss and after the regain, none sent across the gap.
  int before = 0, after = 0;
  for (const nlohmann::json& page : run.nav.pages) {
    if (page["tow"].is_null()) continue;
    const double sentAt = page["tow"].get<double>() - static_cast<double>(kInavTimeSoon.tow_ms) / 1000.0;
    EXPECT_TRUE(sentAt + 2.0 <= gapFromSeconds || sentAt >= gapToSeconds) << page.dump();
    (sentAt < gapFromSeconds ? before : after) += 1;
  }
  EXPECT_GE(before, 1) << formatNav(run.nav);
  EXPECT_GE(after, 1) << formatNav(run.nav);
}

INSTANTIATE_TEST_SUITE_P(Cn0, NavThroughLossOfLock, ::testing::Values(45.0, 35.0),
                         [](const ::testing::TestParamInfo<double>& i) {
                           return std::to_string(static_cast<int>(i.param)) + "DbHz";
                         });

// ---- records the channel could not close on time ------------------------------------------

// The noise-free E1 records of a page stream from `start`, code period k in record k.
std::vector<Record> streamRecords(nav::Gst start, int count, double sampleRateHz) {
  NavSymbols symbols(Band::E1, syntheticEphemeris(5, start), start);
  const auto samples = static_cast<std::int32_t>(std::lround(sampleRateHz * signalInfo(Band::E1).codePeriodS()));
  std::vector<Record> records(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) {
    Record& r = records[static_cast<std::size_t>(k)];
    r.samples = samples;
    r.time = (k + 1) * signalInfo(Band::E1).codePeriodS();
    r.phaseLock = r.codeLock = true;
    r.data.i = 100.0 * symbols.level(k);
  }
  return records;
}

// An integration over two periods is two symbols' worth of erasures: the pages around it
// still decode and every later record keeps the GST of its own closing epoch.
TEST(NavOfRecords, AnIntegrationOverTwoPeriodsKeepsTheTime) {
  const double fs = 4e6;
  std::vector<Record> records = streamRecords(kInavTimeSoon, 1500, fs);
  // Periods 900 and 901 (3.6 s in, inside the I/NAV page sent from 3 s) closed as one.
  records[900].samples *= 2;
  records[900].time = records[901].time;
  records.erase(records.begin() + 901);
  ChannelConfig config;
  config.signal = Band::E1;
  config.prn = 5;
  config.sampleRateHz = fs;
  const NavOutcome nav = readNavMessage(records, config);
  EXPECT_EQ(nav.counters.crc_failures, 0) << formatNav(nav);
  EXPECT_EQ(nav.counters.pages, 2) << formatNav(nav);  // the words sent from 1 s and from 3 s
  for (std::size_t k = 0; k < records.size(); ++k) {
    const std::int64_t closingPeriod = static_cast<std::int64_t>(k) + (k >= 900 ? 2 : 1);
    if (records[k].time < nav.firstTime->recordTimeS) continue;
    ASSERT_TRUE(records[k].gst) << "record " << k;
    EXPECT_EQ(*records[k].gst, nav::addMs(kInavTimeSoon, closingPeriod * 4)) << "record " << k;
  }
}

// A page too damaged for the decoder fails its CRC: it is counted, and neither its time nor
// its fields reach the records or the outcome; the next page gives the time.
TEST(NavOfRecords, APageThatFailsItsCrcGivesNoTime) {
  const double fs = 4e6;
  std::vector<Record> records = streamRecords(kInavTimeSoon, 1500, fs);
  // The word 0 sent from 1 s: code symbols 100 to 131 of its even part (bits 50 to 65, a
  // burst no decoder corrects) inverted where the interleaver sent them, from record 260 on;
  // its sync pattern and its first bits left whole.
  for (int j = 100; j < 132; ++j) {
    const int sent = (j % nav::kInterleaverRows) * nav::inav::kInterleaverColumns + j / nav::kInterleaverRows;
    records[static_cast<std::size_t>(260 + sent)].data.i *= -1.0;
  }
  ChannelConfig config;
  config.signal = Band::E1;
  config.prn = 5;
  config.sampleRateHz = fs;
  const NavOutcome nav = readNavMessage(records, config);
  EXPECT_EQ(nav.counters.crc_failures, 1) << formatNav(nav);
  ASSERT_EQ(nav.pages.size(), 1u) << formatNav(nav);
  EXPECT_EQ(nav.pages[0]["tow"].get<double>(), 259212.0);
  ASSERT_TRUE(nav.firstTime) << formatNav(nav);
  EXPECT_GT(nav.firstTime->recordTimeS, 5.0);
  EXPECT_EQ(nav.firstPage->recordTimeS, nav.firstTime->recordTimeS);
  EXPECT_EQ(formatNav(nav).rfind("navigation: 1 page decoded, 1 CRC failure; first page", 0), 0u) << formatNav(nav);
}

// ---- half-cycle jumps -----------------------------------------------------------------------

// The carrier turns over in the middle of a page and turns back in the middle of another.
// The pilot leaves the loop no half-cycle ambiguity: it turns the replica back onto the
// signal within a few symbols, and the code corrects what those symbols spoil: no page read
// differs from the page sent, and none is lost, not even those the jumps fell in.
TEST(NavThroughHalfCycleJumps, NoPageIsReadWrongOrLost) {
  Source s = source(Band::E1, 40.0, 1250.0, 11.2);
  s.spec.startGst = kInavTimeSoon;            // pages from 1, 3, 5, 7 and 9 s
  s.halfCycleJumpsAtSeconds = {3.5, 6.6};     // an even part, then an odd part
  const Simulator sim(s.spec);
  const NavRun run = readThroughChannel(s);

  // The integration after each jump still sees the pilot upside down.
  for (double jump : s.halfCycleJumpsAtSeconds) {
    const auto after = std::find_if(run.records.begin(), run.records.end(),
                                    [&](const Record& r) { return r.time - 0.004 > jump; });
    ASSERT_NE(after, run.records.end());
    EXPECT_LT(after->pilot.i, 0.0) << "after the jump at " << jump << " s";
  }
  expectPagesAsSent(run, sim, s.seconds);
  std::vector<double> read;
  for (const nlohmann::json& page : run.nav.pages) {
    if (!page["tow"].is_null()) read.push_back(page["tow"].get<double>() - static_cast<double>(kInavTimeSoon.tow_ms) / 1000.0);
  }
  for (double sentAt : {1.0, 3.0, 5.0, 7.0, 9.0}) {
    EXPECT_NE(std::find(read.begin(), read.end(), sentAt), read.end()) << "page from " << sentAt << " s; " << formatNav(run.nav);
  }
}

}  // namespace
}  // namespace galtrack
