// Simulator throughput in samples per second.
#include "signal/simulator.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// threads 0: one per core (for a scene's satellites).
void run(benchmark::State& state, galtrack::SignalSpec spec, unsigned threads = 0) {
  spec.dopplerHz = 2345.6;
  spec.dopplerRateHzPerS = -0.7;
  spec.codeDelayChips = 1000.3;
  galtrack::Simulator sim(spec, threads);
  const std::size_t samples = 1 << 16;
  std::vector<float> out(samples * (spec.complexBaseband ? 2 : 1));
  for (auto _ : state) {
    sim.generate(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples));
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * samples), benchmark::Counter::kIsRate);
}

galtrack::SignalSpec spec(galtrack::Band band, double fs, bool complex, double ifHz, int bits) {
  galtrack::SignalSpec s;
  s.band = band;
  s.sampleRateHz = fs;
  s.complexBaseband = complex;
  s.ifHz = ifHz;
  s.quantBits = bits;
  return s;
}

void BM_E1Complex4092k(benchmark::State& st) { run(st, spec(galtrack::Band::E1, 4.092e6, true, 0, 0)); }
void BM_E1Complex4092k2Bit(benchmark::State& st) { run(st, spec(galtrack::Band::E1, 4.092e6, true, 0, 2)); }
void BM_E1RealIf16368k(benchmark::State& st) { run(st, spec(galtrack::Band::E1, 16.368e6, false, 4.092e6, 0)); }
void BM_E5aComplex20460k(benchmark::State& st) { run(st, spec(galtrack::Band::E5a, 20.46e6, true, 0, 0)); }
// galtrack's scene of eight satellites at 4 MHz, their samples on one thread or side by side.
galtrack::SignalSpec scene8() {
  galtrack::SignalSpec s = spec(galtrack::Band::E1, 4e6, true, 0, 0);
  for (int i = 1; i < 8; ++i) s.moreSatellites.push_back({1 + 4 * i, 50.0 - 2 * i, -3000.0 + 800 * i, 0, 400.0 * i, 0});
  return s;
}
void BM_E1Scene8Serial(benchmark::State& st) { run(st, scene8(), 1); }
void BM_E1Scene8AllCores(benchmark::State& st) { run(st, scene8(), 0); }

}  // namespace

BENCHMARK(BM_E1Complex4092k);
BENCHMARK(BM_E1Complex4092k2Bit);
BENCHMARK(BM_E1RealIf16368k);
BENCHMARK(BM_E5aComplex20460k);
BENCHMARK(BM_E1Scene8Serial)->UseRealTime();
BENCHMARK(BM_E1Scene8AllCores)->UseRealTime();
BENCHMARK_MAIN();
