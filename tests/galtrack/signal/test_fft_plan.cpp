#include "signal/acquisition.hpp"
#include "signal/fft_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using galtrack::CBuf;
using galtrack::FftPlan;
using galtrack::FftPlanning;

namespace {

void fillNoise(fftwf_complex* x, std::size_t n, std::uint32_t seed) {
  for (std::size_t i = 0; i < n; ++i) {
    for (float& v : x[i]) {
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<std::int32_t>(seed) >> 8) * 1e-6f;
    }
  }
}

// The largest difference between two transforms over the RMS of the first.
double relativeDifference(const fftwf_complex* a, const fftwf_complex* b, std::size_t n) {
  double power = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 2; ++c) {
      power += static_cast<double>(a[i][c]) * a[i][c];
      worst = std::max(worst, std::fabs(static_cast<double>(a[i][c]) - b[i][c]));
    }
  }
  return worst / std::sqrt(power / static_cast<double>(n));
}

struct Rate {
  const char* what;
  galtrack::Band band;
  double sampleRateHz;
  bool complexSamples;
};

// The sampling rates galtrack runs at unless told otherwise, or that receivers commonly use.
const Rate kUsualRates[] = {
    {"E1, 4 MHz complex", galtrack::Band::E1, 4e6, true},
    {"E1, 4.092 MHz complex", galtrack::Band::E1, 4.092e6, true},
    {"E1, 8 MHz real", galtrack::Band::E1, 8e6, false},
    {"E1, 8.184 MHz real", galtrack::Band::E1, 8.184e6, false},
    {"E1, 16.368 MHz real", galtrack::Band::E1, 16.368e6, false},
    {"E5a, 20.46 MHz complex", galtrack::Band::E5a, 20.46e6, true},
    {"E5a, 40.92 MHz real", galtrack::Band::E5a, 40.92e6, false},
};

// The first line of the wisdom text FFTW would write now.
std::string configurationSignature() {
  char* text = fftwf_export_wisdom_to_string();
  std::string line(text);
  std::free(text);
  return line.substr(0, line.find('\n'));
}

std::size_t fftLength(const Rate& r) {
  galtrack::AcqSettings s;
  s.band = r.band;
  s.sampleRateHz = r.sampleRateHz;
  s.complexSamples = r.complexSamples;
  return galtrack::acqFftLength(s);
}

}  // namespace

// Whichever plan a transform gets, kept or estimated, it is the same transform but for
// float rounding: at the searches' usual lengths (kept plans, where this CPU takes them)
// and at one without a kept plan (estimated either way), both directions.
TEST(FftPlan, KeptPlansTransformAsTheEstimateDoes) {
  constexpr std::size_t kNoKeptPlan = 40000;
  std::vector<std::size_t> lengths{kNoKeptPlan};
  for (const Rate& r : kUsualRates) lengths.push_back(fftLength(r));
  for (const std::size_t n : lengths) {
    for (const int direction : {FFTW_FORWARD, FFTW_BACKWARD}) {
      SCOPED_TRACE(std::to_string(n) + (direction == FFTW_FORWARD ? " forward" : " backward"));
      const CBuf in = galtrack::allocC(n), kept = galtrack::allocC(n), estimated = galtrack::allocC(n);
      const int points = static_cast<int>(n);
      std::optional<FftPlan> estimate;
      {
        const galtrack::FftPlanningScope only(FftPlanning::Estimate);
        estimate.emplace(points, in.get(), estimated.get(), direction);
      }
      const FftPlan plan(points, in.get(), kept.get(), direction);
      EXPECT_FALSE(estimate->measured());
      if (n == kNoKeptPlan) {
        EXPECT_FALSE(plan.measured());
      }
      fillNoise(in.get(), n, static_cast<std::uint32_t>(n) + static_cast<std::uint32_t>(direction));
      estimate->execute();
      plan.execute();
      // FFTW's error grows with the logarithm of the length: a few ulps of the RMS.
      EXPECT_LT(relativeDifference(estimated.get(), kept.get(), n), 1e-5);
    }
  }
}

// The kept plans hold the transforms of the search at each usual rate, both directions, on
// a machine like the one they were measured on: FFTW opens every wisdom text with the
// signature of its configuration (its build's code and the SIMD the CPU has), and takes
// none made under another.
TEST(FftPlan, KeptPlansHoldTheSearchesAtTheUsualRates) {
  std::ifstream file(GALILEO_SOURCE_DIR "/data/fftw/acquisition.wisdom");
  std::string kept;
  ASSERT_TRUE(std::getline(file, kept));
  if (kept != configurationSignature()) GTEST_SKIP() << "the kept plans were measured under another FFTW or CPU";
  for (const Rate& r : kUsualRates) {
    SCOPED_TRACE(r.what);
    const std::size_t n = fftLength(r);
    const CBuf in = galtrack::allocC(n), out = galtrack::allocC(n);
    for (const int direction : {FFTW_FORWARD, FFTW_BACKWARD}) {
      EXPECT_TRUE(FftPlan(static_cast<int>(n), in.get(), out.get(), direction).measured()) << n << " " << direction;
    }
  }
}
