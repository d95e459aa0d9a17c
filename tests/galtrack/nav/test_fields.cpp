// Field positions, signs and scale factors of the decoded words and pages, checked against
// bit positions and values worked out by hand from the ICD's bit allocation tables.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "nav/fields.hpp"

namespace nav = galtrack::nav;
using nav::Bit;
using nav::NavParameters;

namespace {

struct FieldCase {
  const char* what;
  bool fnav;
  int type;
  int first_bit;  // counted from the type's first bit
  int width;
  std::uint64_t raw;
  double NavParameters::*member;
  double value;
};

const FieldCase kCases[] = {
    {"I/NAV 1 IODnav", false, 1, 6, 10, 1023, &NavParameters::iod_nav, 1023},
    {"I/NAV 1 t0e", false, 1, 16, 14, 10079, &NavParameters::t0e_s, 604740},
    {"I/NAV 1 M0 most negative", false, 1, 30, 32, 0x80000000u, &NavParameters::m0_sc, -1.0},
    {"I/NAV 1 e", false, 1, 62, 32, 0x00200000u, &NavParameters::e, 1.0 / 4096},
    {"I/NAV 1 sqrtA", false, 1, 94, 32, 0xA1B2C3D4u, &NavParameters::sqrt_a_sqrtm, 2712847316.0 / 524288},
    {"I/NAV 2 idot -1 lsb", false, 2, 112, 14, 0x3FFF, &NavParameters::idot_scps, -1.0 / 8796093022208.0},
    {"I/NAV 3 OMEGAdot", false, 3, 16, 24, 0x800000, &NavParameters::omega_dot_scps, -8388608.0 / 8796093022208.0},
    {"I/NAV 3 Crs", false, 3, 104, 16, 0x0021, &NavParameters::crs_m, 33.0 / 32},
    {"I/NAV 3 SISA", false, 3, 120, 8, 107, &NavParameters::sisa_e1e5b, 107},
    {"I/NAV 4 SVID", false, 4, 16, 6, 36, &NavParameters::svid, 36},
    {"I/NAV 4 t0c", false, 4, 54, 14, 100, &NavParameters::t0c_s, 6000},
    {"I/NAV 4 af0 sign bit", false, 4, 68, 31, 0x40000000u, &NavParameters::af0_s, -0.0625},
    {"I/NAV 4 af1", false, 4, 99, 21, 0x000400, &NavParameters::af1_sps, 1024.0 / 70368744177664.0},
    {"I/NAV 4 af2 -1 lsb", false, 4, 120, 6, 0x3F, &NavParameters::af2_sps2, -std::ldexp(1.0, -59)},
    {"I/NAV 5 ai0", false, 5, 6, 11, 0x7FF, &NavParameters::ai0_sfu, 511.75},
    {"I/NAV 5 ai1", false, 5, 17, 11, 0x400, &NavParameters::ai1_sfu_per_deg, -4.0},
    {"I/NAV 5 ai2", false, 5, 28, 14, 0x0001, &NavParameters::ai2_sfu_per_deg2, 1.0 / 32768},
    {"I/NAV 5 BGD E1-E5a -1 lsb", false, 5, 47, 10, 0x3FF, &NavParameters::bgd_e1e5a_s, -1.0 / 4294967296.0},
    {"I/NAV 5 BGD E1-E5b", false, 5, 57, 10, 0x1FF, &NavParameters::bgd_e1e5b_s, 511.0 / 4294967296.0},
    {"I/NAV 5 E1-B health", false, 5, 69, 2, 3, &NavParameters::e1b_hs, 3},
    {"I/NAV 5 WN", false, 5, 73, 12, 1234, &NavParameters::wn, 1234},
    {"I/NAV 5 TOW", false, 5, 85, 20, 604799, &NavParameters::tow_s, 604799},
    {"I/NAV 6 A0", false, 6, 6, 32, 0xFFFFFFFFu, &NavParameters::a0_s, -1.0 / 1073741824.0},
    {"I/NAV 6 t0t", false, 6, 70, 8, 255, &NavParameters::t0t_s, 918000},
    {"I/NAV 6 dtLSF", false, 6, 97, 8, 0xEE, &NavParameters::dt_lsf_s, -18},
    {"I/NAV 6 TOW", false, 6, 105, 20, 86400, &NavParameters::tow_s, 86400},
    {"I/NAV 0 TOW", false, 0, 108, 20, 30, &NavParameters::tow_s, 30},
    {"F/NAV 1 af0", true, 1, 36, 31, 0x00000001u, &NavParameters::af0_s, std::ldexp(1.0, -34)},
    {"F/NAV 1 SISA", true, 1, 94, 8, 255, &NavParameters::sisa_e1e5a, 255},
    {"F/NAV 1 E5a health", true, 1, 153, 2, 2, &NavParameters::e5a_hs, 2},
    {"F/NAV 1 TOW", true, 1, 167, 20, 12345, &NavParameters::tow_s, 12345},
    {"F/NAV 2 M0", true, 2, 16, 32, 0x40000000u, &NavParameters::m0_sc, 0.5},
    {"F/NAV 2 sqrtA", true, 2, 104, 32, 0xA1B2C3D4u, &NavParameters::sqrt_a_sqrtm, 2712847316.0 / 524288},
    {"F/NAV 3 t0e", true, 3, 160, 14, 2, &NavParameters::t0e_s, 120},
    {"F/NAV 3 WN", true, 3, 174, 12, 4095, &NavParameters::wn, 4095},
    {"F/NAV 4 t0G", true, 4, 147, 8, 3, &NavParameters::t0g_s, 10800},
    {"F/NAV 4 A0G", true, 4, 155, 16, 0x8000, &NavParameters::a0g_s, -32768.0 / 34359738368.0},
    {"F/NAV 4 A1G", true, 4, 171, 12, 0x800, &NavParameters::a1g_sps, -2048.0 * std::ldexp(1.0, -51)},
    {"F/NAV 4 WN0G", true, 4, 183, 6, 63, &NavParameters::wn0g, 63},
    {"F/NAV 4 TOW", true, 4, 189, 20, 1, &NavParameters::tow_s, 1},
};

class FieldTable : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldTable, DecodesFromTheIcdBitPositionWithScaleAndSign) {
  const FieldCase& c = GetParam();
  std::array<Bit, 244> bits{};
  nav::writeField(bits, 0, nav::kTypeBits, static_cast<std::uint64_t>(c.type));
  nav::writeField(bits, c.first_bit, c.width, c.raw);
  const auto layout = c.fnav ? nav::fnavPageLayout(c.type) : nav::inavWordLayout(c.type);
  const auto decoded = nav::decodeFields(bits, layout);
  EXPECT_EQ(decoded.type, c.type);
  const auto* field = decoded.find(c.member);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->value, c.value);
  for (const auto& other : decoded.fields())  // nothing else picked up the bits
    if (other.spec->member != c.member) {
      EXPECT_EQ(other.raw, 0) << other.spec->name;
    }

  // Encoding the decoded value gives back the same bits.
  NavParameters params;
  nav::applyFields(decoded, params);
  std::array<Bit, 244> again{};
  nav::encodeFields(params, c.type, layout, std::span(again).first(c.fnav ? 214 : 128));
  EXPECT_EQ(again, bits);
}

