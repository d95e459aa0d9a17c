// Cost of the host around a code generator: one sample hit (mdlOutputs + mdlUpdate) of the
// 64-bit chipgen_boc plug-in through simhost::Block, beside the bare engine doing the same
// work on the same parameters.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "block_ports.hpp"
#include "chipgen.hpp"
#include "frame_channel.hpp"
#include "block_internals.hpp"
#include "simhost.hpp"

namespace {

namespace code = galileo::ports::chipgen;

constexpr float kAccBits = 32.0f;
constexpr float kSampleRate = 4092000.0f;
const std::vector<float> kTaps{-0.1f, 0.0f, 0.1f};

std::vector<float> table(float sign) {
  std::vector<float> t(galileo::E1Member::length);
  for (size_t j = 0; j < t.size(); ++j) t[j] = (j % 3 == 0 ? 1.0f : -1.0f) * sign;
  return t;
}

std::unique_ptr<simhost::Block> startedBlock(simhost::PluginCache& cache, const float* u) {
  std::vector<simhost::Array> p(code::kNumParams);
  p[code::kAccBits] = simhost::makeSingle(kAccBits);
  p[code::kSampleRate] = simhost::makeSingle(kSampleRate);
  p[code::kCodeTable1] = simhost::makeSingle(table(1.0f));
  p[code::kCodeTable2] = simhost::makeSingle(table(-1.0f));
  p[code::kTapOffsets] = simhost::makeSingle(kTaps);
  p[code::kPeriodsPerEpoch] = simhost::makeSingle(1.0f);
  auto b = std::make_unique<simhost::Block>(cache.get("chipgen_boc"), "code", std::move(p));
  b->start({{code::kCorrection, u}});
  return b;
}

void HostChipgenBoc(benchmark::State& state) {
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  const float u = 0.0f;
  auto b = startedBlock(cache, &u);
  for (auto _ : state) {
    b->outputs();
    b->update();
    benchmark::DoNotOptimize(b->output<float>(code::kReplica1)[1]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HostChipgenBoc);

// The same plug-in in frames of 1024 samples: time per sample.
void HostChipgenBocFrame(benchmark::State& state) {
  constexpr int kFrame = 1024;
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  const float u = 0.0f;
  auto b = startedBlock(cache, &u);
  benchframes::FrameBuffers frame(*b, kFrame);
  for (int k = 0; k < kFrame; ++k) frame.input<float>(code::kCorrection)[k] = 0.0f;
  for (auto _ : state) {
    frame.run(*b, kFrame);
    benchmark::DoNotOptimize(frame.output<float>(code::kReplica1)[1]);
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}
BENCHMARK(HostChipgenBocFrame);

// The plug-in's callbacks called through their registered pointers with no host code
// around them: the difference to HostChipgenBoc is what simhost::Block adds.
void CallbacksChipgenBoc(benchmark::State& state) {
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  const float u = 0.0f;
  auto b = startedBlock(cache, &u);
  SimStruct* S = &simhost::BlockInternals::simstruct(*b);
  for (auto _ : state) {
    S->methods.mdlOutputs(S, 0);
    S->methods.mdlUpdate(S, 0);
    benchmark::DoNotOptimize(b->output<float>(code::kReplica1)[1]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CallbacksChipgenBoc);

void BareChipgenE1(benchmark::State& state) {
  using Gen = galileo::ChipGen<galileo::E1Member, galileo::WordPrecision::Single>;
  const std::vector<float> t1 = table(1.0f), t2 = table(-1.0f);
  galileo::ChipGenState st;
  Gen::reset(st);
  float out1[3], out2[3];
  // Parameters read from memory at every call, as the block reads them, so that nothing
  // derived from them folds away at compile time.
  float accBits = kAccBits, fs = kSampleRate, periods = 1.0f, u = 0.0f;
  benchmark::DoNotOptimize(accBits);
  benchmark::DoNotOptimize(fs);
  for (auto _ : state) {
    benchmark::DoNotOptimize(accBits);
    benchmark::DoNotOptimize(fs);
    benchmark::DoNotOptimize(u);
    const float M = Gen::modulus(accBits);
    const uint32_t inc = Gen::phaseIncrement(M, galileo::E1Member::chipRate, fs);
    Gen::applyCorrection(st, u, M);
    Gen::computeTaps(st, t1.data(), t2.data(), kTaps.data(), 3, M, out1, out2);
    benchmark::DoNotOptimize(Gen::epochFlag(st, periods, M, inc));
    benchmark::DoNotOptimize(accBits);
    const float M2 = Gen::modulus(accBits);
    Gen::advance(st, M2, Gen::phaseIncrement(M2, galileo::E1Member::chipRate, fs), periods);
    benchmark::DoNotOptimize(out1[1]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareChipgenE1);

}  // namespace

BENCHMARK_MAIN();
