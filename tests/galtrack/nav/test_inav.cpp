// E1-B I/NAV from transmitter to receiver: the nominal stream, noise, polarity, a phase turn
// mid-page, CRC failures, lost and regained lock, and the time of every symbol.
#include <gtest/gtest.h>

#include <array>

#include "nav/inav.hpp"
#include "nav_fixture.hpp"
#include "stream_harness.hpp"

namespace nav = galtrack::nav;
using nav::Gst;
using Word = std::array<nav::Bit, nav::inav::kWordBits>;

namespace {

constexpr int kPage = nav::inav::kPageSymbols;  // 500 symbols, 2 s

auto runInav(Gst start, std::int64_t symbols, navtest::NoisyChannel channel, const navtest::Impairment& imp = {}) {
  nav::InavTransmitter tx(navtest::syntheticEphemeris(), start);
  nav::InavReceiver rx;
  auto run = navtest::runStream<Word>(tx, rx, symbols, channel, imp, [](const nav::InavTransmitter& t) { return t.pageWord(); },
                                      [](const nav::InavPage& p) { return p.word; });
  return std::pair{std::move(run), rx};
}

TEST(InavChain, FirstPageStartsWithTheSyncPatternAndCarriesTheEphemeris) {
  nav::InavTransmitter tx(navtest::syntheticEphemeris(), Gst{1300, 20 * 1000});  // page 10: word 1
  const std::array<int, 10> sync{1, -1, 1, -1, -1, 1, 1, 1, 1, 1};  // 0101100000, logic 0 as +1
  std::array<int, 10> first{}, odd_part{};
  for (int i = 0; i < kPage; ++i) {
    const int level = tx.next();
    if (i < 10) first[static_cast<std::size_t>(i)] = level;
    if (i >= kPage / 2 && i < kPage / 2 + 10) odd_part[static_cast<std::size_t>(i - kPage / 2)] = level;
  }
  EXPECT_EQ(first, sync);
  EXPECT_EQ(odd_part, sync);
  EXPECT_EQ(tx.pageType(), 1);

  auto [run, rx] = runInav(Gst{1300, 20 * 1000}, 3 * kPage + 10, navtest::NoisyChannel(0.0, 1.0, 1));
  ASSERT_EQ(run.received.size(), 3u);
  const auto& word1 = run.received[0];
  EXPECT_EQ(word1.type, 1);
  const auto fields = nav::decodeFields(word1.bits, nav::inavWordLayout(1));
  const auto eph = navtest::syntheticEphemeris();
  EXPECT_EQ(fields.find(&nav::NavParameters::sqrt_a_sqrtm)->value, eph.sqrt_a_sqrtm);
  EXPECT_EQ(fields.find(&nav::NavParameters::e)->value, eph.e);
  EXPECT_EQ(fields.find(&nav::NavParameters::m0_sc)->value, eph.m0_sc);
  EXPECT_EQ(fields.find(&nav::NavParameters::iod_nav)->value, 77);
  EXPECT_EQ(run.received[1].type, 3);
  EXPECT_EQ(run.received[2].type, 5);
  expectOnlySentPages(run);
}

TEST(InavChain, SubframeFollowsTheNominalWordOrder) {
  const int expected[] = {2, 4, 6, 7, 8, 0, 0, 0, 0, 0, 1, 3, 5, 0, 0, 2, 4, 6, 9, 10};
  int i = 0;
  for (int expect : expected) EXPECT_EQ(nav::inavNominalWordType(2 * i++), expect) << "page at " << 2 * (i - 1) << " s";
}

class InavRoundTrip : public ::testing::TestWithParam<navtest::RoundTripCase> {};

TEST_P(InavRoundTrip, GivesBackEveryPageAndTheTimeOfEverySymbol) {
  const auto& c = GetParam();
  const Gst start{1300, c.start_tow_ms};
  const std::int64_t symbols = 16 * kPage;
  auto [run, rx] = runInav(start, symbols, navtest::NoisyChannel(c.sigma, c.gain, 42));
  expectOnlySentPages(run);
  // The lock needs two clean sync patterns, which noise may cost a page or two; from the
  // first page on, every whole page.
  ASSERT_FALSE(run.received.empty());
  EXPECT_LE(run.received.front().tx_start, 2 * kPage + 2 * kPage * (c.start_tow_ms % 2000 != 0));
  std::size_t whole = 0;
  for (const auto& [at, page] : run.sent) whole += at >= run.received.front().tx_start && at + kPage + 10 <= symbols;
  EXPECT_EQ(run.received.size(), whole);
  EXPECT_EQ(rx.counters().crc_failures, 0);
  const std::int64_t last = symbols - 1;
  ASSERT_TRUE(rx.gstAtSymbol(last).has_value());
  EXPECT_EQ(*rx.gstAtSymbol(last), nav::addMs(start, last * nav::inav::kSymbolMs));
  EXPECT_EQ(*rx.gstAtSymbol(0), start);
}

INSTANTIATE_TEST_SUITE_P(Cases, InavRoundTrip,
                         ::testing::Values(navtest::RoundTripCase{"clean", 0.0, 1.0, 0},
                                           navtest::RoundTripCase{"noisy", 0.5, 1.0, 24 * 1000},
                                           navtest::RoundTripCase{"inverted_noisy_mid_page", 0.5, -250.0, 30 * 1000 + 1236},
                                           navtest::RoundTripCase{"across_week_end", 0.4, 1.0, nav::kWeekMs - 9000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InavFaults, PhaseTurnMidPageLosesThatPageOnlyAndNeverGivesAWrongOne) {
  navtest::Impairment turn;
  const std::int64_t at = 3 * kPage + 377;  // inside the odd part of the fourth page
  turn.factor = [at](std::int64_t i) { return i < at ? 1.0 : -1.0; };
  auto [run, rx] = runInav(Gst{1300, 0}, 10 * kPage + 10, navtest::NoisyChannel(0.3, 1.0, 5), turn);
  expectOnlySentPages(run);
  std::vector<std::int64_t> starts;
  for (const auto& r : run.received) starts.push_back(r.tx_start);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 500, 1000, 2000, 2500, 3000, 3500, 4000, 4500}));
  EXPECT_EQ(rx.counters().parts_discarded, 1);
  EXPECT_EQ(rx.counters().sync_losses, 0);
}

