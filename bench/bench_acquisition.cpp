// One acquisition search, as galtrack runs it before tracking: the screen of every Doppler
// bin and the confirmation of its candidates.
#include "signal/acquisition.hpp"
#include "signal/fft_plan.hpp"
#include "signal/simulator.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// galtrack's default search of this signal over +-5 kHz: its first screen, which finds
// the signal, or the deeper screen of one PRN alone that follows where it finds nothing.
galtrack::AcqSettings defaults(galtrack::Band band, double fs, unsigned threads, bool deep) {
  const galtrack::SignalInfo& info = galtrack::signalInfo(band);
  galtrack::AcqSettings a;
  a.band = band;
  a.sampleRateHz = fs;
  a.dopplerMaxHz = 5000;
  a.dopplerStepHz = info.acqScreenStepHz;
  a.screenPeriods = deep ? info.acqScreenPeriodsAlone : info.acqScreenPeriodsLeast;
  a.confirmPeriods = info.acqConfirmPeriods;
  a.threads = threads;
  return a;
}

// threads 0: one per core; prns 0: the one PRN of the signal, else PRNs 1..prns in one pass;
// turned false: every bin's windows wiped off and transformed apart even where the
// window spectra could be turned; planning: the FFTs' plans, kept or FFTW's estimate.
void run(benchmark::State& state, galtrack::Band band, double fs, unsigned threads, int prns = 0, bool deep = false,
         bool turned = true, galtrack::FftPlanning planning = galtrack::FftPlanning::Kept) {
  const galtrack::FftPlanningScope plans(planning);
  galtrack::SignalSpec s;
  s.band = band;
  s.sampleRateHz = fs;
  s.dopplerHz = 1234;
  s.codeDelayChips = 321;
  galtrack::Simulator sim(s);
  galtrack::AcqSettings a = defaults(band, fs, threads, deep);
  a.prn = s.prn;
  a.turnWindowSpectra = turned;
  std::vector<float> x(2 * galtrack::acqSamplesNeeded(a));
  sim.generate(x);
  std::vector<int> list;
  for (int p = 1; p <= prns; ++p) list.push_back(p);
  for (auto _ : state) {
    if (prns == 0) {
      const auto r = galtrack::acquire(x, a);
      benchmark::DoNotOptimize(r);
    } else {
      const auto r = galtrack::acquireAll(x, a, list);
      benchmark::DoNotOptimize(r.data());
    }
  }
}

// One PRN at 4.092 MHz (E1) and 20.46 MHz (E5a), on one thread and on all cores.
void BM_AcquireE1_4092k_Serial(benchmark::State& st) { run(st, galtrack::Band::E1, 4.092e6, 1); }
void BM_AcquireE1_4092k_AllCores(benchmark::State& st) { run(st, galtrack::Band::E1, 4.092e6, 0); }
// galtrack --prn all at 4 MHz: every PRN in one pass, on one thread and on all cores.
void BM_AcquireAllE1_4000k_Serial(benchmark::State& st) { run(st, galtrack::Band::E1, 4e6, 1, 50); }
void BM_AcquireAllE1_4000k_AllCores(benchmark::State& st) { run(st, galtrack::Band::E1, 4e6, 0, 50); }
void BM_AcquireAllE1_4000k_BinByBin_AllCores(benchmark::State& st) { run(st, galtrack::Band::E1, 4e6, 0, 50, false, false); }
// The same with FFTW's estimated plans, as before the kept measured ones.
void BM_AcquireAllE1_4000k_Estimated_Serial(benchmark::State& st) {
  run(st, galtrack::Band::E1, 4e6, 1, 50, false, true, galtrack::FftPlanning::Estimate);
}
void BM_AcquireAllE1_4000k_Estimated_AllCores(benchmark::State& st) {
  run(st, galtrack::Band::E1, 4e6, 0, 50, false, true, galtrack::FftPlanning::Estimate);
}
// One PRN at 4 MHz, where the window spectra are turned, and bin by bin.
void BM_AcquireE1_4000k_AllCores(benchmark::State& st) { run(st, galtrack::Band::E1, 4e6, 0); }
void BM_AcquireE1_4000k_BinByBin_AllCores(benchmark::State& st) { run(st, galtrack::Band::E1, 4e6, 0, 0, false, false); }
// The deeper screen one PRN gets where the first finds nothing.
void BM_AcquireE1_4092k_Deep_AllCores(benchmark::State& st) { run(st, galtrack::Band::E1, 4.092e6, 0, 0, true); }
void BM_AcquireE5a_20460k_Deep_AllCores(benchmark::State& st) { run(st, galtrack::Band::E5a, 20.46e6, 0, 0, true); }
void BM_AcquireE5a_20460k_Serial(benchmark::State& st) { run(st, galtrack::Band::E5a, 20.46e6, 1); }
void BM_AcquireE5a_20460k_AllCores(benchmark::State& st) { run(st, galtrack::Band::E5a, 20.46e6, 0); }
void BM_AcquireE5a_20460k_Estimated_AllCores(benchmark::State& st) {
  run(st, galtrack::Band::E5a, 20.46e6, 0, 0, false, true, galtrack::FftPlanning::Estimate);
}

// One backward transform of the search's length at each usual rate (range(0): points),
// out of place as the screen runs them, from the kept plans (range(1) 1) or FFTW's
// estimate (0).
void BM_InverseFft(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const galtrack::FftPlanningScope plans(state.range(1) != 0 ? galtrack::FftPlanning::Kept
                                                                : galtrack::FftPlanning::Estimate);
  const galtrack::CBuf in = galtrack::allocC(n), out = galtrack::allocC(n);
  const galtrack::FftPlan plan(static_cast<int>(n), in.get(), out.get(), FFTW_BACKWARD);
  for (std::size_t i = 0; i < n; ++i) in[i][0] = in[i][1] = static_cast<float>(i % 7) - 3.0f;
  state.SetLabel(plan.measured() ? "kept" : "estimated");
  for (auto _ : state) {
    plan.execute();
    benchmark::DoNotOptimize(out[0][0]);
  }
}

}  // namespace

BENCHMARK(BM_AcquireE1_4092k_Serial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE1_4092k_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireAllE1_4000k_Serial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AcquireAllE1_4000k_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireAllE1_4000k_BinByBin_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireAllE1_4000k_Estimated_Serial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_AcquireAllE1_4000k_Estimated_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE1_4000k_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE1_4000k_BinByBin_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE1_4092k_Deep_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE5a_20460k_Deep_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE5a_20460k_Serial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE5a_20460k_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AcquireE5a_20460k_Estimated_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InverseFft)->ArgsProduct({{32000, 32768, 40960, 64000, 65536, 81920, 131072}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
