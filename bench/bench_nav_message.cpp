// Reading the navigation message from a channel's records, against tracking them: the
// records of a run long enough to decode pages (E1: 4 s of 4 ms records, pages from 1 s;
// E5a: 12 s of 1 ms records, a page from 1 s; every record locked, the symbols of a
// transmitted page stream in Gaussian noise at 45 dB-Hz), read by the message reader per
// iteration. Items are records, so ns per item sets the reader beside the channel's own
// cost per record in bench_channel.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "galileo_codes.hpp"
#include "nav_message.hpp"
#include "signal/nav_symbols.hpp"

namespace {

using galtrack::Band;
using galtrack::Record;

// Records whose data prompts carry the simulator's page stream of one satellite, at the
// prompt signal-to-noise ratio of that C/N0 on the data component (half the power).
std::vector<Record> pageRecords(Band band, double seconds, double cn0DbHz) {
  const galtrack::SignalInfo& info = galtrack::signalInfo(band);
  const galtrack::nav::Gst start{1400, 259209 * std::int64_t{1000}};
  galtrack::NavSymbols symbols(band, galtrack::syntheticEphemeris(5, start), start);
  const std::vector<float> chips = galcodes::secondaryCode(info.data, 5);
  const double period = info.codePeriodS();
  const double amplitude = std::sqrt(0.5 * std::pow(10.0, cn0DbHz / 10.0) * period * 2.0);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  const auto count = static_cast<std::size_t>(std::lround(seconds / period));
  std::vector<Record> records(count);
  for (std::size_t k = 0; k < count; ++k) {
    Record& r = records[k];
    r.samples = static_cast<std::int32_t>(std::lround(4e6 * period));
    r.time = static_cast<double>(k + 1) * period;
    r.phaseLock = r.codeLock = true;
    const auto index = static_cast<std::int64_t>(k) / info.symbolPeriods;
    const float chip = chips.empty() ? 1.0f : chips[k % chips.size()];
    r.data.i = amplitude * symbols.level(index) * chip + noise(rng);
  }
  return records;
}

void readRun(benchmark::State& state, Band band, double seconds) {
  std::vector<Record> records = pageRecords(band, seconds, 45.0);
  galtrack::ChannelConfig config;
  config.signal = band;
  config.prn = 5;
  config.sampleRateHz = 4e6;
  for (auto _ : state) {
    const galtrack::NavOutcome nav = galtrack::readNavMessage(records, config);
    benchmark::DoNotOptimize(nav.counters.pages);
    state.counters["pages"] = nav.counters.pages;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}

void BM_ReadNavMessageE1(benchmark::State& state) { readRun(state, Band::E1, 4.0); }
void BM_ReadNavMessageE5a(benchmark::State& state) { readRun(state, Band::E5a, 12.0); }

}  // namespace

BENCHMARK(BM_ReadNavMessageE1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadNavMessageE5a)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
