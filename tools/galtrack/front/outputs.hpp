// The files of a run: per-integration results as CSV and as a MAT-file, a plot, and the
// summary as text and JSON.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel.hpp"
#include "nav_message.hpp"
#include "report.hpp"

namespace galtrack {

// A value of a summary, or JSON null where the run has none.
nlohmann::json orNull(const std::optional<double>& v);

struct RunInfo {
  std::string signal;  // "e1", "e5a"
  int prn = 0;
  double sampleRateHz = 0.0;
  double intermediateHz = 0.0;
  int build = 64;
  std::string source;  // "simulated" or the input path
  double codeLengthChips = 0.0;
  std::string version;  // "galtrack X.Y.Z"
  std::string title;    // of the plot: the signal, and its C/N0 and Doppler or its file
  // Every setting of the run by name (valid MATLAB identifiers), null where one does not
  // apply; and how the loops were started (the acquisition's result, or the truth).
  nlohmann::json settings = nlohmann::json::object();
  nlohmann::json start = nlohmann::json::object();
};

// One column per record field (and the truth and the errors against it, when there is
// one), in this order in both the CSV and the MAT-file; names are valid MATLAB identifiers.
std::vector<std::string> columnNames(bool withTruth);

// Every file a run may write into its output folder.
std::vector<std::string> outputFileNames();

void writeText(const std::filesystem::path& file, const std::string& text);
// Every value in the shortest text that reads back to the same bits.
void writeCsv(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
              const RunInfo& info);
void writeMat(const std::filesystem::path& file, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
              const RunInfo& info);
void writeSummaryJson(const std::filesystem::path& file, const Summary& s, const RunInfo& info, const NavOutcome& nav);
// nav.jsonl, one line per checked page (empty when none passed), and ephemeris.json, only
// when a whole set was received: a partial one is never written.
void writeNavFiles(const std::filesystem::path& pages, const std::filesystem::path& ephemeris, const NavOutcome& nav);

// gnuplot's diagnostics beside its plot, kept only when it failed.
inline constexpr const char* kPlotLog = "plot.log";

// A gnuplot drawing one horizontal strip of a figure: its PNG comes back through the
// pipe `image` (its standard output), its diagnostics into `log`, a file of memory.
struct StripDrawing {
  pid_t pid = -1;
  int image = -1;
  int log = -1;
};

// A plot being drawn by gnuplot beside the rest of the work, its diagnostics going to
// `log`, or by several gnuplots at once as strips stacked into `png`; waits for it when
// dropped.
class PlotJob {
 public:
  explicit PlotJob(std::string note) : note_(std::move(note)) {}  // no plot, for this reason
  PlotJob(pid_t gnuplot, std::filesystem::path log) : pid_(gnuplot), log_(std::move(log)) {}
  // Strips top first, whose PNGs are to be stacked into `png` of `widthPx` by `heightPx`.
  PlotJob(std::vector<StripDrawing> strips, std::filesystem::path png, std::uint32_t widthPx, std::uint32_t heightPx,
          std::filesystem::path log);
  PlotJob(PlotJob&& other) noexcept;
  PlotJob& operator=(PlotJob&&) = delete;
  ~PlotJob();
  // Waits for gnuplot; a note for the report when there is no plot. A plot drawn leaves no
  // log behind; a failed one keeps it, and the note names it as `logShownAt`, where the
  // user will find it once the output folder is in place. Strips give the plot only when
  // every one of them was drawn: otherwise no PNG at all, and the log of the first that
  // failed.
  std::optional<std::string> wait(const std::filesystem::path& logShownAt);

