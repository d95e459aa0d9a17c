#include "signal/simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using galtrack::Band;
using galtrack::SignalSpec;
using galtrack::Simulator;
namespace nav = galtrack::nav;

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Correlates a generated signal with a replica rebuilt from the code tables and the
// simulator's truth (code phase, carrier phase, secondary chip, data symbol), and turns
// the fitted amplitude and the residual noise into C/N0 with N0 = 2*sigma^2/fs.
struct Estimate {
  double cn0DbHz;
  double noiseVariance;
};

// `index` picks the satellite of a scene; the others are part of its noise.
Estimate estimateCn0(const SignalSpec& spec, double seconds, std::size_t index = 0) {
  Simulator sim(spec);
  const auto& band = galtrack::signalInfo(spec.band);
  const int prn = sim.satellite(index).prn;
  const auto data = galcodes::primaryCode(band.data, prn);
  const auto pilot = galcodes::primaryCode(band.pilot, prn);
  const auto pilotSec = galcodes::secondaryCode(band.pilot, prn);
  const auto dataSec = galcodes::secondaryCode(band.data, prn);
  const double fs = spec.sampleRateHz;
  const auto total = static_cast<std::size_t>(seconds * fs);
  const std::size_t comps = spec.complexBaseband ? 2 : 1;

  std::vector<float> s(65536 * comps);
  std::vector<double> r(s.size());
  double sr = 0, rr = 0, ss = 0;
  std::size_t n0 = 0;
  while (n0 < total) {
    const std::size_t n = std::min<std::size_t>(65536, total - n0);
    sim.generate(std::span<float>(s.data(), n * comps));
    for (std::size_t i = 0; i < n; ++i) {
      const auto tr = sim.truth(static_cast<double>(n0 + i) / fs, index);
      const auto chip = static_cast<std::size_t>(tr.codePhaseChips);
      double xi, xq;
      if (band.boc) {
        const double sub = (tr.codePhaseChips - chip) < 0.5 ? 1.0 : -1.0;
        xi = sub * (data[chip] * tr.dataSymbol - pilot[chip] * pilotSec[tr.secondaryChip]);
        xq = 0.0;
      } else {
        const auto p20 = static_cast<std::size_t>(((tr.codePeriod % 20) + 20) % 20);
        xi = data[chip] * dataSec[p20] * tr.dataSymbol;
        xq = pilot[chip] * pilotSec[tr.secondaryChip];
      }
      xi /= std::sqrt(2.0);
      xq /= std::sqrt(2.0);
      const double th = kTwoPi * (tr.carrierPhaseCycles - std::floor(tr.carrierPhaseCycles));
      const double c = std::cos(th), sn = std::sin(th);
      if (spec.complexBaseband) {
        r[2 * i] = xi * c - xq * sn;
        r[2 * i + 1] = xi * sn + xq * c;
      } else {
        r[i] = std::sqrt(2.0) * (xi * c - xq * sn);
      }
    }
    for (std::size_t k = 0; k < n * comps; ++k) {
      sr += s[k] * r[k];
      rr += r[k] * r[k];
      ss += static_cast<double>(s[k]) * s[k];
    }
    n0 += n;
  }
  const double mu = sr / rr;
  // sum (s - mu r)^2 = ss - 2 mu sr + mu^2 rr
  const double noiseVar = (ss - 2 * mu * sr + mu * mu * rr) / static_cast<double>(total * comps);
  return {10.0 * std::log10(mu * mu * fs / (2.0 * noiseVar)), noiseVar};
}

SignalSpec spec(Band band, bool cplx, double fs, double ifHz) {
  SignalSpec s;
  s.band = band;
  s.complexBaseband = cplx;
  s.sampleRateHz = fs;
  s.ifHz = ifHz;
  return s;
}

}  // namespace

