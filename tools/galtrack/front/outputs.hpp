// The files of a run: per-integration results as CSV and as a MAT-file, a plot, and the
// summary as text and JSON.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"
#include "report.hpp"

namespace galtrack {

struct RunInfo {
  std::string signal;  // "e1", "e5a"
  int prn = 0;
  double sampleRateHz = 0.0;
  double intermediateHz = 0.0;
  int build = 64;
  std::string source;  // "simulated" or the input path
};

// One column per record field (and the truth, when there is one), in this order in both
// the CSV and the MAT-file; names are valid MATLAB identifiers.
std::vector<std::string> columnNames(bool withTruth);

void writeCsv(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth);
void writeMat(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
              const RunInfo& info);
void writeSummaryJson(const std::filesystem::path& file, const Summary& s, const RunInfo& info);

// Plots prompt I/Q, Doppler, C/N0 and the discriminators against time with gnuplot from
// the CSV, which lies in the folder of the PNG. gnuplot runs inside that folder, and the
// script (plot.gp) names the files relative to it. Returns a note for the report when
// gnuplot is not on PATH or fails.
std::optional<std::string> writePlot(const std::filesystem::path& png, const std::filesystem::path& csv,
                                     const RunInfo& info);

}  // namespace galtrack
