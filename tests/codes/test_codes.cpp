#include "galileo_codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using galcodes::Code;

using galcodes::Band;

namespace {

// Every code of the table of signals, so that a further row is checked like these.
std::vector<Code> allCodes() {
  std::vector<Code> codes;
  for (const galcodes::CodeInfo& info : galcodes::kCodes) codes.push_back(info.code);
  return codes;
}

// Test-side decoding of an ICD hex string, MSB first, logic 1 -> -1.
std::vector<float> chipsFromHex(const std::string& hex, std::size_t chips) {
  std::vector<float> out;
  for (char c : hex) {
    const int v = std::stoi(std::string(1, c), nullptr, 16);
    for (int b = 3; b >= 0; --b) out.push_back(((v >> b) & 1) ? -1.0f : 1.0f);
  }
  out.resize(chips);
  return out;
}

std::vector<std::string> dataLines(const std::string& file) {
  std::ifstream in(std::string(GALILEO_SOURCE_DIR) + "/data/galileo/" + file);
  EXPECT_TRUE(in) << file;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(Codes, NamesRoundTripAndUnknownNamesAreRejected) {
  for (const Code c : allCodes()) {
    EXPECT_EQ(galcodes::parseCode(galcodes::codeName(c)), c);
  }
  EXPECT_EQ(galcodes::parseCode("E5AQ"), Code::E5aQ);
  EXPECT_FALSE(galcodes::parseCode("e5b"));
  EXPECT_FALSE(galcodes::parseCode(""));
  EXPECT_FALSE(galcodes::parseCode("e1bc"));
}

TEST(Signals, EveryRowIsFoundByItsNameAndNothingElseIs) {
  for (const galcodes::SignalInfo& s : galcodes::kSignals) {
    std::string upper(s.name);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(galcodes::parseBand(upper), s.band) << s.name;
    EXPECT_EQ(&galcodes::signalInfo(s.band), &s);
    EXPECT_EQ(galcodes::bandFromIndex(static_cast<long>(s.band)), s.band);
    // Both components are codes of this signal, of its length.
    for (const Code c : {s.data, s.pilot}) EXPECT_EQ(galcodes::codeLength(c), s.codeLength) << s.name;
  }
  EXPECT_FALSE(galcodes::parseBand("e5b"));
  EXPECT_FALSE(galcodes::parseBand("e1b"));
  EXPECT_FALSE(galcodes::bandFromIndex(-1));
  EXPECT_FALSE(galcodes::bandFromIndex(static_cast<long>(galcodes::kBandCount)));
}

TEST(Signals, AnIdentifierOutsideTheTableThrowsInsteadOfReadingAnotherRow) {
  EXPECT_THROW(galcodes::signalInfo(static_cast<Band>(galcodes::kBandCount)), std::out_of_range);
  EXPECT_THROW(galcodes::signalInfo(static_cast<Band>(-1)), std::out_of_range);
  EXPECT_THROW(galcodes::codeInfo(static_cast<Code>(galcodes::kCodeCount)), std::out_of_range);
  EXPECT_THROW(galcodes::primaryCode(static_cast<Code>(galcodes::kCodeCount), 1), std::out_of_range);
}

struct FirstWord {
  Code code;
  int length;
  const char* hex;  // first 32 chips of PRN 1 as published
};

TEST(Codes, Prn1StartsWithThePublishedWordAndHasTheRightLength) {
  const FirstWord cases[] = {
      {Code::E1B, 4092, "F5D71013"},
      {Code::E1C, 4092, "B39340CA"},
      {Code::E5aI, 10230, "3CEA9DA7"},
      {Code::E5aQ, 10230, "515537AD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(galcodes::codeName(c.code)));
    EXPECT_EQ(galcodes::codeLength(c.code), c.length);
    const auto code = galcodes::primaryCode(c.code, 1);
    ASSERT_EQ(code.size(), static_cast<std::size_t>(c.length));
    const auto expect = chipsFromHex(c.hex, 32);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), code.begin()));
  }
}

