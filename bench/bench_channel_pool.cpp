// Channels side by side: N tracking channels over one stream on a pool of C threads, as
// galtrack runs the satellites it finds. `channel_rate` is samples a second summed over the
// channels; N channels on C free cores should come near min(N, C) times the one channel's.
//
//   Pool64/N/C      channels in this process on the 64-bit plug-ins (loaded once, shared)
//   Pool32Pipe/N/C  channels in 32-bit worker processes, fed through their pipes by the C
//                   threads
//   Pool32Ring/N    32-bit workers reading the blocks from the ring in shared memory, as
//                   galtrack runs them on a simulated scene or a stream
//   Pool32File/N    32-bit workers each reading a recording of the scene (cf32) themselves,
//                   as galtrack runs them on a recording in a regular file
//
// E1 at 4 MHz, complex samples, a scene of 8 satellites; every iteration is a run over 0.5 s
// of it, fed in blocks of galtrack's size. `cpu_ns` is the CPU time of every thread and
// worker (their whole lives) a sample of a channel. The channels are made outside the timing, except
// in Pool32File, where a worker starts reading as soon as it has started: there the
// workers' start (the process, its plug-ins, its channel) is timed with the run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "channel_pool.hpp"
#include "runner.hpp"
#include "session.hpp"
#include "signal/sample_file.hpp"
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
    spec.setFirstSatellite(satellite(0));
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

enum class Feed { InProcess, Pipe, Ring, File };

std::unique_ptr<galtrack::TrackRunner> channel(Feed feed, std::size_t i,
                                               const std::shared_ptr<simhost::PluginCache>& plugins,
                                               const std::shared_ptr<toolkit::SampleRing>& ring) {
  const galtrack::ChannelConfig c = configOf(i);
  const char* exe = GALILEO_BIN_DIR "/galtrack-channel32";
  switch (feed) {
    case Feed::InProcess:
      return galtrack::makeInProcessRunner(c, plugins);
    case Feed::Pipe:
      return galtrack::makeWorkerRunner(c, GALILEO_PLUGIN_DIR, exe);
    case Feed::Ring:
      return galtrack::makeRingWorkerRunner(c, GALILEO_PLUGIN_DIR, exe, ring);
    case Feed::File:
      break;
  }
  // The scene as a cf32 recording, removed when the program ends.
  static const galtrack::TemporaryRecording file("bench_channel_pool", galtrack::SampleFormat::CF32, scene());
  return galtrack::makeWorkerRunner(c, GALILEO_PLUGIN_DIR, exe, file.whole());
}

// CPU time of this process and of its children reaped so far, in seconds.
double cpuSeconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    for (const timeval& t : {u.ru_utime, u.ru_stime}) total += static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  }
  return total;
}

// Each iteration is a whole run: the channels made (not timed but in Pool32File), every
// block fed and every channel done with the last of them.
template <Feed F>
void Pool(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // Workers that take their samples themselves leave the pool nothing to feed: no threads.
  const bool fed = F == Feed::InProcess || F == Feed::Pipe;
  const auto threads = fed ? static_cast<unsigned>(state.range(1)) : 0u;
  const std::vector<float>& samples = scene();
  auto plugins = std::make_shared<simhost::PluginCache>(GALILEO_PLUGIN_DIR);
  const std::size_t block = 2 * galtrack::kChunkSamples;
  const double cpuBefore = cpuSeconds();
  for (auto _ : state) {
    if (F != Feed::File) state.PauseTiming();
    auto ring = galtrack::ChannelPool::makeRing();
    std::vector<std::unique_ptr<galtrack::TrackRunner>> channels;
    for (std::size_t i = 0; i < n; ++i) channels.push_back(channel(F, i, plugins, ring));
    auto pool = std::make_unique<galtrack::ChannelPool>(ring, std::move(channels), threads);
    if (F != Feed::File) state.ResumeTiming();
    for (std::size_t at = 0; pool->takesSamples() && at < samples.size(); at += block) {
      pool->feed(std::span<const float>(samples).subspan(at, std::min(block, samples.size() - at)));
    }
    benchmark::DoNotOptimize(pool->finish().size());
    state.PauseTiming();  // the pool's threads and workers end outside the timing
    pool.reset();
    state.ResumeTiming();
  }
  const double tracked = static_cast<double>(samples.size() / 2) * static_cast<double>(state.iterations());
  state.counters["channel_rate"] = benchmark::Counter(tracked * static_cast<double>(n), benchmark::Counter::kIsRate);
  // Every thread's and worker's CPU time, their starts and ends too, over the samples of
  // all the channels: what the load of the machine does not change.
  state.counters["cpu_ns"] = 1e9 * (cpuSeconds() - cpuBefore) / (tracked * static_cast<double>(n));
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

// N workers that take their samples themselves: the pool has no threads to feed them.
void workers(benchmark::internal::Benchmark* b) {
  for (int n : {1, 2, 4, 8, 16}) b->Arg(n);
  b->ArgName("N")->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(Pool<Feed::InProcess>)->Name("Pool64")->Apply(shapes);
BENCHMARK(Pool<Feed::Pipe>)->Name("Pool32Pipe")->Apply(shapes);
BENCHMARK(Pool<Feed::Ring>)->Name("Pool32Ring")->Apply(workers);
BENCHMARK(Pool<Feed::File>)->Name("Pool32File")->Apply(workers);
BENCHMARK_MAIN();
