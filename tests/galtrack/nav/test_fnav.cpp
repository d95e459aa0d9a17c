// E5a-I F/NAV: the secondary-code symbol synchronisation, and pages from transmitter to
// receiver through noise, polarity and a phase turn, with the time of every symbol.
#include <gtest/gtest.h>

#include <array>

#include "galileo_codes.hpp"
#include "nav/fnav.hpp"
#include "nav_fixture.hpp"
#include "stream_harness.hpp"

namespace nav = galtrack::nav;
using nav::Gst;
using PageBits = std::array<nav::Bit, nav::fnav::kPageBits>;

namespace {

constexpr int kPage = nav::fnav::kPageSymbols;  // 500 symbols, 10 s

auto runFnav(Gst start, std::int64_t symbols, navtest::NoisyChannel channel, const navtest::Impairment& imp = {}) {
  nav::FnavTransmitter tx(navtest::syntheticEphemeris(), start);
  nav::FnavReceiver rx;
  auto run = navtest::runStream<PageBits>(tx, rx, symbols, channel, imp,
                                          [](const nav::FnavTransmitter& t) { return t.pageBits(); },
                                          [](const nav::FnavPage& p) { return p.bits; });
  return std::pair{std::move(run), rx};
}

TEST(FnavChain, PagesStartWithTheSyncPatternAndCarryTheEphemeris) {
  nav::FnavTransmitter tx(navtest::syntheticEphemeris(), Gst{1300, 0});
  const std::array<int, 12> sync{-1, 1, -1, -1, 1, -1, -1, -1, 1, 1, 1, 1};  // 101101110000
  std::array<int, 12> first{};
  for (auto& level : first) level = tx.next();
  EXPECT_EQ(first, sync);

  auto [run, rx] = runFnav(Gst{1300, 0}, 4 * kPage + 12, navtest::NoisyChannel(0.0, 1.0, 1));
  expectOnlySentPages(run);
  ASSERT_EQ(run.received.size(), 4u);
  nav::NavParameters got;
  for (const auto& page : run.received) nav::applyFields(nav::decodeFields(page.bits, nav::fnavPageLayout(page.type)), got);
  const auto eph = navtest::syntheticEphemeris();
  EXPECT_EQ(got.af0_s, eph.af0_s);
  EXPECT_EQ(got.omega_dot_scps, eph.omega_dot_scps);
  EXPECT_EQ(got.crs_m, eph.crs_m);
  EXPECT_EQ(got.a1g_sps, eph.a1g_sps);
  EXPECT_EQ(got.wn, 1300);
  EXPECT_EQ(got.tow_s, 30);  // page type 4 at 30 s
}

TEST(FnavChain, SubframeFollowsTheNominalPageOrder) {
  const int expected[] = {1, 2, 3, 4, 5, 1, 2, 3, 4, 6, 1};
  int i = 0;
  for (int expect : expected) EXPECT_EQ(nav::fnavNominalPageType(10 * i++), expect);
}

class FnavRoundTrip : public ::testing::TestWithParam<navtest::RoundTripCase> {};

TEST_P(FnavRoundTrip, GivesBackEveryPageAndTheTimeOfEverySymbol) {
  const auto& c = GetParam();
  const Gst start{1300, c.start_tow_ms};
  const std::int64_t symbols = 8 * kPage;
  auto [run, rx] = runFnav(start, symbols, navtest::NoisyChannel(c.sigma, c.gain, 4), {});
  expectOnlySentPages(run);
  ASSERT_FALSE(run.received.empty());
  EXPECT_LE(run.received.front().tx_start, 2 * kPage);
  std::size_t whole = 0;
  for (const auto& [at, page] : run.sent) whole += at >= run.received.front().tx_start && at + kPage + 12 <= symbols;
  EXPECT_EQ(run.received.size(), whole);
  EXPECT_EQ(rx.counters().crc_failures, 0);
  EXPECT_EQ(*rx.gstAtSymbol(symbols), nav::addMs(start, symbols * nav::fnav::kSymbolMs));
}

INSTANTIATE_TEST_SUITE_P(Cases, FnavRoundTrip,
                         ::testing::Values(navtest::RoundTripCase{"clean", 0.0, 1.0, 0},
                                           navtest::RoundTripCase{"noisy", 0.5, 1.0, 50 * 1000},
                                           navtest::RoundTripCase{"inverted_noisy_mid_page", 0.5, -0.01, 100 * 1000 + 4460}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FnavFaults, PhaseTurnMidPageLosesThatPageOnlyAndNeverGivesAWrongOne) {
  navtest::Impairment turn;
  turn.factor = [](std::int64_t i) { return i < 2 * kPage + 200 ? 1.0 : -1.0; };
  auto [run, rx] = runFnav(Gst{1300, 0}, 6 * kPage + 12, navtest::NoisyChannel(0.3, 1.0, 5), turn);
  expectOnlySentPages(run);
  std::vector<std::int64_t> starts;
  for (const auto& r : run.received) starts.push_back(r.tx_start / kPage);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(rx.counters().parts_discarded, 1);
}

TEST(SecondaryCodeSync, FindsTheCodePhaseAndDecodesPagesFromPrompts) {
  const auto cs20 = galcodes::secondaryCode(galcodes::Code::E5aI, 19);
  nav::SecondaryCodeSync code(cs20);
  nav::FnavTransmitter tx(navtest::syntheticEphemeris(), Gst{1300, 0});
  nav::FnavReceiver rx;
  navtest::NoisyChannel channel(2.0, 1.0, 12);  // per prompt; 20 prompts make a symbol
  constexpr int kLate = 7;                       // prompts of the first symbol before the stream starts
  int pages = 0;
  PageBits previous{}, current{};
  for (int s = 0; s < 3 * kPage + 12; ++s) {
    const double level = tx.next();
    if (tx.symbolsIntoPage() == 1) {
      previous = current;
      current = tx.pageBits();
    }
    for (int chip = 0; chip < 20; ++chip) {
      if (s == 0 && chip < kLate) continue;
      if (!code.push(channel(level * cs20[static_cast<std::size_t>(chip)]))) continue;
      EXPECT_EQ((code.symbolStartPrompt() + kLate) % 20, 0);
      if (rx.push(code.symbol())) {
        ++pages;
        EXPECT_EQ(rx.page().bits, previous) << "page " << pages;  // completed by the next page's sync
      }
    }
  }
  EXPECT_TRUE(code.synchronised());
  EXPECT_EQ(pages, 2);  // the first is read while the phase is sought
}

TEST(SecondaryCodeSync, RefusesACodeOfAnotherLength) {
  const std::vector<float> short_code(19, 1.0f);
  EXPECT_THROW(nav::SecondaryCodeSync{short_code}, std::invalid_argument);
  std::vector<float> zero_chip(20, 1.0f);
  zero_chip[3] = 0.0f;
  EXPECT_THROW(nav::SecondaryCodeSync{zero_chip}, std::invalid_argument);
}

}  // namespace

namespace {

TEST(FnavPromptReceiver, GivesEveryCodePeriodItsTimeAndFindsItAgainAfterAReset) {
  const auto cs20 = galcodes::secondaryCode(galcodes::Code::E5aI, 3);
  nav::FnavPromptReceiver rx(cs20);
  const Gst start{1300, 0};
  nav::FnavTransmitter tx(navtest::syntheticEphemeris(), start);
  navtest::NoisyChannel channel(1.5, 1.0, 21);
  constexpr int kLate = 13;  // prompt 0 is chip 13 of the first symbol
  const std::int64_t reset_at = 3 * kPage * 20;
  std::int64_t prompt = 0;
  std::vector<std::int64_t> page_prompts;
  for (int s = 0; s < 8 * kPage + 12; ++s) {
    const double level = tx.next();
    for (int chip = 0; chip < 20; ++chip) {
      if (s == 0 && chip < kLate) continue;
      if (prompt == reset_at) {
        rx.reset();
        EXPECT_FALSE(rx.gstAtPrompt(prompt).has_value());
      }
      if (rx.push(channel(level * cs20[static_cast<std::size_t>(chip)])))
        page_prompts.push_back(rx.promptOfSymbol(rx.page().start_symbol));
      ++prompt;
    }
  }
  // Pages before and after the reset, each placed at the prompt its sync pattern began.
  ASSERT_GE(page_prompts.size(), 5u);
  for (std::int64_t p : page_prompts) EXPECT_EQ((p + kLate) % (kPage * 20), 0) << p;
  EXPECT_GT(page_prompts.back(), reset_at);
  EXPECT_EQ(rx.counters().resets, 1);
  for (std::int64_t p : {std::int64_t{0}, reset_at + 7, prompt - 1})
    EXPECT_EQ(rx.gstAtPrompt(p), nav::addMs(start, p + kLate)) << "prompt " << p;
}

}  // namespace
