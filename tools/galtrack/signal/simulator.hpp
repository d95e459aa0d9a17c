// Synthetic Galileo OS signal of one or several satellites in one white Gaussian noise, as
// a front end would deliver it: complex baseband (interleaved I,Q) or real samples at an IF.
#pragma once

#include "band.hpp"
#include "nav_symbols.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace galtrack {

// Signal model, with t = n / sampleRateHz the time of sample n:
//   code phase      phi(t)   = -codeDelayChips + Rc * (t + (fd*t + fdot*t^2/2) / fc)
//   carrier phase   theta(t) = carrierPhaseCycles + ifHz*t + fd*t + fdot*t^2/2
//   complex:        s = A * x(phi) * exp(j*2*pi*theta) + n,   n ~ N(0,1) per component
//   real IF:        s = sqrt(2) * A * Re{x(phi) * exp(j*2*pi*theta)} + n,   n ~ N(0,1)
// where x has unit mean power:
//   E1   x = boc * (e1b * d - e1c * cs25) / sqrt(2)    (CBOC taken as BOC(1,1))
//   E5a  x = (e5ai * cs20 * d + j * e5aq * cs100) / sqrt(2)
// Noise convention: with noise variance s2 per real component, the noise density is
// N0 = 2*s2/fs in both forms (complex: power 2*s2 over fs; real: power s2 over fs/2), and
// the carrier power is A^2, so A^2 = 2 * s2 * 10^(CN0/10) / fs with s2 = 1.
// Several satellites are summed, each with its own A, x, phi and theta, before the one noise
// is added; the quantiser's AGC sees the sum.
// Ranges the simulator accepts. They keep the code and carrier phases, and the count of
// code periods, well inside what a double and a 64-bit integer hold over any run length,
// and cover every signal a receiver on or near the Earth sees.
struct ValueRange {
  double lo, hi;
  bool holds(double v) const { return v >= lo && v <= hi; }  // false for NaN
};
inline constexpr ValueRange kSimCn0DbHz{-100.0, 100.0};  // -100: noise alone, in effect
inline constexpr ValueRange kSimDopplerHz{-1.0e5, 1.0e5};
inline constexpr ValueRange kSimDopplerRateHzPerS{-1.0e4, 1.0e4};
inline constexpr ValueRange kSimCodeDelayChips{-1.0e7, 1.0e7};
inline constexpr ValueRange kSimSampleRateHz{1.0, 1.0e9};
inline constexpr ValueRange kSimOutageSeconds{0.0, 1.0e7};

// A stretch of time over which every satellite is silent and the noise goes on, as when the
// antenna is blocked: samples at t in [startSeconds, startSeconds + seconds). The codes,
// carriers and symbols run on behind it, so the signal comes back where it would have been.
struct Outage {
  double startSeconds = 0.0;
  double seconds = 0.0;  // 0: none
};

// One further satellite of a scene: the same quantities as the first satellite's in
// SignalSpec.
struct SatelliteSpec {
  int prn = 1;
  double cn0DbHz = 45.0;
  double dopplerHz = 0.0;
  double dopplerRateHzPerS = 0.0;
  double codeDelayChips = 0.0;
  double carrierPhaseCycles = 0.0;
};

// A Wednesday midnight in 2026, at the start of an I/NAV sub-frame and an F/NAV page.
inline constexpr nav::Gst kDefaultStartGst{1400, 259200 * std::int64_t{1000}};

struct SignalSpec {
  Band band = Band::E1;
  int prn = 1;
  double cn0DbHz = 45.0;
  double dopplerHz = 0.0;          // carrier Doppler at t = 0
  double dopplerRateHzPerS = 0.0;  // constant rate of change of the carrier Doppler
  // The code's chip 0 arrives codeDelayChips chips after the first sample, so the code
  // phase at t = 0 is L - codeDelayChips (modulo L). Any real value.
  double codeDelayChips = 0.0;
  double sampleRateHz = 4.092e6;
  double ifHz = 0.0;               // also allowed with complex output (complex IF)
  bool complexBaseband = true;
  // 0: float samples. 2..8: the output of a b-bit mid-rise quantiser behind an AGC, as odd
  // integers +-1, +-3, ... +-(2^b - 1); the step is the RMS of the input for b <= 3 and
  // 8 / 2^b RMS above (clipping at +-4 RMS). Up to 7 bits fit the 8-bit file formats.
  int quantBits = 0;
  std::uint64_t seed = 1;
  // Navigation pages on the data component (I/NAV on E1-B, F/NAV on E5a-I) from each
  // satellite's synthetic ephemeris; false: all +1.
  bool dataBits = true;
  // GST at the start of every satellite's code period 0, as transmitted: on a symbol
  // boundary (4 ms on E1, 20 ms on E5a), week 1 or later.
  nav::Gst startGst = kDefaultStartGst;
  double carrierPhaseCycles = 0.0; // carrier phase at t = 0
  Outage outage;
  // Satellites beside the first, in the same band and noise. Each PRN at most once.
  std::vector<SatelliteSpec> moreSatellites;

