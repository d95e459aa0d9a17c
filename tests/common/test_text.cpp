// How both tools show the user's names and text inside a one-line message.
#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace {

struct Shown {
  const char* what;
  std::string name;
  std::string asShown;  // by shownName
};

// Printable names stay as typed; any character that could end the line or drive a
// terminal puts the whole name in quotes with that character, quotes and backslashes
// escaped.
TEST(ShownName, EscapesWhatATerminalWouldActOnAndNothingElse) {
  const Shown cases[] = {
      {"plain", "out/run 1.csv", "out/run 1.csv"},
      {"printable quote and backslash", "a\"b\\c", "a\"b\\c"},
      {"UTF-8 letters and emoji", "r\xC3\xA9sultat-\xF0\x9F\x9B\xB0", "r\xC3\xA9sultat-\xF0\x9F\x9B\xB0"},
      {"newline", "a\nb", "\"a\\nb\""},
      {"tab and carriage return", "a\tb\r", "\"a\\tb\\r\""},
      {"terminal escape", "x\x1b[2J", "\"x\\x1b[2J\""},
      {"bell and DEL", "\x07z\x7f", "\"\\x07z\\x7f\""},
      {"C1 control in UTF-8", "a\xC2\x9B" "31m", "\"a\\xc2\\x9b31m\""},
      {"stray byte", "a\xFF", "\"a\\xff\""},
      {"UTF-8 cut short", "a\xE2\x82", "\"a\\xe2\\x82\""},
      {"overlong form", "\xC0\xAF", "\"\\xc0\\xaf\""},
      {"quotes and backslashes beside a control", "\"a\\\n", "\"\\\"a\\\\\\n\""},
      {"empty", "", ""},
  };
  for (const Shown& c : cases) EXPECT_EQ(toolkit::shownName(c.name), c.asShown) << c.what;
}

// A cut falls between two characters, never inside an escape or a UTF-8 sequence, and
// what is left with the mark stays within the limit.
TEST(EscapedForLine, CutsBetweenCharactersWithinTheLimit) {
  EXPECT_EQ(toolkit::escapedForLine("abcdef", 6), "abcdef");
  EXPECT_EQ(toolkit::escapedForLine("abcdefg", 6), "abc...");
  EXPECT_EQ(toolkit::escapedForLine("ab\ncdefg", 7), "ab\\n...");
  EXPECT_EQ(toolkit::escapedForLine("abc\ndefg", 7), "abc...");
  EXPECT_EQ(toolkit::escapedForLine("ab\xC3\xA9\xC3\xA9xyz", 7), "ab\xC3\xA9...");
  EXPECT_EQ(toolkit::escapedForLine("\"q\\", 10), "\"q\\") << "outside quotes only controls are escaped";
  EXPECT_EQ(toolkit::quotedForLine("a\x1b"), "'a\\x1b'");
}

}  // namespace
