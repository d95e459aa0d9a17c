// ChipGen: time per sample of the block's two phases (output + update), E1, K = 3 taps
// (early, prompt, late), for accBits 10 and 32 under both precisions. The parameters are
// re-read from memory at every sample, as the block does; nothing is cached. Then the
// NCO's walk over a frame, sample by sample and in whole units.
#include <benchmark/benchmark.h>

#include <bit>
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

// The NCO's walk alone over 1024 samples (E1, four samples a chip, 23 accumulator bits as a
// tracking channel has), sample by sample (walk) or in whole units (walkInUnits), with the
// correction held at zero or, as a loop commands it, a few whole units at every sample; the
// walk in units in AVX2's lanes and in SSE2's.
template <WordPrecision P, bool inUnits, bool everySample, galileo::SimdLanes lanes = galileo::SimdLanes::Avx2>
void BM_E1Walk(benchmark::State& bs) {
  if (lanes == galileo::SimdLanes::Avx2 && galileo::widestLanes() != lanes) return bs.SkipWithError("no AVX2");
  using G = ChipGen<E1Member, P>;
  constexpr int32_t kSamples = 1024;
  const float M = G::modulus(23.0f);
  const uint32_t inc = G::phaseIncrement(M, E1Member::chipRate, 4092000.0f);
  std::vector<float> u(kSamples, 0.0f), acc(kSamples), chip(kSamples), flag(kSamples);
  std::vector<double> phase(kSamples);
  for (int32_t k = 0; everySample && k < kSamples; ++k) u[k] = static_cast<float>(4 + (k * 7 % 3)) / 8388608.0f;
  ChipGenState st;
  G::reset(st);
  // Planned again only where the correction's bits change, as the blocks do.
  uint32_t heldBits = ~0u;  // a NaN's bits, which no correction here has
  typename G::CorrectionPlan held{};
  const auto planAt = [&](int32_t k) -> const typename G::CorrectionPlan& {
    const uint32_t bits = std::bit_cast<uint32_t>(u[k]);
    if (bits != heldBits) {
      held = G::planCorrection(u[k], M);
      heldBits = bits;
    }
    return held;
  };
  for (auto _ : bs) {
    if constexpr (inUnits) {
      G::walkInUnits(st, kSamples, u.data(), planAt, M, inc, 1.0f, acc.data(), chip.data(), flag.data(), phase.data(),
                     lanes);
    } else {
      G::walk(st, kSamples, planAt, M, inc, 1.0f, acc.data(), chip.data(), flag.data(), phase.data());
    }
    benchmark::DoNotOptimize(acc.data());
    benchmark::DoNotOptimize(phase.data());
    benchmark::ClobberMemory();
  }
  bs.SetItemsProcessed(bs.iterations() * kSamples);
}

BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Single, false, false)->Name("E1Walk/Single/plain/held");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Single, true, false)->Name("E1Walk/Single/units/held");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Single, true, false, galileo::SimdLanes::Sse2)->Name("E1Walk/Single/units_sse2/held");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Single, false, true)->Name("E1Walk/Single/plain/every_sample");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Single, true, true)->Name("E1Walk/Single/units/every_sample");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Single, true, true, galileo::SimdLanes::Sse2)->Name("E1Walk/Single/units_sse2/every_sample");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Double, false, false)->Name("E1Walk/Double/plain/held");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Double, true, false)->Name("E1Walk/Double/units/held");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Double, true, false, galileo::SimdLanes::Sse2)->Name("E1Walk/Double/units_sse2/held");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Double, false, true)->Name("E1Walk/Double/plain/every_sample");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Double, true, true)->Name("E1Walk/Double/units/every_sample");
BENCHMARK_TEMPLATE(BM_E1Walk, WordPrecision::Double, true, true, galileo::SimdLanes::Sse2)->Name("E1Walk/Double/units_sse2/every_sample");

}  // namespace

BENCHMARK_MAIN();
