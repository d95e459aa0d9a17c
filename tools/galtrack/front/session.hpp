// What the one-PRN run and the run of several PRNs share: the channel settings from the
// command line, the plug-in folder, the source of samples with the head kept for the
// acquisition, the truth of a simulated satellite and the files of one channel.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel.hpp"
#include "common/output_file.hpp"
#include "options.hpp"
#include "outputs.hpp"
#include "report.hpp"
#include "signal/sources.hpp"
#include "signal/acquisition.hpp"
#include "signal/simulator.hpp"

namespace galtrack {

// Samples handed to the channels at a time: what bounds the memory of a run.
inline constexpr std::size_t kChunkSamples = 1 << 16;

std::string hz(double v);
ChannelConfig channelConfig(const Options& o);
std::filesystem::path pluginFolder(const Options& o);

// Where the samples come from, and how the report names it.
struct SignalSource {
  std::unique_ptr<Simulator> sim;  // null for a recording
  std::unique_ptr<Source> source;
  SimulatedSource* recorder = nullptr;  // the simulated stream inside `source`, when it is recorded
  std::optional<RecordingPart> rereadable;  // a recording in a regular file, which a worker may read itself
  std::size_t limit = 0;  // samples asked for
  std::string description;
  std::string name;  // for messages: "the simulated signal" or the file
  std::size_t perSample = 1;  // floats
};

// The simulated satellite of `prn`, if the scene holds it.
std::optional<std::size_t> satelliteIndex(const Simulator* sim, int prn);
SignalSource openSource(const Options& o, const ChannelConfig& cfg);

// The first samples of the stream, kept for the acquisition and then fed to the channel.
struct Head {
  std::vector<float> floats;
  std::size_t samples = 0;

  // Reads on until the head holds `wanted` samples or the source ends.
  void extend(SignalSource& src, std::size_t wanted);
};

// The head and then the rest of the stream, a chunk at a time, into `feed`; `progress`
// hears the samples fed so far after each chunk. Returns how many were fed.
template <class Feed, class Progress>
std::size_t feedHeadAndStream(SignalSource& src, const Head& head, Feed&& feed, Progress&& progress) {
  feed(std::span<const float>(head.floats));
  std::size_t fed = head.samples;
  std::vector<float> chunk(kChunkSamples * src.perSample);
  for (;;) {
    const std::span<const float> samples = src.source->next(chunk, src.perSample);
    if (samples.empty()) return fed;
    feed(samples);
    fed += samples.size() / src.perSample;
    progress(fed);
  }
}

// The screen's periods: --acq-periods, or by default the signal's deepest screen for one
// PRN alone, and for several as many periods as keep the screen of all of them at about
// twice that one's cost, down to the signal's least.
int screenPeriods(const Options& o);
// The periods of the screen searched first: --acq-periods, or by default the signal's
// least; where they fall short of screenPeriods, the PRNs it does not find are screened
// again over those, so that a strong signal costs a shallow screen and a weak one the deep
// one.
int firstScreenPeriods(const Options& o);
// The confirmation's: --confirm-periods or the signal's.
int confirmPeriods(const Options& o);
// The search: the screen and the confirmation over those periods.
AcqSettings acqSettings(const Options& o, const ChannelConfig& cfg);
// The search of `prns` over the head, the head first read on until it holds every period
// of the deep search (a shorter stream is searched over fewer): all of them over the first
// screen's periods in one pass, then those it did not find over the deep screen's, in one
// pass, each with its confirmation. Throws UsageError when the stream holds too few
// samples for one period of each stage.
std::vector<AcqResult> searchPrns(const Options& o, const ChannelConfig& cfg, SignalSource& src, Head& head,
                                  const std::vector<int>& prns);
// The acquisition's outcome as the summaries record it, both stages.
nlohmann::json acquisitionJson(const AcqResult& a);
// The report's line on where the acquisition starts the channel.
std::string acquisitionLine(const AcqResult& a);
// Why a search did not find the PRN: no candidate, or none confirmed.
std::string notFoundText(const AcqResult& a);
// The truth at each record of the simulated satellite `prn`; none for a recording or a
// PRN the scene does not hold.
std::vector<TruthAt> truthAt(const std::vector<Record>& records, const Simulator* sim, int prn);
// What the files of one channel say of their run: the signal, the source, the version and
// every setting; the caller adds how the channel started and the plot's title.
RunInfo runInfo(const Options& o, const ChannelConfig& cfg);
// The output folder's files but the report; returns the report's line on them.
std::string writeFiles(toolkit::OutputFolder& out, const std::vector<Record>& records,
                       const std::vector<TruthAt>& truth, const Summary& summary, const RunInfo& info,
                       const NavOutcome& nav,
                       WaitingTrackPlot* gnuplot = nullptr);

}  // namespace galtrack
