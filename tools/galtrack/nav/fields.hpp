// The broadcast parameters of a Galileo satellite and where each one sits in the I/NAV
// words and F/NAV pages: one table of fields (width, sign, scale factor, unit) per word or
// page type, used both to decode received words and to build transmitted ones.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nav/bits.hpp"

namespace galtrack::nav {

// Every value in the unit its field states: angles in semicircles as broadcast, times in
// seconds, the ionospheric coefficients in solar flux units, flags and counters as numbers.
struct NavParameters {
  // Ephemeris
  double iod_nav = 0;
  double t0e_s = 0;
  double m0_sc = 0;
  double e = 0;
  double sqrt_a_sqrtm = 0;
  double omega0_sc = 0;
  double i0_sc = 0;
  double omega_sc = 0;
  double idot_scps = 0;
  double omega_dot_scps = 0;
  double delta_n_scps = 0;
  double cuc_rad = 0, cus_rad = 0;
  double crc_m = 0, crs_m = 0;
  double cic_rad = 0, cis_rad = 0;
  // Clock
  double svid = 0;
  double t0c_s = 0;
  double af0_s = 0;
  double af1_sps = 0;
  double af2_sps2 = 0;
  double sisa_e1e5b = 0;
  double sisa_e1e5a = 0;
  // Ionosphere (NeQuick) and group delays
  double ai0_sfu = 0, ai1_sfu_per_deg = 0, ai2_sfu_per_deg2 = 0;
  double region_flags = 0;
  double bgd_e1e5a_s = 0, bgd_e1e5b_s = 0;
  // Health and validity
  double e5b_hs = 0, e1b_hs = 0, e5a_hs = 0;
  double e5b_dvs = 0, e1b_dvs = 0, e5a_dvs = 0;
  // GST, GST-UTC and GST-GPS
  double wn = 0;
  double tow_s = 0;
  double time_valid = 0;  // word type 0: 2 when its WN and TOW are valid
  double a0_s = 0, a1_sps = 0;
  double dt_ls_s = 0, t0t_s = 0, wn_t = 0, wn_lsf = 0, dn = 0, dt_lsf_s = 0;
  double t0g_s = 0, a0g_s = 0, a1g_sps = 0, wn0g = 0;
};

struct FieldSpec {
  const char* name;   // as in the ICD's tables; "spare" for unused bits
  int bits;
  bool is_signed;     // two's complement
  double scale;       // value = raw * scale
  const char* unit;   // "" for numbers without a unit
  double NavParameters::*member;  // nullptr for spare bits
};

inline constexpr int kTypeBits = 6;  // every word and page starts with its type

// The fields that follow the type, in transmission order; empty for types not decoded.
// I/NAV words: 128 bits. F/NAV pages: 214 bits before the CRC.
std::span<const FieldSpec> inavWordLayout(int type);
std::span<const FieldSpec> fnavPageLayout(int type);

struct FieldValue {
  const FieldSpec* spec;
  std::int64_t raw;
  double value;
};

// The decoded fields of one word or page, spares left out.
struct DecodedFields {
  static constexpr int kMaxFields = 24;
  int type = -1;
  int count = 0;
  std::array<FieldValue, kMaxFields> items{};

  std::span<const FieldValue> fields() const { return std::span(items).first(static_cast<std::size_t>(count)); }
  // The field of that member, or nullptr when this type does not carry it.
  const FieldValue* find(double NavParameters::*member) const;
};

// Reads the type and the fields of its layout from `bits` (which starts at the type).
DecodedFields decodeFields(std::span<const Bit> bits, std::span<const FieldSpec> layout);

// Writes every decoded value into its member.
void applyFields(const DecodedFields& decoded, NavParameters& params);

// Writes the type and the fields of its layout from `params`, every other bit of `bits`
// zero; each value is divided by its scale factor and rounded to the nearest integer.
// Throws std::invalid_argument naming the field when a value does not fit its bits.
void encodeFields(const NavParameters& params, int type, std::span<const FieldSpec> layout, std::span<Bit> bits);

}  // namespace galtrack::nav
