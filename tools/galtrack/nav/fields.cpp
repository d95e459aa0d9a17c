#include "nav/fields.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace galtrack::nav {
namespace {

using P = NavParameters;

constexpr FieldSpec spare(int bits) { return {"spare", bits, false, 1.0, "", nullptr}; }
constexpr FieldSpec u(const char* name, int bits, double scale, const char* unit, double P::*m) {
  return {name, bits, false, scale, unit, m};
}
constexpr FieldSpec s(const char* name, int bits, double scale, const char* unit, double P::*m) {
  return {name, bits, true, scale, unit, m};
}

// Fields that several words and pages share, defined once.
constexpr FieldSpec kIodNav = u("IODnav", 10, 1, "", &P::iod_nav);
constexpr FieldSpec kT0e = u("t0e", 14, 60, "s", &P::t0e_s);
constexpr FieldSpec kM0 = s("M0", 32, 0x1p-31, "semicircles", &P::m0_sc);
constexpr FieldSpec kE = u("e", 32, 0x1p-33, "", &P::e);
constexpr FieldSpec kSqrtA = u("sqrtA", 32, 0x1p-19, "m^0.5", &P::sqrt_a_sqrtm);
constexpr FieldSpec kOmega0 = s("OMEGA0", 32, 0x1p-31, "semicircles", &P::omega0_sc);
constexpr FieldSpec kI0 = s("i0", 32, 0x1p-31, "semicircles", &P::i0_sc);
constexpr FieldSpec kOmega = s("omega", 32, 0x1p-31, "semicircles", &P::omega_sc);
constexpr FieldSpec kIdot = s("idot", 14, 0x1p-43, "semicircles/s", &P::idot_scps);
constexpr FieldSpec kOmegaDot = s("OMEGAdot", 24, 0x1p-43, "semicircles/s", &P::omega_dot_scps);
constexpr FieldSpec kDeltaN = s("delta_n", 16, 0x1p-43, "semicircles/s", &P::delta_n_scps);
constexpr FieldSpec kCuc = s("Cuc", 16, 0x1p-29, "rad", &P::cuc_rad);
constexpr FieldSpec kCus = s("Cus", 16, 0x1p-29, "rad", &P::cus_rad);
constexpr FieldSpec kCrc = s("Crc", 16, 0x1p-5, "m", &P::crc_m);
constexpr FieldSpec kCrs = s("Crs", 16, 0x1p-5, "m", &P::crs_m);
constexpr FieldSpec kCic = s("Cic", 16, 0x1p-29, "rad", &P::cic_rad);
constexpr FieldSpec kCis = s("Cis", 16, 0x1p-29, "rad", &P::cis_rad);
constexpr FieldSpec kSvid = u("SVID", 6, 1, "", &P::svid);
constexpr FieldSpec kT0c = u("t0c", 14, 60, "s", &P::t0c_s);
constexpr FieldSpec kAf0 = s("af0", 31, 0x1p-34, "s", &P::af0_s);
constexpr FieldSpec kAf1 = s("af1", 21, 0x1p-46, "s/s", &P::af1_sps);
constexpr FieldSpec kAf2 = s("af2", 6, 0x1p-59, "s/s^2", &P::af2_sps2);
constexpr FieldSpec kAi0 = u("ai0", 11, 0x1p-2, "sfu", &P::ai0_sfu);
constexpr FieldSpec kAi1 = s("ai1", 11, 0x1p-8, "sfu/deg", &P::ai1_sfu_per_deg);
constexpr FieldSpec kAi2 = s("ai2", 14, 0x1p-15, "sfu/deg^2", &P::ai2_sfu_per_deg2);
constexpr FieldSpec kRegions = u("region_flags", 5, 1, "", &P::region_flags);
constexpr FieldSpec kBgdE1E5a = s("BGD_E1E5a", 10, 0x1p-32, "s", &P::bgd_e1e5a_s);
constexpr FieldSpec kBgdE1E5b = s("BGD_E1E5b", 10, 0x1p-32, "s", &P::bgd_e1e5b_s);
constexpr FieldSpec kWn = u("WN", 12, 1, "week", &P::wn);
constexpr FieldSpec kTow = u("TOW", 20, 1, "s", &P::tow_s);
constexpr FieldSpec kA0 = s("A0", 32, 0x1p-30, "s", &P::a0_s);
constexpr FieldSpec kA1 = s("A1", 24, 0x1p-50, "s/s", &P::a1_sps);
constexpr FieldSpec kDtLs = s("dtLS", 8, 1, "s", &P::dt_ls_s);
constexpr FieldSpec kT0t = u("t0t", 8, 3600, "s", &P::t0t_s);
constexpr FieldSpec kWnT = u("WNot", 8, 1, "week", &P::wn_t);
constexpr FieldSpec kWnLsf = u("WNLSF", 8, 1, "week", &P::wn_lsf);
constexpr FieldSpec kDn = u("DN", 3, 1, "day", &P::dn);
constexpr FieldSpec kDtLsf = s("dtLSF", 8, 1, "s", &P::dt_lsf_s);

constexpr FieldSpec kInavWord0[] = {u("time", 2, 1, "", &P::time_valid), spare(88), kWn, kTow};
constexpr FieldSpec kInavWord1[] = {kIodNav, kT0e, kM0, kE, kSqrtA, spare(2)};
constexpr FieldSpec kInavWord2[] = {kIodNav, kOmega0, kI0, kOmega, kIdot, spare(2)};
constexpr FieldSpec kInavWord3[] = {kIodNav, kOmegaDot, kDeltaN, kCuc, kCus, kCrc, kCrs,
                                    u("SISA_E1E5b", 8, 1, "", &P::sisa_e1e5b)};
constexpr FieldSpec kInavWord4[] = {kIodNav, kSvid, kCic, kCis, kT0c, kAf0, kAf1, kAf2, spare(2)};
constexpr FieldSpec kInavWord5[] = {kAi0, kAi1, kAi2, kRegions, kBgdE1E5a, kBgdE1E5b,
                                    u("E5b_HS", 2, 1, "", &P::e5b_hs), u("E1B_HS", 2, 1, "", &P::e1b_hs),
                                    u("E5b_DVS", 1, 1, "", &P::e5b_dvs), u("E1B_DVS", 1, 1, "", &P::e1b_dvs),
                                    kWn, kTow, spare(23)};
constexpr FieldSpec kInavWord6[] = {kA0, kA1, kDtLs, kT0t, kWnT, kWnLsf, kDn, kDtLsf, kTow, spare(3)};

constexpr FieldSpec kFnavPage1[] = {kSvid, kIodNav, kT0c, kAf0, kAf1, kAf2,
                                    u("SISA_E1E5a", 8, 1, "", &P::sisa_e1e5a), kAi0, kAi1, kAi2, kRegions,
                                    kBgdE1E5a, u("E5a_HS", 2, 1, "", &P::e5a_hs), kWn, kTow,
                                    u("E5a_DVS", 1, 1, "", &P::e5a_dvs), spare(26)};
constexpr FieldSpec kFnavPage2[] = {kIodNav, kM0, kOmegaDot, kE, kSqrtA, kOmega0, kIdot, kWn, kTow};
constexpr FieldSpec kFnavPage3[] = {kIodNav, kI0, kOmega, kDeltaN, kCuc, kCus, kCrc, kCrs, kT0e, kWn, kTow, spare(8)};
constexpr FieldSpec kFnavPage4[] = {kIodNav, kCic, kCis, kA0, kA1, kDtLs, kT0t, kWnT, kWnLsf, kDn, kDtLsf,
                                    u("t0G", 8, 3600, "s", &P::t0g_s), s("A0G", 16, 0x1p-35, "s", &P::a0g_s),
                                    s("A1G", 12, 0x1p-51, "s/s", &P::a1g_sps), u("WN0G", 6, 1, "week", &P::wn0g),
                                    kTow, spare(5)};

constexpr int totalBits(std::span<const FieldSpec> layout) {
  int n = kTypeBits;
  for (const auto& f : layout) n += f.bits;
  return n;
}
static_assert(totalBits(kInavWord0) == 128 && totalBits(kInavWord1) == 128 && totalBits(kInavWord2) == 128 &&
              totalBits(kInavWord3) == 128 && totalBits(kInavWord4) == 128 && totalBits(kInavWord5) == 128 &&
              totalBits(kInavWord6) == 128);
static_assert(totalBits(kFnavPage1) == 214 && totalBits(kFnavPage2) == 214 && totalBits(kFnavPage3) == 214 &&
              totalBits(kFnavPage4) == 214);

}  // namespace

