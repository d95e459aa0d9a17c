// The files of a run: per-integration results as CSV and as a MAT-file, a plot, and the
// summary as text and JSON.
#pragma once

#include <sys/types.h>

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

// Every file a run may write into its output folder.
std::vector<std::string> outputFileNames();

void writeText(const std::filesystem::path& file, const std::string& text);
// Every value in the shortest text that reads back to the same bits.
void writeCsv(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth);
void writeMat(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
              const RunInfo& info);
void writeSummaryJson(const std::filesystem::path& file, const Summary& s, const RunInfo& info);

// A plot being drawn by gnuplot beside the rest of the work; waits for it when dropped.
class PlotJob {
 public:
  explicit PlotJob(std::string note) : note_(std::move(note)) {}  // no plot, for this reason
  explicit PlotJob(pid_t gnuplot) : pid_(gnuplot) {}
  PlotJob(PlotJob&& other) noexcept;
  PlotJob& operator=(PlotJob&&) = delete;
  ~PlotJob();
  // Waits for gnuplot; a note for the report when there is no plot.
  std::optional<std::string> wait();

 private:
  pid_t pid_ = -1;
  std::optional<std::string> note_;
};

// Starts plotting prompt I/Q, Doppler, C/N0 and the discriminators against time from the
// CSV of `rows` records, which lies in the folder of the PNG. gnuplot runs inside that
// folder, and the script (plot.gp) names the files relative to it. Long runs are plotted
// from every how-many-th row that keeps a few points a pixel.
PlotJob startPlot(const std::filesystem::path& png, const std::filesystem::path& csv, const RunInfo& info,
                  std::size_t rows);

}  // namespace galtrack