// High Doppler and a Doppler rate: a generator whose code did not follow the carrier, or
// whose truth disagreed with its samples, would lose correlation and read low.
TEST(Simulator, CarrierToNoiseMatchesTheSpecifiedValue) {
  struct Case {
    SignalSpec s;
    const char* what;
    double seconds;  // long enough for an amplitude error well under 0.1 dB
  };
  std::vector<Case> cases;
  {
    auto s = spec(Band::E1, true, 4.092e6, 0.0);
    s.prn = 3; s.cn0DbHz = 48; s.dopplerHz = 3900; s.dopplerRateHzPerS = -800;
    s.codeDelayChips = 1234.6; s.carrierPhaseCycles = 0.3;
    cases.push_back({s, "E1 complex", 0.1});
  }
  {
    auto s = spec(Band::E1, false, 8.184e6, 2.046e6);
    s.prn = 20; s.cn0DbHz = 50; s.dopplerHz = -2500; s.codeDelayChips = 10;
    cases.push_back({s, "E1 real IF", 0.1});
  }
  {
    auto s = spec(Band::E5a, true, 20.46e6, 0.0);
    s.prn = 7; s.cn0DbHz = 45; s.dopplerHz = -4100; s.dopplerRateHzPerS = 1000;
    s.codeDelayChips = 9000.25;
    cases.push_back({s, "E5a complex", 0.1});
  }
  {
    auto s = spec(Band::E5a, false, 21e6, 6.1e6);
    s.prn = 50; s.cn0DbHz = 48; s.dopplerHz = 1500; s.codeDelayChips = 0.5;
    cases.push_back({s, "E5a real IF", 0.1});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = estimateCn0(c.s, c.seconds);
    EXPECT_NEAR(e.cn0DbHz, c.s.cn0DbHz, 0.5);
    EXPECT_NEAR(e.noiseVariance, 1.0, 0.01);
  }
}

// Satellites of a scene share one noise: each is found at its own C/N0 by its own truth,
// and the noise it sees is the unit noise plus the other satellites' power.
TEST(Simulator, SceneSumsItsSatellitesUnderOneNoise) {
  auto s = spec(Band::E1, true, 4.092e6, 0.0);
  s.prn = 3; s.cn0DbHz = 50; s.dopplerHz = 3900; s.dopplerRateHzPerS = -800; s.codeDelayChips = 1234.6;
  s.moreSatellites = {{11, 46, -2100, 0.5, 300.25, 0.1}, {25, 42, 700, 0, 4000.5, 0.7}};
  Simulator sim(s);
  ASSERT_EQ(sim.satelliteCount(), 3u);
  double power[3];
  for (std::size_t i = 0; i < 3; ++i) {
    power[i] = std::pow(10.0, sim.satellite(i).cn0DbHz / 10.0) / s.sampleRateHz;  // A^2 / 2 per component
  }
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sim.satellite(i).prn);
    const auto e = estimateCn0(s, 0.1, i);
    const double others = power[0] + power[1] + power[2] - power[i];
    EXPECT_NEAR(e.noiseVariance, 1.0 + others, 0.01);
    EXPECT_NEAR(e.cn0DbHz, sim.satellite(i).cn0DbHz + 10.0 * std::log10(1.0 + others), 0.5);
  }
  EXPECT_NEAR(sim.truth(1.0, 1).dopplerHz, -2099.5, 1e-9);
  // Each satellite sends its own ephemeris: the same word at the same time, other bits.
  const auto first = sim.pagesSent(2.5, 0), third = sim.pagesSent(2.5, 2);
  ASSERT_EQ(first.size(), 3u);  // a spare word under way, then words 2 and 4
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(first[1].type, 2);
  EXPECT_EQ(third[1].type, 2);
  EXPECT_NE(first[1].bits, third[1].bits);
}

// With no signal to speak of, the output is the noise: unit variance per component,
// uncorrelated I and Q, and a normal shape out into the tail (beyond 3.44 sigma the
// generator takes a separate path).
TEST(Simulator, NoiseIsUnitNormalPerComponent) {
  auto s = spec(Band::E5a, true, 20e6, 0.0);
  s.cn0DbHz = -100;
  Simulator sim(s);
  std::vector<float> x(2 * 1000000);
  sim.generate(x);
  double sum = 0, sq = 0, iq = 0;
  std::size_t beyond1 = 0, beyond3 = 0, beyondTail = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double v = x[k];
    sum += v;
    sq += v * v;
    if (k % 2 == 0) iq += v * x[k + 1];
    beyond1 += std::fabs(v) > 1.0;
    beyond3 += std::fabs(v) > 3.0;
    beyondTail += std::fabs(v) > 3.6;
  }
  const double n = static_cast<double>(x.size());
  EXPECT_NEAR(sum / n, 0.0, 0.003);
  EXPECT_NEAR(sq / n, 1.0, 0.005);
  EXPECT_NEAR(iq / (n / 2), 0.0, 0.005);
  EXPECT_NEAR(beyond1 / n, 0.31731, 0.002);
  EXPECT_NEAR(beyond3 / n, 0.0026998, 0.00015);
  EXPECT_NEAR(beyondTail / n, 3.1822e-4, 0.4e-4);
}