std::span<const FieldSpec> inavWordLayout(int type) {
  switch (type) {
    case 0: return kInavWord0;
    case 1: return kInavWord1;
    case 2: return kInavWord2;
    case 3: return kInavWord3;
    case 4: return kInavWord4;
    case 5: return kInavWord5;
    case 6: return kInavWord6;
    default: return {};
  }
}

std::span<const FieldSpec> fnavPageLayout(int type) {
  switch (type) {
    case 1: return kFnavPage1;
    case 2: return kFnavPage2;
    case 3: return kFnavPage3;
    case 4: return kFnavPage4;
    default: return {};
  }
}

const FieldValue* DecodedFields::find(double NavParameters::*member) const {
  for (const auto& f : fields())
    if (f.spec->member == member) return &f;
  return nullptr;
}

DecodedFields decodeFields(std::span<const Bit> bits, std::span<const FieldSpec> layout) {
  DecodedFields out;
  out.type = static_cast<int>(readUnsigned(bits, 0, kTypeBits));
  int offset = kTypeBits;
  for (const auto& spec : layout) {
    if (spec.member != nullptr) {
      const std::int64_t raw = spec.is_signed ? readSigned(bits, offset, spec.bits)
                                              : static_cast<std::int64_t>(readUnsigned(bits, offset, spec.bits));
      out.items[static_cast<std::size_t>(out.count++)] = {&spec, raw, static_cast<double>(raw) * spec.scale};
    }
    offset += spec.bits;
  }
  return out;
}

void applyFields(const DecodedFields& decoded, NavParameters& params) {
  for (const auto& f : decoded.fields()) params.*(f.spec->member) = f.value;
}

void encodeFields(const NavParameters& params, int type, std::span<const FieldSpec> layout, std::span<Bit> bits) {
  std::fill(bits.begin(), bits.end(), Bit{0});
  writeField(bits, 0, kTypeBits, static_cast<std::uint64_t>(type));
  int offset = kTypeBits;
  for (const auto& spec : layout) {
    std::int64_t raw = 0;
    if (spec.member != nullptr) {
      const double scaled = params.*(spec.member) / spec.scale;
      const double lo = spec.is_signed ? -std::ldexp(1.0, spec.bits - 1) : 0.0;
      const double hi = spec.is_signed ? std::ldexp(1.0, spec.bits - 1) - 1.0 : std::ldexp(1.0, spec.bits) - 1.0;
      const double rounded = std::nearbyint(scaled);
      if (!(rounded >= lo && rounded <= hi))
        throw std::invalid_argument(std::string("navigation field ") + spec.name + " out of range: " +
                                    std::to_string(params.*(spec.member)));
      raw = static_cast<std::int64_t>(rounded);
    }
    writeField(bits, offset, spec.bits, static_cast<std::uint64_t>(raw));
    offset += spec.bits;
  }
}

}  // namespace galtrack::nav