INSTANTIATE_TEST_SUITE_P(Icd, FieldTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.what;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(FieldEncoding, RefusesValuesThatDoNotFitNamingTheField) {
  NavParameters params;
  params.e = 1.0;  // 32 bits of 2^-33 reach only 0.5
  std::array<Bit, 128> bits{};
  try {
    nav::encodeFields(params, 1, nav::inavWordLayout(1), bits);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "navigation field e out of range: 1.000000");
  }
  params.e = 0.0;
  params.af2_sps2 = -33 * std::ldexp(1.0, -59);  // 6 signed bits stop at -32
  EXPECT_THROW(nav::encodeFields(params, 4, nav::inavWordLayout(4), bits), std::invalid_argument);
  params.af2_sps2 = std::nan("");
  EXPECT_THROW(nav::encodeFields(params, 4, nav::inavWordLayout(4), bits), std::invalid_argument);
}

TEST(FieldEncoding, TypesWithoutLayoutCarryOnlyTheirType) {
  EXPECT_TRUE(nav::inavWordLayout(7).empty());
  EXPECT_TRUE(nav::fnavPageLayout(5).empty());
  std::array<Bit, 128> bits{};
  bits.fill(1);
  nav::encodeFields(NavParameters{}, 63, nav::inavWordLayout(63), bits);
  EXPECT_EQ(nav::readUnsigned(bits, 0, 6), 63u);
  EXPECT_EQ(nav::readUnsigned(bits, 6, 64), 0u);
}

}  // namespace