TEST(Simulator, TruthCodeRateFollowsTheCarrierDoppler) {
  for (Band band : {Band::E1, Band::E5a}) {
    auto s = spec(band, true, 4.092e6, 1e5);
    s.dopplerHz = -3000; s.dopplerRateHzPerS = 500; s.codeDelayChips = 100;
    Simulator sim(s);
    const auto& info = galtrack::signalInfo(band);
    const double L = info.codeLength;
    EXPECT_NEAR(sim.truth(0.0).codePhaseChips, L - 100, 1e-9);
    EXPECT_EQ(sim.truth(0.0).codePeriod, -1);
    for (double t : {0.0, 0.4, 2.0}) {
      const double h = 1e-4;
      const auto a = sim.truth(t - h), b = sim.truth(t + h);
      const double doppler = sim.truth(t).dopplerHz;
      EXPECT_NEAR(doppler, -3000 + 500 * t, 1e-9);
      double dphi = b.codePhaseChips - a.codePhaseChips;
      if (dphi < 0) dphi += L;
      EXPECT_NEAR(dphi / (2 * h), info.chipsPerSecond * (1 + doppler / info.carrierHz), 1e-3);
      EXPECT_NEAR((b.carrierPhaseCycles - a.carrierPhaseCycles) / (2 * h), 1e5 + doppler, 1e-3);
    }
  }
}

TEST(Simulator, DataSymbolsLastOneSymbolPeriod) {
  struct Case { Band band; int periodsPerSymbol; };
  for (const Case c : {Case{Band::E1, 1}, Case{Band::E5a, 20}}) {
    auto s = spec(c.band, true, 4.092e6, 0.0);
    Simulator sim(s);
    const double T = galtrack::signalInfo(c.band).codePeriodS();
    std::set<float> seen;
    for (int p = 0; p < 40 * c.periodsPerSymbol; ++p) {
      const auto tr = sim.truth((p + 0.5) * T);
      ASSERT_EQ(tr.codePeriod, p);
      seen.insert(tr.dataSymbol);
      if (p % c.periodsPerSymbol != 0) {
        EXPECT_EQ(tr.dataSymbol, sim.truth((p - 0.5) * T).dataSymbol) << p;
      }
    }
    EXPECT_EQ(seen.size(), 2u);
    s.dataBits = false;
    Simulator plain(s);
    for (int p = 0; p < 50; ++p) EXPECT_EQ(plain.truth(p * T * c.periodsPerSymbol).dataSymbol, 1.0f);
  }
}