TEST(InavFaults, PageFailingItsCrcIsCountedAndGivesNoTime) {
  // The first page is word 5, the only carrier of time before the spare word 2 s later.
  // Two columns of its odd part's interleaver arrive inverted: sixteen coded symbols in a
  // row (bits 40 to 47, inside the CRC's reach, clear of the even/odd and page type bits).
  navtest::Impairment burst;
  burst.factor = [](std::int64_t i) {
    const std::int64_t in_odd = i - (kPage / 2 + 10);
    const bool hit = in_odd >= 0 && in_odd < 240 && (in_odd % 30 == 10 || in_odd % 30 == 11);
    return hit ? -1.0 : 1.0;
  };
  nav::InavTransmitter tx(navtest::syntheticEphemeris(), Gst{1300, 24 * 1000});
  nav::InavReceiver rx;
  navtest::NoisyChannel channel(0.0, 1.0, 1);
  for (std::int64_t i = 0; i < kPage + 260; ++i) rx.push(channel(tx.next() * burst.factor(i)));
  EXPECT_EQ(rx.counters().crc_failures, 1);
  EXPECT_EQ(rx.counters().pages, 0);
  EXPECT_FALSE(rx.gstAtSymbol(0).has_value());
  bool got_page = false;
  for (std::int64_t i = kPage + 260; i < 2 * kPage + 10; ++i) got_page = rx.push(channel(tx.next()));
  ASSERT_TRUE(got_page);
  EXPECT_EQ(rx.page().type, 0);
  EXPECT_EQ(*rx.gstAtSymbol(0), (Gst{1300, 24 * 1000}));
}

TEST(InavFaults, LostLockDropsSyncAndTimeAndBothComeBack) {
  nav::InavTransmitter tx(navtest::syntheticEphemeris(), Gst{1300, 0});
  nav::InavReceiver rx;
  constexpr std::int64_t kResetAt = 4 * kPage + 123;
  navtest::Impairment lossOfLock;
  lossOfLock.before = [&rx](std::int64_t i) {
    if (i != kResetAt) return;
    rx.reset();
    EXPECT_FALSE(rx.pageSynchronised());
    EXPECT_FALSE(rx.gstAtSymbol(i).has_value());
  };
  const auto run = navtest::runStream<Word>(tx, rx, 12 * kPage + 10, navtest::NoisyChannel(0.3, 1.0, 8), lossOfLock,
                                            [](const nav::InavTransmitter& t) { return t.pageWord(); },
                                            [](const nav::InavPage& p) { return p.word; });
  expectOnlySentPages(run);
  std::vector<std::int64_t> starts;
  for (const auto& r : run.received) starts.push_back(r.tx_start / kPage);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(rx.counters().resets, 1);
  EXPECT_EQ(*rx.gstAtSymbol(12 * kPage), (Gst{1300, 12 * 2000}));
}

TEST(InavFaults, SlippedSymbolsLoseThePageSyncAndItIsFoundAgain) {
  navtest::Impairment slip;
  slip.dropped = [](std::int64_t i) { return i >= 5 * kPage + 100 && i < 5 * kPage + 137; };
  auto [run, rx] = runInav(Gst{1300, 0}, 14 * kPage + 10, navtest::NoisyChannel(0.3, 1.0, 9), slip);
  expectOnlySentPages(run);
  EXPECT_EQ(rx.counters().sync_losses, 1);
  ASSERT_FALSE(run.received.empty());
  EXPECT_EQ(run.received.back().tx_start, 13 * kPage);
  EXPECT_TRUE(run.received.back().gst.has_value());
}

}  // namespace

namespace {

TEST(InavFaults, SyncPatternsWithTwoWrongSymbolsKeepTheLockAndTheirPages) {
  // Once locked, every later pattern arrives with two symbols wrong: nothing is lost.
  navtest::Impairment bent;
  bent.factor = [](std::int64_t i) {
    const std::int64_t in_part = i % (kPage / 2);
    return i > kPage && (in_part == 3 || in_part == 8) ? -1.0 : 1.0;
  };
  auto [run, rx] = runInav(Gst{1300, 0}, 6 * kPage + 10, navtest::NoisyChannel(0.0, 1.0, 1), bent);
  expectOnlySentPages(run);
  EXPECT_EQ(run.received.size(), 6u);
  EXPECT_EQ(rx.counters().sync_losses, 0);
  EXPECT_EQ(rx.counters().parts_discarded, 0);
}

}  // namespace
