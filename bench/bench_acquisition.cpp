// One acquisition search, as galtrack runs it before tracking.
#include "signal/acquisition.hpp"
#include "signal/simulator.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void run(benchmark::State& state, galtrack::Band band, double fs, int periods) {
  galtrack::SignalSpec s;
  s.band = band;
  s.sampleRateHz = fs;
  s.dopplerHz = 1234;
  s.codeDelayChips = 321;
  galtrack::Simulator sim(s);
  const double T = galtrack::signalInfo(band).codePeriodS();
  std::vector<float> x(2 * static_cast<std::size_t>((periods + 1.1) * T * fs));
  sim.generate(x);
  for (auto _ : state) {
    const auto r = galtrack::acquire(x, true, fs, 0.0, band, s.prn, 5000, 0, periods);
    benchmark::DoNotOptimize(r);
  }
}

void BM_AcquireE1_4092k_5kHz_2(benchmark::State& st) { run(st, galtrack::Band::E1, 4.092e6, 2); }
void BM_AcquireE5a_20460k_5kHz_4(benchmark::State& st) { run(st, galtrack::Band::E5a, 20.46e6, 4); }

}  // namespace

BENCHMARK(BM_AcquireE1_4092k_5kHz_2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcquireE5a_20460k_5kHz_4)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