// The stream is a function of the signal description alone: any split into calls, and any
// number of threads rendering a scene's satellites, gives the same floats, to the bit, in
// every kind of output (float samples carry the carrier recurrence's last bits, so they
// show a re-anchoring that followed the calls, or a satellite rendered from another's state).
TEST(Simulator, StreamIsDeterministicAndIndependentOfCallSizes) {
  struct Case {
    const char* what;
    SignalSpec spec;
  };
  auto real = spec(Band::E5a, false, 12e6, 3e6);
  real.dopplerHz = 777; real.seed = 99;
  auto complexE1 = spec(Band::E1, true, 4e6, 0.0);
  complexE1.dopplerHz = 3250; complexE1.dopplerRateHzPerS = -40; complexE1.codeDelayChips = 1000.3;
  auto quantised = complexE1;
  quantised.quantBits = 3;
  auto scene = complexE1;
  for (int i = 0; i < 4; ++i) scene.moreSatellites.push_back({3 + 7 * i, 40.0 + i, -2000.0 + 900 * i, 5.0 * i, 300.5 * i, 0.1 * i});
  auto realScene = real;
  realScene.moreSatellites = {{4, 44, -1500, 2, 77.7, 0}, {19, 41, 2500, -3, 5000, 0.3}};
  for (const Case& c : {Case{"real E5a at an IF", real}, Case{"complex E1 under a Doppler rate", complexE1},
                        Case{"quantised E1", quantised}, Case{"E1 scene of five", scene},
                        Case{"real E5a scene of three", realScene}}) {
    SCOPED_TRACE(c.what);
    const std::size_t per = c.spec.complexBaseband ? 2 : 1;
    Simulator whole(c.spec, 1), pieces(c.spec, 3);
    std::vector<float> a(per * 100011), b(per * 100011);
    whole.generate(a);
    std::size_t at = 0;
    for (std::size_t n : {1u, 4095u, 4097u, 10000u, 63407u, 18193u, 1u, 217u}) {
      EXPECT_EQ(pieces.generate(std::span<float>(b.data() + at * per, n * per)), n);
      at += n;
    }
    ASSERT_EQ(at * per, b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    EXPECT_EQ(pieces.samplesGenerated(), 100011u);

    auto other = c.spec;
    other.seed += 1;
    Simulator reseeded(other);
    std::vector<float> d(a.size());
    reseeded.generate(d);
    EXPECT_NE(a, d);
  }
}

// An outage silences every satellite of the scene over its samples and nothing else: the
// noise, drawn as before, is all that is left there, and outside it the samples are those of
// the same signal without an outage, bit for bit, however the calls cut the stream.
TEST(Simulator, AnOutageLeavesTheNoiseAloneOverItsSamples) {
  auto plain = spec(Band::E1, true, 4e6, 0.0);
  plain.cn0DbHz = 70;
  plain.dopplerHz = 1500;
  plain.moreSatellites = {{7, 65, -900, 0, 100.5, 0.2}};
  auto gap = plain;
  gap.outage = {1.0 / 64, 1.0 / 128};  // samples 62500 to 93749 at 4 MHz
  auto silent = plain;
  silent.outage = {0.0, 1.0};
  constexpr std::size_t kSamples = 100000, kFirst = 62500, kEnd = 93750;
  std::vector<float> a(2 * kSamples), b(2 * kSamples), c(2 * kSamples);
  Simulator(plain).generate(a);
  Simulator(silent).generate(c);
  Simulator pieces(gap);
  std::size_t at = 0;
  for (std::size_t n : {62499u, 2u, 31248u, 1u, 6250u}) at += pieces.generate(std::span<float>(b.data() + 2 * at, 2 * n));
  ASSERT_EQ(at, kSamples);
  for (std::size_t k = 0; k < kSamples; ++k) {
    const bool inOutage = k >= kFirst && k < kEnd;
    const std::vector<float>& expected = inOutage ? c : a;
    ASSERT_EQ(std::memcmp(&b[2 * k], &expected[2 * k], 2 * sizeof(float)), 0) << "sample " << k;
  }
  // Where the outage is, the signal was there to be silenced.
  EXPECT_NE(std::memcmp(&a[2 * kFirst], &c[2 * kFirst], 2 * sizeof(float)), 0);
  EXPECT_NE(std::memcmp(&a[2 * (kEnd - 1)], &c[2 * (kEnd - 1)], 2 * sizeof(float)), 0);
}

// Pins the stream itself, so that both word sizes (and later versions) give one recording
// for one seed. Quantised output does not hang on the last bit of the maths library.
TEST(Simulator, SeededStreamIsTheSameOnEveryBuild) {
  auto s = spec(Band::E1, true, 4.092e6, 0.0);
  s.quantBits = 3; s.seed = 2024; s.cn0DbHz = 60; s.codeDelayChips = 17.3;
  Simulator sim(s);
  std::vector<float> out(24);
  sim.generate(out);
  const std::vector<float> expect = {3, -1, -3, 3, 3, 1, 1, 1, -1, 1, -3, 1,
                                     1, 3, 1, 3, -3, -1, -1, -1, 5, -3, 1, 1};
  EXPECT_EQ(out, expect);
}

// The float stream itself, not only its quantised levels, is one for one seed in both word
// sizes: a 32-bit channel worker that simulates its own signal must see the very samples
// the 64-bit process would send it. Each case's FNV-1a hash of the raw float bits is
// pinned, over a stream long enough to pass the noise's tail and several re-anchorings of
// the carrier (real E5a at an IF, complex E1 under a Doppler rate, a scene).
TEST(Simulator, FloatStreamIsTheSameOnEveryBuild) {
  struct Case {
    const char* what;
    SignalSpec spec;
    std::uint64_t hash;
  };
  auto real = spec(Band::E5a, false, 12e6, 3e6);
  real.dopplerHz = 777; real.seed = 99; real.cn0DbHz = 41.5;
  auto complexE1 = spec(Band::E1, true, 4e6, 0.0);
  complexE1.dopplerHz = 3250; complexE1.dopplerRateHzPerS = -40; complexE1.codeDelayChips = 1000.3;
  complexE1.carrierPhaseCycles = 0.3;
  auto scene = complexE1;
  for (int i = 0; i < 3; ++i) scene.moreSatellites.push_back({3 + 7 * i, 40.0 + i, -2000.0 + 900 * i, 5.0 * i, 300.5 * i, 0.1 * i});
  for (const Case& c : {Case{"real E5a at an IF", real, 16562365104429504145ull}, Case{"complex E1 under a Doppler rate", complexE1, 3613131289297741214ull},
                        Case{"E1 scene of four", scene, 4077896471132074655ull}}) {
    SCOPED_TRACE(c.what);
    Simulator sim(c.spec);
    std::vector<float> out((c.spec.complexBaseband ? 2 : 1) * 300000);
    sim.generate(out);
    std::uint64_t h = 14695981039346656037ull;
    for (float v : out) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      for (int k = 0; k < 4; ++k) h = (h ^ ((bits >> (8 * k)) & 0xff)) * 1099511628211ull;
    }
    EXPECT_EQ(h, c.hash) << std::hex << h;
  }
}

