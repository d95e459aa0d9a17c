#include "nav_symbols.hpp"

#include <cmath>
#include <stdexcept>

namespace galtrack {
namespace {

// Values as whole multiples of their scale factors, so that what a receiver decodes is
// exactly what was meant.
double units(double count, int exponent) { return std::ldexp(count, exponent); }

}  // namespace

nav::NavParameters syntheticEphemeris(int prn, nav::Gst start) {
  nav::NavParameters p;
  const double slot = prn - 1;  // spreads the satellites over three planes and eight slots
  const std::int64_t t0 = (start.tow_ms / 1000) / 600 * 600;  // the last ten-minute epoch
  p.iod_nav = static_cast<double>((t0 / 600 + prn) % 1024);
  p.t0e_s = static_cast<double>(t0);
  p.t0c_s = p.t0e_s;
  p.svid = prn;
  p.sqrt_a_sqrtm = units(5440.6 * 524288.0, -19);  // 29 600 km semi-major axis
  p.e = units(std::round(2.5e-4 * 0x1p33 + prn), -33);
  p.i0_sc = units(std::round(0.3111 * 0x1p31), -31);  // 56 degrees
  p.omega0_sc = units(std::round((std::fmod(slot, 3.0) * 2.0 / 3.0 - 0.9) * 0x1p31), -31);
  p.m0_sc = units(std::round((std::fmod(slot, 8.0) / 4.0 - 0.95) * 0x1p31), -31);
  p.omega_sc = units(std::round(0.123 * 0x1p31), -31);
  p.omega_dot_scps = units(-1750000.0, -43);
  p.idot_scps = units(-900.0, -43);
  p.delta_n_scps = units(9000.0 + prn, -43);
  p.cuc_rad = units(-1200.0, -29);
  p.cus_rad = units(3100.0, -29);
  p.crc_m = units(5800.0, -5);
  p.crs_m = units(-400.0, -5);
  p.cic_rad = units(60.0, -29);
  p.cis_rad = units(-40.0, -29);
  p.af0_s = units(-1000000.0 * prn, -34);
  p.af1_sps = units(-300.0, -46);
  p.sisa_e1e5b = 107;
  p.sisa_e1e5a = 107;
  p.ai0_sfu = units(250.0, -2);
  p.ai1_sfu_per_deg = units(40.0, -8);
  p.ai2_sfu_per_deg2 = units(-20.0, -15);
  p.bgd_e1e5a_s = units(3.0, -32);
  p.bgd_e1e5b_s = units(4.0, -32);
  p.a0_s = units(-4.0, -30);
  p.a1_sps = units(2.0, -50);
  p.dt_ls_s = 18;
  p.dt_lsf_s = 18;
  p.t0t_s = 3600 * 24;
  p.wn_t = start.wn % 256;
  p.wn_lsf = start.wn % 256;
  p.dn = 7;
  p.t0g_s = 3600 * 24;
  p.a0g_s = units(-9.0, -35);
  p.a1g_sps = units(2.0, -51);
  p.wn0g = start.wn % 64;
  return p;
}

NavSymbols::NavSymbols(Band band, const nav::NavParameters& params, nav::Gst periodZero)
    : band_(band),
      params_(params),
      zero_(periodZero),
      symbolMs_(band == Band::E1 ? nav::inav::kSymbolMs : nav::fnav::kSymbolMs),
      pageMs_(band == Band::E1 ? nav::inav::kPageMs : nav::fnav::kPageMs) {
  if (band != Band::E1 && band != Band::E5a) throw std::invalid_argument("navigation pages only on E1 and E5a");
  level(0);  // checks the time and the parameters here rather than at the first sample
}

float NavSymbols::level(std::int64_t index) {
  if (index == next_ - 1 && (inav_ || fnav_)) return last_;
  if (index != next_ || !(inav_ || fnav_)) {
    inav_.reset();
    fnav_.reset();
    if (band_ == Band::E1) inav_.emplace(params_, gstOfSymbol(index));
    else fnav_.emplace(params_, gstOfSymbol(index));
  }
  last_ = inav_ ? inav_->next() : fnav_->next();
  next_ = index + 1;
  return last_;
}

float NavSymbols::levelAt(std::int64_t index) const {
  if (band_ == Band::E1) return nav::InavTransmitter(params_, gstOfSymbol(index)).next();
  return nav::FnavTransmitter(params_, gstOfSymbol(index)).next();
}

std::vector<SentPage> NavSymbols::pagesBetween(std::int64_t firstSymbol, std::int64_t endSymbol) const {
  std::vector<SentPage> pages;
  const nav::Gst first = gstOfSymbol(firstSymbol);
  const std::int64_t intoPageMs = first.tow_ms % pageMs_;
  const std::int64_t pageSymbols = pageMs_ / symbolMs_;
  for (std::int64_t k = firstSymbol - intoPageMs / symbolMs_; k < endSymbol; k += pageSymbols) {
    SentPage page{0, gstOfSymbol(k), k, {}};
    if (band_ == Band::E1) {
      nav::InavTransmitter tx(params_, page.gst);
      tx.next();
      page.type = tx.pageType();
      page.bits.assign(tx.pageWord().begin(), tx.pageWord().end());
    } else {
      nav::FnavTransmitter tx(params_, page.gst);
      tx.next();
      page.type = tx.pageType();
      page.bits.assign(tx.pageBits().begin(), tx.pageBits().end());
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace galtrack
