// Channels side by side: N tracking channels over one stream on a pool of C threads, as
// galtrack runs the satellites it finds. `channel_rate` is samples a second summed over the
// channels; N channels on C free cores should come near min(N, C) times the one channel's.
//
//   Pool64/N/C  channels in this process on the 64-bit plug-ins (loaded once, shared)
//   Pool32/N/C  channels in 32-bit worker processes, fed through their pipes
//
// E1 at 4 MHz, complex samples, a scene of 8 satellites; every iteration is a run over 0.5 s
// of it, fed in blocks of galtrack's size.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "channel_pool.hpp"
#include "runner.hpp"
#include "session.hpp"
#include "signal/simulator.hpp"

namespace {

constexpr double kFs = 4e6;
constexpr int kPrns[] = {1, 5, 9, 12, 19, 24, 30, 33, 2, 3, 4, 6, 7, 8, 10, 11};
constexpr std::size_t kSatellites = 8;  // the first eight PRNs are in the scene

// Satellite i of the scene (i < kSatellites): 50 dB-Hz and 2 dB less for each next one.
galtrack::SatelliteSpec satellite(std::size_t i) {
  return {kPrns[i], 50.0 - 2.0 * static_cast<double>(i), -3000.0 + 800.0 * static_cast<double>(i), 0,
          400.0 * static_cast<double>(i), 0};
}

const std::vector<float>& scene() {
  static const std::vector<float> samples = [] {
    galtrack::SignalSpec spec;
    spec.band = galtrack::Band::E1;
    spec.sampleRateHz = kFs;
    const galtrack::SatelliteSpec first = satellite(0);
    spec.prn = first.prn;
    spec.cn0DbHz = first.cn0DbHz;
    spec.dopplerHz = first.dopplerHz;
    spec.codeDelayChips = first.codeDelayChips;
    for (std::size_t i = 1; i < kSatellites; ++i) spec.moreSatellites.push_back(satellite(i));
    galtrack::Simulator sim(spec);
    std::vector<float> s(2 * static_cast<std::size_t>(0.5 * kFs));
    sim.generate(s);
    return s;
  }();
  return samples;
}

// Channel i starts on its satellite, as after an acquisition; past the scene's eight, on
// noise.
galtrack::ChannelConfig configOf(std::size_t i) {
  galtrack::ChannelConfig c;
  c.signal = galtrack::Band::E1;
  c.prn = kPrns[i];
  c.sampleRateHz = kFs;
  if (i < kSatellites) {
    const galtrack::SatelliteSpec sat = satellite(i);
    const double L = galtrack::signalInfo(galtrack::Band::E1).codeLength;
    c.initialDopplerHz = sat.dopplerHz;
    c.initialCodePhaseChips = std::fmod(L - sat.codeDelayChips, L);
  }
  return c;
}

template <bool Workers>
void Pool(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  const std::vector<float>& samples = scene();
  auto plugins = std::make_shared<simhost::PluginCache>(GALILEO_PLUGIN_DIR);
  const std::size_t block = 2 * galtrack::kChunkSamples;
  for (auto _ : state) {
    // Each iteration is a whole run: the channels made (not timed), every block fed and
    // every channel done with the last of them.
    state.PauseTiming();
    std::vector<std::unique_ptr<galtrack::TrackRunner>> channels;
    for (std::size_t i = 0; i < n; ++i) {
      const galtrack::ChannelConfig c = configOf(i);
      channels.push_back(Workers ? galtrack::makeWorkerRunner(c, GALILEO_PLUGIN_DIR, GALILEO_BIN_DIR "/galtrack-channel32")
                                 : galtrack::makeInProcessRunner(c, plugins));
    }
    auto pool = std::make_unique<galtrack::ChannelPool>(std::move(channels), threads);
    state.ResumeTiming();
    for (std::size_t at = 0; at < samples.size(); at += block) {
      pool->feed(std::span<const float>(samples).subspan(at, std::min(block, samples.size() - at)));
    }
    benchmark::DoNotOptimize(pool->finish().size());
    state.PauseTiming();  // the pool's threads and workers end outside the timing
    pool.reset();
    state.ResumeTiming();
  }
  const double fed = static_cast<double>(samples.size() / 2) * static_cast<double>(state.iterations());
  state.counters["channel_rate"] = benchmark::Counter(fed * static_cast<double>(n), benchmark::Counter::kIsRate);
}

// N channels on C threads, C up to N (a pool has no more threads than channels).
void shapes(benchmark::internal::Benchmark* b) {
  for (int n : {1, 2, 4, 8}) {
    for (int c : {1, 2, 4, 8}) {
      if (c <= n) b->Args({n, c});
    }
  }
  b->Args({16, 8});
  b->ArgNames({"N", "C"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(Pool<false>)->Name("Pool64")->Apply(shapes);
BENCHMARK(Pool<true>)->Name("Pool32")->Apply(shapes);
BENCHMARK_MAIN();