  // The first satellite's fields, as one satellite and from one.
  SatelliteSpec firstSatellite() const {
    return {prn, cn0DbHz, dopplerHz, dopplerRateHzPerS, codeDelayChips, carrierPhaseCycles};
  }
  void setFirstSatellite(const SatelliteSpec& s) {
    prn = s.prn;
    cn0DbHz = s.cn0DbHz;
    dopplerHz = s.dopplerHz;
    dopplerRateHzPerS = s.dopplerRateHzPerS;
    codeDelayChips = s.codeDelayChips;
    carrierPhaseCycles = s.carrierPhaseCycles;
  }
};

struct Truth {
  double codePhaseChips;      // phi(t) modulo the code length, in [0, L)
  double dopplerHz;           // carrier Doppler fd + fdot*t (IF excluded)
  double carrierPhaseCycles;  // theta(t), IF included, not wrapped
  std::int64_t codePeriod;    // floor(phi(t) / L): primary periods since the code start
  int secondaryChip;          // index of the pilot's secondary chip (codePeriod mod 25/100)
  float dataSymbol;           // symbol on the data component at t, +1 or -1
};

class Simulator {
 public:
  // Throws std::invalid_argument for an unusable spec: PRN, quantBits, a value outside
  // its range above, a non-finite IF or carrier phase of any satellite,
  // an outage starting or lasting outside kSimOutageSeconds, a PRN given twice and a start GST off the symbol grid.
  // `threads` compute the satellites of a scene side by side (0: one per core, never more
  // than there are satellites); the samples do not depend on it.
  explicit Simulator(const SignalSpec& spec, unsigned threads = 0);
  ~Simulator();
  Simulator(Simulator&&) noexcept;
  Simulator& operator=(Simulator&&) noexcept;

  // Fills the whole of `out` and returns the number of samples written: out.size() / 2
  // interleaved I,Q pairs for complex output (an odd last float is left alone), out.size()
  // for real output. Consecutive calls continue the stream; the stream does not depend on
  // how it is split into calls.
  std::size_t generate(std::span<float> out);

  // The truth of satellite `index`: 0 the first, 1.. the moreSatellites in order. It reads
  // only what the signal description fixes, so it may be asked on one thread while another generates.
  Truth truth(double t, std::size_t index = 0) const;
  // GST, as transmitted, of the start of a code period (the truth's codePeriod).
  nav::Gst gstOfCodePeriod(std::int64_t period) const;
  // The pages satellite `index` sent from the one under way at t = 0 to the last one
  // begun before `untilS`; empty without navigation data.
  std::vector<SentPage> pagesSent(double untilS, std::size_t index = 0) const;
  std::size_t satelliteCount() const { return sats_.size(); }
  // Satellite `index` as a SatelliteSpec (the first one's fields taken from SignalSpec).
  const SatelliteSpec& satellite(std::size_t index) const { return sats_[index].spec; }

  const SignalSpec& spec() const { return spec_; }
  bool complex() const { return spec_.complexBaseband; }
  std::uint64_t samplesGenerated() const { return sample_; }
  // Carrier amplitude A (see above) of the first satellite.
  double amplitude() const { return sats_[0].amp; }

 private:
  struct BlockState {
    double phi, dphi, ddphi;  // code phase within the period and its increments
    double zr, zi, wr, wi, cr, ci;  // carrier rotator, its step and the step's turn
  };
  // One satellite's codes, the signs of the period being generated and its block.
  struct Satellite {
    SatelliteSpec spec;
    std::optional<NavSymbols> nav;  // absent without navigation data
    std::vector<float> dataCode, pilotCode, pilotSecondary, dataSecondary;
    double amp;
    std::int64_t period = 0;
    float dataSign = 1.0f, pilotSign = 1.0f;
    BlockState block{};
  };
  double codePhase(const Satellite& s, double t) const;  // unwrapped phi(t)
  double carrierPhase(const Satellite& s, double t) const;
  std::int64_t symbolOfPeriod(std::int64_t period) const;
  void startPeriod(Satellite& s, std::int64_t period);
  void wrapCodePhase(Satellite& s, double& phi);
  void anchorBlock(Satellite& s, std::uint64_t firstSample);
  template <bool Boc, bool Cplx>
  void renderBlock(Satellite& s, double* out, std::size_t n);
  void renderSatellite(Satellite& s, double* out, std::size_t n);
  void silenceOutage(double* out, std::size_t n) const;
  void generateSpan(float* out, std::size_t n);
  void addRendered(double* sum, std::size_t values) const;
  template <bool Quant>
  void storeBlock(float* out, const double* sum, std::size_t count) const;
  void fillNoise(double* out, std::size_t count);
  double gaussianSlow(int layer, double x, bool negative);
  float quantise(double x) const;

  SignalSpec spec_;
  const SignalInfo* band_;
  std::vector<Satellite> sats_;
  double quantInvStep_ = 0.0;
  int quantMax_ = 0;
  std::uint64_t sample_ = 0;
  std::uint64_t outageFirstSample_ = 0;  // the silent samples: [first, end)
  std::uint64_t outageEndSample_ = 0;
  std::mt19937_64 rng_;
  std::uint32_t pending_ = 0;  // unused half of the last draw
  bool havePending_ = false;
  std::vector<double> noise_;  // the noise of a span, then the satellites added to it
  std::vector<std::vector<double>> rendered_;  // each satellite's samples of a span
  class Crew;
  std::unique_ptr<Crew> crew_;  // absent for one satellite or one thread
};

}  // namespace galtrack
