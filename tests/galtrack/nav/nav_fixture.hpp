// A synthetic ephemeris whose every value is a whole number of its field's scale factor,
// so that it survives encoding unchanged, and the channel impairments the tests apply.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

#include "nav/fields.hpp"

namespace navtest {

inline galtrack::nav::NavParameters syntheticEphemeris() {
  galtrack::nav::NavParameters p;
  p.iod_nav = 77;
  p.t0e_s = 86400;
  p.m0_sc = std::ldexp(-123456789.0, -31);
  p.e = std::ldexp(1717986.0, -33);
  p.sqrt_a_sqrtm = 5440.5 + std::ldexp(12345.0, -19);
  p.omega0_sc = std::ldexp(987654321.0, -31);
  p.i0_sc = std::ldexp(658000000.0, -31);
  p.omega_sc = std::ldexp(-42424242.0, -31);
  p.idot_scps = std::ldexp(-1234.0, -43);
  p.omega_dot_scps = std::ldexp(-4567890.0, -43);
  p.delta_n_scps = std::ldexp(9876.0, -43);
  p.cuc_rad = std::ldexp(-1500.0, -29);
  p.cus_rad = std::ldexp(3200.0, -29);
  p.crc_m = 180.25;
  p.crs_m = -12.5;
  p.cic_rad = std::ldexp(77.0, -29);
  p.cis_rad = std::ldexp(-66.0, -29);
  p.svid = 11;
  p.t0c_s = 86400;
  p.af0_s = std::ldexp(-7654321.0, -34);
  p.af1_sps = std::ldexp(-321.0, -46);
  p.af2_sps2 = 0;
  p.sisa_e1e5b = 107;
  p.sisa_e1e5a = 107;
  p.ai0_sfu = 63.75;
  p.ai1_sfu_per_deg = 0.25;
  p.ai2_sfu_per_deg2 = std::ldexp(-3.0, -15);
  p.bgd_e1e5a_s = std::ldexp(5.0, -32);
  p.bgd_e1e5b_s = std::ldexp(-6.0, -32);
  p.a0_s = std::ldexp(-5.0, -30);
  p.a1_sps = std::ldexp(3.0, -50);
  p.dt_ls_s = 18;
  p.t0t_s = 3600 * 48;
  p.wn_t = 137;
  p.wn_lsf = 137;
  p.dn = 7;
  p.dt_lsf_s = 18;
  p.t0g_s = 3600 * 24;
  p.a0g_s = std::ldexp(-9.0, -35);
  p.a1g_sps = std::ldexp(2.0, -51);
  p.wn0g = 9;
  return p;
}

// A stream sent from start_tow_ms through noise of that sigma and a gain (negative: inverted).
struct RoundTripCase {
  const char* name;
  double sigma;
  double gain;
  std::int64_t start_tow_ms;
};

// Gaussian noise of standard deviation sigma on each unit-level symbol, and a gain.
class NoisyChannel {
 public:
  NoisyChannel(double sigma, double gain, unsigned seed) : noise_(0.0, sigma), gain_(gain), rng_(seed) {}
  double operator()(double level) { return gain_ * (level + (sigma() > 0 ? noise_(rng_) : 0.0)); }
  double sigma() const { return noise_.stddev(); }

 private:
  std::normal_distribution<double> noise_;
  double gain_;
  std::mt19937 rng_;
};

}  // namespace navtest