// Levels are odd integers; the step is 1 sigma up to 3 bits and 8 / 2^b sigma above, so
// the innermost pair +-1 holds P(|n| < step) of the samples.
TEST(Simulator, QuantisedLevels) {
  struct Case { int bits; double innerFraction; };
  for (const Case c : {Case{2, 0.6827}, Case{3, 0.6827}, Case{4, 0.3829}, Case{8, 0.0249}}) {
    SCOPED_TRACE(c.bits);
    auto s = spec(Band::E1, true, 4.092e6, 0.0);
    s.quantBits = c.bits; s.cn0DbHz = 30;
    Simulator sim(s);
    std::vector<float> out(200000);
    sim.generate(out);
    const float top = static_cast<float>((1 << c.bits) - 1);
    std::set<float> levels;
    std::size_t inner = 0;
    double sum = 0;
    for (float v : out) {
      levels.insert(v);
      ASSERT_EQ(std::fmod(std::fabs(v), 2.0f), 1.0f) << v;
      ASSERT_LE(std::fabs(v), top);
      sum += v;
      if (std::fabs(v) == 1.0f) ++inner;
    }
    EXPECT_NEAR(sum / out.size(), 0.0, 0.05 * top);
    EXPECT_NEAR(static_cast<double>(inner) / out.size(), c.innerFraction, 0.006);
    if (c.bits <= 3) {
      EXPECT_EQ(levels.size(), static_cast<std::size_t>(1 << c.bits));  // clips at the top
    }
  }
}

