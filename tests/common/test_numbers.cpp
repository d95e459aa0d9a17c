// The number text of both tools' CSV: shortest, and read back to the same bits.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>

#include "common/numbers.hpp"

namespace {

template <class F>
std::string text(F v) {
  char buf[toolkit::kMaxNumberChars];
  return std::string(buf, toolkit::formatNumber(buf, v));
}

template <class F, class U>
U roundTrip(U bits) {
  const std::string s = text(std::bit_cast<F>(bits));
  F back{};
  EXPECT_TRUE(toolkit::parseNumber(s.data(), s.data() + s.size(), back)) << s;
  return std::bit_cast<U>(back);
}

struct FloatText {
  uint32_t bits;
  const char* text;
};

TEST(NumberText, SingleValuesReadAsThemselves) {
  const FloatText cases[] = {
      {0x00000000u, "0"},     {0x80000000u, "-0"},  {0x7f800000u, "inf"},          {0xff800000u, "-inf"},
      {0x7fc00000u, "nan"},   {0xffc00000u, "-nan"}, {0x7fc00001u, "nan(0x400001)"}, {0x7f800001u, "nan(0x1)"},
      {0x3f800000u, "1"},     {0xbf800000u, "-1"},  {0x3eaaaaabu, "0.33333334"},   {0x00000001u, "1e-45"},
      {0x7f7fffffu, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(std::bit_cast<float>(c.bits)), c.text);
    EXPECT_EQ(roundTrip<float>(c.bits), c.bits) << c.text;
  }
}

TEST(NumberText, DoubleValuesReadAsThemselves) {
  const uint64_t cases[] = {0x0ull, 0x8000000000000000ull, 0x7ff0000000000000ull, 0xfff8000000000000ull,
                            0x7ff8000000000001ull, 0x0000000000000001ull, 0x7fefffffffffffffull};
  for (uint64_t bits : cases) EXPECT_EQ(roundTrip<double>(bits), bits) << text(std::bit_cast<double>(bits));
  EXPECT_EQ(text(2.4437927663734114e-08), "2.4437927663734114e-08");
  EXPECT_EQ(text(-1.0), "-1");
}

TEST(NumberText, RandomBitPatternsSurvive) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t r = rng();
    const uint32_t f = static_cast<uint32_t>(r);
    ASSERT_EQ(roundTrip<float>(f), f) << text(std::bit_cast<float>(f));
    ASSERT_EQ(roundTrip<double>(r), r) << text(std::bit_cast<double>(r));
  }
}

TEST(NumberText, TextThatIsNotANumberIsRefused) {
  for (std::string s : {"", "1x", "nan(", "nan(0x0)", "nan(0x800000)", "--1", "inf "}) {
    float v;
    EXPECT_FALSE(toolkit::parseNumber(s.data(), s.data() + s.size(), v)) << s;
  }
}

}  // namespace