 private:
  bool drawn();  // waits for gnuplot: true when it exited cleanly
  bool stacked();  // reads, waits for and stacks every strip: true when the PNG is whole
  void dropStrips() noexcept;

  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::optional<std::string> note_;
  std::vector<StripDrawing> strips_;
  std::filesystem::path png_;
  std::uint32_t widthPx_ = 0;
  std::uint32_t heightPx_ = 0;
};

// pngcairo's text settings for the overview: its font, and enhanced text. Its terminal is
// these at the overview's size; a gnuplot warmed on them draws a script that sets it.
inline constexpr const char* kOverviewText = "font ',10'";

// gnuplot started before its plot is wanted, waiting on a pipe for the script. It first
// draws one blank plot into /dev/null on a small canvas with the text settings of the
// script to come: a terminal's first plot loads its fonts, some 20 ms of a track plot's
// 180, and that is paid while the run goes on. Only the fonts carry over: a blank plot at
// the script's own size cost some 60 ms of CPU more (cairo drawing and compressing blank
// pixels) and drew the plot no sooner. The script sets its terminal whole and draws the
// same PNG, to the byte, as a gnuplot started on it. A run that ends without a plot
// closes the pipe, and gnuplot leaves.
class WaitingGnuplot {
 public:
  // Where what it draws goes: the file its script names, its diagnostics into plot.log;
  // or its standard output, a pipe back to us, its diagnostics kept in memory.
  enum class Output { File, Pipe };
  // Starts gnuplot in `folder`, if it is on PATH, warming pngcairo with `text` (its font
  // and text mode, as the script's terminal has them).
  WaitingGnuplot(const std::filesystem::path& folder, const std::string& text, Output output = Output::File);
  ~WaitingGnuplot();
  WaitingGnuplot(const WaitingGnuplot&) = delete;
  WaitingGnuplot& operator=(const WaitingGnuplot&) = delete;
  // Has it draw `script`, a file of the folder; the job then owns it.
  PlotJob run(const std::string& script);
  // Has it draw the commands `script` onto its standard output (Output::Pipe); the
  // drawing then owns it, or nullopt when there is no gnuplot, `note` saying why.
  std::optional<StripDrawing> draw(const std::string& script, std::string& note);

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int commands_ = -1;  // our end of its standard input
  int image_ = -1;     // our end of its standard output (Output::Pipe)
  int log_ = -1;       // its diagnostics (Output::Pipe)
  std::optional<std::string> note_;  // why there is no gnuplot
};

// The most strips a track plot is drawn in: one for each of its panels.
inline constexpr int kMaxPlotStrips = 6;

// The gnuplots of a track plot, started and warmed ahead: one that draws the whole figure
// from plot.gp, as a user's `gnuplot plot.gp` does, or one for each of `strips`
// horizontal strips of it (a panel or a few each), drawn at once and stacked into the
// same figure: every frame, tic and curve on the same pixels, cairo's antialiasing of a
// curve differing by a level or so in a few of them.
class WaitingTrackPlot {
 public:
  WaitingTrackPlot(const std::filesystem::path& folder, int strips);
  int strips() const { return static_cast<int>(gnuplots_.size()); }
  WaitingGnuplot& gnuplot(int strip) { return *gnuplots_[static_cast<std::size_t>(strip)]; }

 private:
  std::vector<std::unique_ptr<WaitingGnuplot>> gnuplots_;
};

// How many strips each of `plots` track plots drawn at once on `cores` is drawn in: the
// cores the run leaves free while the files are written, shared among the plots, up to
// one a panel; one where there are no more cores than plots. A plot alone on 15 cores
// still drew sooner with every further strip; eight on 15 or on 8 cores drew later in two
// or three strips each than in one, each strip's gnuplot and stacking adding some 30 to
// 60 ms of CPU time to its plot.
int plotStripsFor(unsigned cores, std::size_t plots);

// Starts plotting the prompt magnitudes, the Doppler and code errors against the truth
// (the Doppler and the code discriminator for a recording, each scaled to its steady
// state), C/N0 with its truth, the lock flags and the discriminators against time, with
// the lock and the start of the steady state marked. The data, the CSV's values of the
// columns plotted, goes to `dataFile` (plot.dat, binary) in the folder of the PNG; gnuplot
// runs inside that folder, and the script (plot.gp) names the files relative to it, so
// that it runs again there by hand. Long runs are plotted from every how-many-th row that
// keeps a few points a pixel.
// `started`, when given, draws it (in its strips); otherwise one gnuplot starts now.
PlotJob startPlot(const std::filesystem::path& png, const std::filesystem::path& dataFile, const RunInfo& info,
                  const Summary& summary, const std::vector<Record>& records, const std::vector<TruthAt>& truth,
                  WaitingTrackPlot* started = nullptr);

// One satellite's curves for the overview of a run of several.
struct OverviewSeries {
  int prn = 0;
  const std::vector<Record>* records = nullptr;
};

// The overview of a run of several satellites: the C/N0 and the Doppler of each against
// time, from overview.csv (one block of rows per satellite) written beside the PNG, by
// overview.gp, with gnuplot's diagnostics in plot.log.
// `started`, when given, draws it; otherwise gnuplot starts now.
PlotJob startOverviewPlot(const std::filesystem::path& png, const std::vector<OverviewSeries>& series,
                          const std::string& title, WaitingGnuplot* started = nullptr);

}  // namespace galtrack