TEST(Codes, EveryE1CodeIsBalancedWith2046Ones) {
  for (Code c : {Code::E1B, Code::E1C}) {
    for (int prn = 1; prn <= galcodes::kMaxPrn; ++prn) {
      const auto code = galcodes::primaryCode(c, prn);
      EXPECT_EQ(std::count(code.begin(), code.end(), -1.0f), 2046)
          << galcodes::codeName(c) << " PRN " << prn;
    }
  }
}

// Catches a generator that shifts, truncates or reorders lines.
TEST(Codes, EveryPrnMatchesItsLineInTheDataFile) {
  for (const Code c : allCodes()) {
    const auto lines = dataLines(std::string(galcodes::codeName(c)) + ".hex");
    ASSERT_EQ(lines.size(), 50u);
    for (int prn = 1; prn <= galcodes::kMaxPrn; ++prn) {
      const auto n = static_cast<std::size_t>(galcodes::codeLength(c));
      EXPECT_EQ(galcodes::primaryCode(c, prn), chipsFromHex(lines[prn - 1], n))
          << galcodes::codeName(c) << " PRN " << prn;
    }
  }
}

// The E5a lines carry 10232 bits: the last chip of the code is bit 2 of the last digit,
// and the two bits below it are padding.
TEST(Codes, E5aPaddingBitsAreNotChips) {
  for (Code c : {Code::E5aI, Code::E5aQ}) {
    const auto lines = dataLines(std::string(galcodes::codeName(c)) + ".hex");
    for (int prn = 1; prn <= galcodes::kMaxPrn; ++prn) {
      const int last = std::stoi(lines[prn - 1].substr(2557, 1), nullptr, 16);
      ASSERT_EQ(last & 3, 0);
      const auto code = galcodes::primaryCode(c, prn);
      ASSERT_EQ(code.size(), 10230u);
      EXPECT_EQ(code[10229], (last & 4) ? -1.0f : 1.0f);
      EXPECT_EQ(code[10228], (last & 8) ? -1.0f : 1.0f);
    }
  }
}

TEST(Codes, PrnOutsideTheTableThrows) {
  for (const Code c : allCodes()) {
    for (int prn : {0, -1, 51, 1000}) {
      EXPECT_THROW(galcodes::primaryCode(c, prn), std::out_of_range);
      EXPECT_THROW(galcodes::secondaryCode(c, prn), std::out_of_range);
    }
    EXPECT_NO_THROW(galcodes::primaryCode(c, 50));
  }
}

TEST(Codes, SecondaryCodes) {
  EXPECT_TRUE(galcodes::secondaryCode(Code::E1B, 7).empty());

  // CS25 0011100..., CS20 10000100..., the same for every PRN.
  const auto cs25 = galcodes::secondaryCode(Code::E1C, 1);
  ASSERT_EQ(cs25.size(), 25u);
  EXPECT_EQ(std::vector<float>(cs25.begin(), cs25.begin() + 6),
            (std::vector<float>{1, 1, -1, -1, -1, 1}));
  EXPECT_EQ(cs25.back(), 1.0f);
  EXPECT_EQ(galcodes::secondaryCode(Code::E1C, 50), cs25);

  const auto cs20 = galcodes::secondaryCode(Code::E5aI, 3);
  ASSERT_EQ(cs20.size(), 20u);
  EXPECT_EQ(std::vector<float>(cs20.begin(), cs20.begin() + 6),
            (std::vector<float>{-1, 1, 1, 1, 1, -1}));
  EXPECT_EQ(cs20.back(), -1.0f);

  // CS100 differs per PRN; PRN 1 in the ICD's hex notation.
  const auto cs100 = galcodes::secondaryCode(Code::E5aQ, 1);
  EXPECT_EQ(cs100, chipsFromHex("83F6F69D8F6E15411FB8C9B1C", 100));
  EXPECT_NE(galcodes::secondaryCode(Code::E5aQ, 2), cs100);
  EXPECT_EQ(galcodes::secondaryCode(Code::E5aQ, 50).size(), 100u);
}
