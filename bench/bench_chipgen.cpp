// ChipGen: time per sample of the block's two phases (output + update), E1, K = 3 taps
// (early, prompt, late), for accBits 10 and 32 under both precisions. The parameters are
// re-read from memory at every sample, as the block does; nothing is cached.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "chipgen.hpp"

namespace {

using galileo::ChipGen;
using galileo::ChipGenState;
using galileo::E1Member;
using galileo::WordPrecision;

struct Params {
  float accBits;
  float sampleRate;
  float periodsPerEpoch;
  float u;
  float taps[3];
};

template <WordPrecision P>
void BM_E1Sample(benchmark::State& bs) {
  using G = ChipGen<E1Member, P>;
  constexpr int32_t L = E1Member::length;
  std::vector<float> t1(L), t2(L);
  uint32_t x = 12345u;
  for (int32_t j = 0; j < L; ++j) {  // any +-1 code
    x = x * 1664525u + 1013904223u;
    t1[j] = (x >> 31) ? 1.0f : -1.0f;
    t2[j] = (x >> 30 & 1u) ? 1.0f : -1.0f;
  }
  // 4.092 MHz: inc = 256 at accBits 10, 2^30 at accBits 32 (four samples per chip).
  Params prm{static_cast<float>(bs.range(0)), 4092000.0f, 1.0f, 0.0f, {-0.5f, 0.0f, 0.5f}};
  ChipGenState st;
  G::reset(st);
  float r1[3], r2[3];
  float flagSum = 0.0f;
  for (auto _ : bs) {
    benchmark::DoNotOptimize(prm);  // parameters come from memory at every call
    // Output phase.
    {
      const float M = G::modulus(prm.accBits);
      const uint32_t inc = G::phaseIncrement(M, E1Member::chipRate, prm.sampleRate);
      G::applyCorrection(st, prm.u, M);
      G::computeTaps(st, t1.data(), t2.data(), prm.taps, 3, M, r1, r2);
      const float flag = G::epochFlag(st, prm.periodsPerEpoch, M, inc);
      double phase = galileo::toDouble(st.phaseAcc);
      flagSum += flag;
      benchmark::DoNotOptimize(r1);
      benchmark::DoNotOptimize(r2);
      benchmark::DoNotOptimize(phase);
    }
    benchmark::DoNotOptimize(prm);
    // Update phase.
    {
      const float M = G::modulus(prm.accBits);
      const uint32_t inc = G::phaseIncrement(M, E1Member::chipRate, prm.sampleRate);
      G::advance(st, M, inc, prm.periodsPerEpoch);
    }
    benchmark::DoNotOptimize(st);
  }
  bs.SetItemsProcessed(bs.iterations());
  bs.counters["epochs"] = flagSum;
}

BENCHMARK_TEMPLATE(BM_E1Sample, WordPrecision::Double)->ArgName("accBits")->Arg(10)->Arg(32);
BENCHMARK_TEMPLATE(BM_E1Sample, WordPrecision::Single)->ArgName("accBits")->Arg(10)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