TEST(Simulator, RejectsUnusableSpecs) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    void (*spoil)(SignalSpec&);
  };
  const Case cases[] = {
      {"PRN 0", [](SignalSpec& s) { s.prn = 0; }},
      {"PRN 51", [](SignalSpec& s) { s.prn = 51; }},
      {"1 quantiser bit", [](SignalSpec& s) { s.quantBits = 1; }},
      {"9 quantiser bits", [](SignalSpec& s) { s.quantBits = 9; }},
      {"-2 quantiser bits", [](SignalSpec& s) { s.quantBits = -2; }},
      {"no sample rate", [](SignalSpec& s) { s.sampleRateHz = 0; }},
      {"infinite sample rate", [](SignalSpec& s) { s.sampleRateHz = inf; }},
      {"Doppler 1e14", [](SignalSpec& s) { s.dopplerHz = 1e14; }},
      {"Doppler NaN", [](SignalSpec& s) { s.dopplerHz = nan; }},
      {"Doppler rate -inf", [](SignalSpec& s) { s.dopplerRateHzPerS = -inf; }},
      {"code delay 1e300", [](SignalSpec& s) { s.codeDelayChips = 1e300; }},
      {"code delay NaN", [](SignalSpec& s) { s.codeDelayChips = nan; }},
      {"C/N0 NaN", [](SignalSpec& s) { s.cn0DbHz = nan; }},
      {"C/N0 1e6", [](SignalSpec& s) { s.cn0DbHz = 1e6; }},
      {"C/N0 -1e6", [](SignalSpec& s) { s.cn0DbHz = -1e6; }},
      {"IF inf", [](SignalSpec& s) { s.ifHz = inf; }},
      {"carrier phase NaN", [](SignalSpec& s) { s.carrierPhaseCycles = nan; }},
      {"second satellite PRN 51", [](SignalSpec& s) { s.moreSatellites = {{51, 45, 0, 0, 0, 0}}; }},
      {"second satellite Doppler NaN", [](SignalSpec& s) { s.moreSatellites = {{2, 45, nan, 0, 0, 0}}; }},
      {"PRN given twice", [](SignalSpec& s) { s.moreSatellites = {{2, 45, 0, 0, 0, 0}, {s.prn, 40, 0, 0, 0, 0}}; }},
      {"start GST between symbols", [](SignalSpec& s) { s.startGst.tow_ms += 2; }},
      {"start GST before week 0", [](SignalSpec& s) { s.startGst = {-1, 0}; }},
      {"outage before the start", [](SignalSpec& s) { s.outage = {-0.5, 1.0}; }},
      {"outage of negative length", [](SignalSpec& s) { s.outage = {1.0, -1.0}; }},
      {"outage length NaN", [](SignalSpec& s) { s.outage = {1.0, nan}; }},
      {"outage start inf", [](SignalSpec& s) { s.outage = {inf, 1.0}; }},
  };
  for (const Case& c : cases) {
    auto s = spec(Band::E1, true, 4.092e6, 0.0);
    c.spoil(s);
    EXPECT_THROW(Simulator{s}, std::invalid_argument) << c.what;
  }
}

