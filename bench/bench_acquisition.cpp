// One acquisition search, as galtrack runs it before tracking.
#include "signal/acquisition.hpp"
#include "signal/simulator.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// threads 0: one per core; prns 0: the one PRN of the signal, else PRNs 1..prns in one pass.
void run(benchmark::State& state, galtrack::Band band, double fs, int periods, unsigned threads, int prns = 0) {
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
    galtrack::AcqSettings a;
    a.band = band;
    a.prn = s.prn;
    a.sampleRateHz = fs;
    a.dopplerMaxHz = 5000;
    a.dopplerStepHz = galtrack::signalInfo(band).acqDopplerStepHz;
    a.nonCoherentPeriods = periods;
    a.threads = threads;
    if (prns == 0) {
      const auto r = galtrack::acquire(x, a);
      benchmark::DoNotOptimize(r);
    } else {
      std::vector<int> list;
      for (int p = 1; p <= prns; ++p) list.push_back(p);
      const auto r = galtrack::acquireAll(x, a, list);
      benchmark::DoNotOptimize(r.data());
    }
  }
}

// galtrack's default searches: E1 over 4 periods in 50 Hz steps, E5a over 8 in 200 Hz
// steps, both over +-5 kHz; on one thread and on all cores.
void BM_AcquireE1_4092k_5kHz_4_Serial(benchmark::State& st) { run(st, galtrack::Band::E1, 4.092e6, 4, 1); }
void BM_AcquireE1_4092k_5kHz_4_AllCores(benchmark::State& st) { run(st, galtrack::Band::E1, 4.092e6, 4, 0); }
// galtrack --prn all at 4 MHz: every PRN in one pass, on one thread and on all cores.
void BM_AcquireAllE1_4000k_5kHz_4_Serial(benchmark::State& st) { run(st, galtrack::Band::E1, 4e6, 4, 1, 50); }
void BM_AcquireAllE1_4000k_5kHz_4_AllCores(benchmark::State& st) { run(st, galtrack::Band::E1, 4e6, 4, 0, 50); }
void BM_AcquireE5a_20460k_5kHz_8_Serial(benchmark::State& st) { run(st, galtrack::Band::E5a, 20.46e6, 8, 1); }
void BM_AcquireE5a_20460k_5kHz_8_AllCores(benchmark::State& st) { run(st, galtrack::Band::E5a, 20.46e6, 8, 0); }

}  // namespace

BENCHMARK(BM_AcquireE1_4092k_5kHz_4_Serial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE1_4092k_5kHz_4_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireAllE1_4000k_5kHz_4_Serial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AcquireAllE1_4000k_5kHz_4_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE5a_20460k_5kHz_8_Serial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE5a_20460k_5kHz_8_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
