// Command line of galtrack.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "signal/band.hpp"
#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"

namespace galtrack {

// A problem with what the user asked for: reported as one line, exit status 2.
class UsageError : public toolkit::Failure {
 public:
  explicit UsageError(const std::string& message) : toolkit::Failure(toolkit::kExitBadInput, message) {}
};

struct Options {
  Band band = Band::E1;
  int prn = 1;             // the first of prns
  std::vector<int> prns{1};  // searched and tracked: --prn N, a list N,M,... or all
  bool everyPrn = false;     // --prn all: a search of every PRN, made once (see searchPrns)
  std::optional<double> seconds;  // default 3 s simulated, the whole of a file
  // Simulated signal.
  double cn0DbHz = 45.0;
  double dopplerHz = 3250.0;
  double dopplerRateHzPerS = -0.5;
  double codeDelayChips = 1000.3;
  // --sat: the simulated satellites, summed in one noise; empty: the one satellite above.
  std::vector<SatelliteSpec> scene;
  bool realIf = false;
  int quantBits = 0;
  bool navBits = true;
  std::uint64_t seed = 1;
  nav::Gst startGst = kDefaultStartGst;
  Outage outage;  // every simulated satellite silent for a while; none by default
  bool seedFromTruth = false;
  std::string writeSamplesPath;  // empty: none; else the simulated samples in *format
  // Recorded signal.
  std::string input;  // empty: simulate
  std::optional<SampleFormat> format;  // of --input, or of --write-samples
  double skipSeconds = 0.0;            // of the recording, before anything is read
  bool invertSpectrum = false;         // conjugate the complex samples
  // Both.
  std::optional<double> sampleRateHz;  // default per signal and sample kind
  std::optional<double> ifHz;          // default 0 (complex) or fs/4 (real)
  double dopplerMaxHz = 5000.0;        // acquisition search range
  int acqPeriods = 0;                  // the screen's non-coherent periods; 0 = the signal's default
  int confirmPeriods = 0;              // the confirmation's; 0 = the signal's default
  // Loops.
  int pllOrder = 3;
  double pllBandwidthHz = 15.0;
  double fllBandwidthHz = 10.0;
  double dllBandwidthHz = 1.0;
  double earlyLateChips = 0.0;  // 0 = the signal's default
  // Run.
  int build = 64;
  std::string outDir = "galtrack-out";
  std::string pluginDir;  // empty: <exe dir>/../plugins
  bool progress = true;
  int plotStrips = 0;  // gnuplots drawing a track plot at once; 0: the free cores shared among the plots

  bool simulated() const { return input.empty(); }
  // More than one PRN asked for: a channel per satellite found, each in its own subfolder.
  bool manyPrns() const { return prns.size() > 1; }
  // The simulated satellites, the one of --cn0, --doppler, ... when there is no --sat.
  std::vector<SatelliteSpec> simulatedSatellites() const;
  bool complexSamples() const { return simulated() ? !realIf : isComplex(*format); }
  double fs() const;
  double intermediateHz() const;
};

// "galtrack X.Y.Z", as --version prints it and the summary records it.
std::string versionText();

// Parses argv. Returns nullopt after printing --help or --version (exit status 0). Throws
// UsageError.
std::optional<Options> parseOptions(int argc, char** argv);

// The sampling rate galtrack simulates at when none is given.
double defaultSampleRate(Band band, bool complexSamples);

}  // namespace galtrack