// At the edges of the accepted ranges, and at sampling rates so far below the chip rate
// that one sample step crosses one or many code periods, every sample still comes from
// the chip and period the truth names. At the highest C/N0 the noise hardly matters, so
// the sign of Q is the sign of the noise-free signal rebuilt from the truth.
TEST(Simulator, SamplesFollowTheTruthAtTheEdgesOfTheRanges) {
  struct Case {
    const char* what;
    double fs, delay, doppler, rate;
  };
  const Case cases[] = {
      {"more than a period a step", 700.0, 3.7, 0.0, 0.0},
      {"most negative delay", 700.0, galtrack::kSimCodeDelayChips.lo, 0.0, 0.0},
      {"largest delay and Doppler", 700.0, galtrack::kSimCodeDelayChips.hi, galtrack::kSimDopplerHz.hi, 0.0},
      {"dozens of periods a step, fastest rate", 15.0, -1234.5, galtrack::kSimDopplerHz.lo,
       galtrack::kSimDopplerRateHzPerS.lo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = spec(Band::E5a, true, c.fs, 0.0);
    s.prn = 9;
    s.cn0DbHz = galtrack::kSimCn0DbHz.hi;
    s.codeDelayChips = c.delay;
    s.dopplerHz = c.doppler;
    s.dopplerRateHzPerS = c.rate;
    Simulator sim(s);
    const auto data = galcodes::primaryCode(galcodes::Code::E5aI, s.prn);
    const auto pilot = galcodes::primaryCode(galcodes::Code::E5aQ, s.prn);
    const auto dataSec = galcodes::secondaryCode(galcodes::Code::E5aI, s.prn);
    const auto pilotSec = galcodes::secondaryCode(galcodes::Code::E5aQ, s.prn);
    std::vector<float> out(2 * 3000);
    sim.generate(out);
    int compared = 0, mismatches = 0;
    for (std::size_t k = 0; k < out.size() / 2; ++k) {
      const auto t = sim.truth(static_cast<double>(k) / c.fs);
      // Skip samples whose chip the truth and the sample stream could round apart.
      const double frac = t.codePhaseChips - std::floor(t.codePhaseChips);
      if (frac < 1e-6 || frac > 1.0 - 1e-6) continue;
      const auto chip = static_cast<std::size_t>(t.codePhaseChips);
      const auto p20 = static_cast<std::size_t>(((t.codePeriod % 20) + 20) % 20);
      const double xi = data[chip] * dataSec[p20] * t.dataSymbol;
      const double xq = pilot[chip] * pilotSec[t.secondaryChip];
      const double th = kTwoPi * (t.carrierPhaseCycles - std::floor(t.carrierPhaseCycles));
      const double q = xi * std::sin(th) + xq * std::cos(th);
      if (std::fabs(q) < 0.2) continue;
      ++compared;
      if ((out[2 * k + 1] > 0) != (q > 0)) ++mismatches;
    }
    EXPECT_GT(compared, 1000);
    EXPECT_EQ(mismatches, 0);
  }
}

// The data symbols of the truth, decoded by the navigation receivers, give back every page
// the simulator says it sent, with its GST, from the first page on which the receiver
// synchronises; the GST of a code period follows the start GST at one code period a period.
TEST(Simulator, TransmitsTheNavigationPagesItReports) {
  struct Case { Band band; double seconds; nav::Gst start; };
  const Case cases[] = {
      {Band::E1, 13.0, {1400, 259200000}},            // a sub-frame's first word 0 brings the time
      {Band::E5a, 32.0, {2047, 604800000 - 12000}},   // F/NAV across a week boundary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(galtrack::bandName(c.band));
    auto s = spec(c.band, true, 4.092e6, 0.0);
    s.prn = 19;
    s.startGst = c.start;
    s.codeDelayChips = 100.5;  // code period 0 starts a little after the first sample
    Simulator sim(s);
    const auto& info = galtrack::signalInfo(c.band);
    const double T = info.codePeriodS() * info.symbolPeriods;
    const auto periodMs = static_cast<std::int64_t>(std::llround(info.codePeriodS() * 1000));
    EXPECT_EQ(sim.gstOfCodePeriod(0), c.start);
    EXPECT_EQ(sim.gstOfCodePeriod(7), nav::addMs(c.start, 7 * periodMs));
    EXPECT_EQ(sim.gstOfCodePeriod(-1), nav::addMs(c.start, -periodMs));

    const std::vector<galtrack::SentPage> sent = sim.pagesSent(c.seconds);
    std::vector<galtrack::SentPage> received;
    nav::InavReceiver inav;
    nav::FnavReceiver fnav;
    const double t0 = 100.5 / info.chipsPerSecond;  // start of code period 0
    for (std::int64_t k = 0; (k + 1) * T < c.seconds - t0; ++k) {
      const double level = sim.truth(t0 + (k + 0.5) * T).dataSymbol;
      if (c.band == Band::E1 ? inav.push(level) : fnav.push(level)) {
        const auto& p = c.band == Band::E1 ? inav.page().start_symbol : fnav.page().start_symbol;
        const auto gst = c.band == Band::E1 ? inav.page().gst : fnav.page().gst;
        std::vector<nav::Bit> bits = c.band == Band::E1
            ? std::vector<nav::Bit>(inav.page().word.begin(), inav.page().word.end())
            : std::vector<nav::Bit>(fnav.page().bits.begin(), fnav.page().bits.end());
        received.push_back({c.band == Band::E1 ? inav.page().type : fnav.page().type,
                            gst.value_or(nav::Gst{-1, -1}), p, bits});
      }
    }
    ASSERT_GE(received.size(), 2u);
    EXPECT_GE(received.size() + 1, sent.size() - 1);  // the first page is under way at t = 0
    for (const auto& r : received) {
      SCOPED_TRACE(r.firstSymbol);
      const auto match = std::find_if(sent.begin(), sent.end(),
                                      [&](const galtrack::SentPage& p) { return p.firstSymbol == r.firstSymbol; });
      ASSERT_NE(match, sent.end());
      EXPECT_EQ(r.type, match->type);
      EXPECT_EQ(r.bits, match->bits);
      if (r.gst.wn >= 0) {
        EXPECT_EQ(r.gst, match->gst);
      }
      EXPECT_EQ(match->gst, nav::addMs(c.start, r.firstSymbol * periodMs * info.symbolPeriods));
    }
    EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const auto& r) { return r.gst.wn >= 0; }));
  }
}
