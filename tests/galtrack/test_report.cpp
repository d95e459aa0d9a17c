// The summary of a run from its records: lock events, the steady state, and no value
// where a run has none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report.hpp"

namespace galtrack {
namespace {

// Records 1/8 s apart (exact in binary) whose lock follows `pattern` ('L' locked, '-' not), C/N0 40 dB-Hz,
// the Doppler 0.5 Hz above and the code 0.25 chip ahead of a truth of 0 and 10.
std::vector<Record> records(const std::string& pattern) {
  std::vector<Record> out;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    Record r;
    r.time = static_cast<double>(k + 1) / 8.0;
    r.phaseLock = r.codeLock = pattern[k] == 'L';
    r.cn0DbHz = 40.0;
    r.dopplerHz = 0.5;
    r.filteredDopplerHz = -0.25;
    r.codePhaseChips = 10.25;
    out.push_back(r);
  }
  return out;
}

std::vector<TruthAt> truthFor(std::size_t n) { return std::vector<TruthAt>(n, TruthAt{10.0, 0.0}); }

TEST(Summary, LockEventsInOrderWithTheirTimes) {
  const auto rs = records("--LL-LLL--LLLLLLLLL");
  const Summary s = summarise(rs, {}, 4092.0, std::nullopt);
  ASSERT_EQ(s.lockEvents.size(), 5u);
  const LockEvent::Kind want[] = {LockEvent::Kind::Lock, LockEvent::Kind::Loss, LockEvent::Kind::Regain,
                                  LockEvent::Kind::Loss, LockEvent::Kind::Regain};
  const std::size_t at[] = {2, 4, 5, 8, 10};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(s.lockEvents[k].kind, want[k]) << k;
    EXPECT_EQ(s.lockEvents[k].timeSeconds, rs[at[k]].time) << k;
  }
  EXPECT_EQ(s.lockLosses, 2);
  EXPECT_EQ(*s.firstLockSeconds, rs[2].time);
  EXPECT_EQ(*s.lockSeconds, rs[10].time);
  const std::string text = formatSummary(s);
  const std::size_t line = text.find("lock events:");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_EQ(text.substr(line, text.find('\n', line) + 1 - line),
            "lock events: lock at 0.375 s, loss at 0.625 s, regain at 0.750 s, loss at 1.125 s, regain at 1.375 s\n");
}

// From the settled lock or the middle of the run, whichever is later; none in a run that
// ends before its loops settle.
TEST(Summary, SteadyStateStartsAtTheSettledLockOrTheMiddleOfTheRun) {
  struct Case {
    const char* pattern;
    std::optional<double> from;
  };
  for (const Case& c : {Case{"-LLLLLLLLLLLLLLLLLLLLLLL", 1.5}, Case{"--LLLLLLLLLL", 0.875}, Case{"-LLL", std::nullopt}}) {
    const Summary s = summarise(records(c.pattern), {}, 4092.0, std::nullopt);
    EXPECT_EQ(s.steadyFromSeconds, c.from) << c.pattern;
  }
}

TEST(Summary, SteadyStateAndErrorsAgainstTheTruth) {
  const auto rs = records("-LLLLLLLLLLL");
  const Summary s = summarise(rs, truthFor(rs.size()), 4092.0, 41.0);
  ASSERT_TRUE(s.steadyFromSeconds);
  EXPECT_EQ(*s.steadyFromSeconds, rs[1].time + kSettleSeconds);
  EXPECT_EQ(s.steadyCount, 7u);
  EXPECT_DOUBLE_EQ(*s.meanCn0DbHz, 40.0);
  EXPECT_DOUBLE_EQ(*s.cn0ErrorDb, -1.0);
  EXPECT_DOUBLE_EQ(*s.dopplerRmsHz, 0.5);
  EXPECT_DOUBLE_EQ(*s.dopplerBiasHz, 0.5);
  EXPECT_DOUBLE_EQ(*s.filteredDopplerRmsHz, 0.25);
  EXPECT_DOUBLE_EQ(*s.filteredDopplerBiasHz, -0.25);
  EXPECT_DOUBLE_EQ(*s.codeRmsChips, 0.25);
}

// What a run does not have stays empty instead of reading as a zero.
TEST(Summary, NoValueWhereTheRunHasNone) {
  struct Case {
    const char* name;
    std::string pattern;
    bool simulated;
    bool lasting;
  };
  for (const Case& c : {Case{"never locked", "------", true, false}, Case{"lock lost at the end", "-LLLL--", true, false},
                        Case{"recording", "-LLLLLLLL", false, true}}) {
    SCOPED_TRACE(c.name);
    const auto rs = records(c.pattern);
    const Summary s = summarise(rs, c.simulated ? truthFor(rs.size()) : std::vector<TruthAt>{}, 4092.0,
                                c.simulated ? std::optional<double>(45.0) : std::nullopt);
    EXPECT_EQ(s.lockSeconds.has_value(), c.lasting);
    EXPECT_EQ(s.steadyFromSeconds.has_value(), c.lasting);
    EXPECT_EQ(s.meanCn0DbHz.has_value(), c.lasting);
    EXPECT_EQ(s.truthCn0DbHz.has_value(), c.simulated);
    EXPECT_FALSE(s.dopplerRmsHz);
    EXPECT_FALSE(s.codeRmsChips);
    EXPECT_FALSE(s.cn0ErrorDb);
  }
}

}  // namespace
}  // namespace galtrack
