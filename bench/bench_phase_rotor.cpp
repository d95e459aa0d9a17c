// Cost of one carrier-replica sample: an output call of the 64-bit phase_rotor plug-in
// through simhost::Block, beside the bare PhaseRotor step under both precisions. The input
// is a constant carrier frequency away from any rate that would make the phase repeat
// within a few samples.
#include <benchmark/benchmark.h>

#include <vector>

#include "block_ports.hpp"
#include "frame_channel.hpp"
#include "phase_rotor.hpp"
#include "simhost.hpp"

namespace {

namespace rotor = galileo::ports::phase_rotor;

constexpr float kAccBits = 32.0f;
constexpr float kSampleRate = 16368000.0f;
constexpr float kCarrier = 4131000.0f;

std::vector<simhost::Array> rotorParams() {
  std::vector<simhost::Array> p(rotor::kNumParams);
  p[rotor::kAccBits] = simhost::makeSingle(kAccBits);
  p[rotor::kSampleRate] = simhost::makeSingle(kSampleRate);
  return p;
}

void HostPhaseRotor(benchmark::State& state) {
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  simhost::Block b(cache.get("phase_rotor"), "carrier", rotorParams());
  const float f = kCarrier;
  b.start({{rotor::kFrequency, &f}});
  for (auto _ : state) {
    b.outputs();
    benchmark::DoNotOptimize(b.output<float>(rotor::kCosine)[0]);
    benchmark::DoNotOptimize(b.output<float>(rotor::kNegSine)[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HostPhaseRotor);

// The same plug-in in frames of 1024 samples: time per sample.
void HostPhaseRotorFrame(benchmark::State& state) {
  constexpr int kFrame = 1024;
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  simhost::Block b(cache.get("phase_rotor"), "carrier", rotorParams());
  const float f = kCarrier;
  b.start({{rotor::kFrequency, &f}});
  benchframes::FrameBuffers frame(b, kFrame);
  for (int k = 0; k < kFrame; ++k) frame.input<float>(rotor::kFrequency)[k] = kCarrier;
  for (auto _ : state) {
    frame.run(b, kFrame);
    benchmark::DoNotOptimize(frame.output<float>(rotor::kCosine)[kFrame - 1]);
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}
BENCHMARK(HostPhaseRotorFrame);

template <galileo::WordPrecision P>
void BarePhaseRotor(benchmark::State& state) {
  double phase = 0.0;
  // Read from memory at every step, as the block reads its parameters and input, so that
  // nothing derived from them folds away at compile time.
  float f = kCarrier, accBits = kAccBits, fs = kSampleRate;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(accBits);
    benchmark::DoNotOptimize(fs);
    const galileo::PhaseAmplitude out = galileo::PhaseRotor<P>(phase).step(f, accBits, fs);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(phase);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BarePhaseRotor<galileo::WordPrecision::Single>)->Name("BarePhaseRotor/Single");
BENCHMARK(BarePhaseRotor<galileo::WordPrecision::Double>)->Name("BarePhaseRotor/Double");

// The engine's run() over a frame of 1024 samples of one frequency, its sectors in each
// kind of lanes (AVX2 only where this CPU has it): time per sample.
template <galileo::WordPrecision P, galileo::SimdLanes L>
void BarePhaseRotorRun(benchmark::State& state) {
  using Rotor = galileo::PhaseRotor<P>;
  constexpr int kFrame = 1024;
  if (L == galileo::SimdLanes::Avx2 && galileo::widestLanes() != L) {
    state.SkipWithError("this CPU has no AVX2");
    return;
  }
  double phase = 0.0;
  const std::vector<float> f(kFrame, kCarrier);
  std::vector<float> cosine(kFrame), negSine(kFrame);
  const typename Rotor::Plan plan = Rotor::plan(kAccBits);
  for (auto _ : state) {
    Rotor(phase).run(f.data(), plan, kSampleRate, cosine.data(), negSine.data(), kFrame, L);
    benchmark::DoNotOptimize(cosine.data());
    benchmark::DoNotOptimize(negSine.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}
BENCHMARK(BarePhaseRotorRun<galileo::WordPrecision::Single, galileo::SimdLanes::Sse2>)
    ->Name("BarePhaseRotorRun/Single/SSE2");
BENCHMARK(BarePhaseRotorRun<galileo::WordPrecision::Single, galileo::SimdLanes::Avx2>)
    ->Name("BarePhaseRotorRun/Single/AVX2");
BENCHMARK(BarePhaseRotorRun<galileo::WordPrecision::Double, galileo::SimdLanes::Sse2>)
    ->Name("BarePhaseRotorRun/Double/SSE2");
BENCHMARK(BarePhaseRotorRun<galileo::WordPrecision::Double, galileo::SimdLanes::Avx2>)
    ->Name("BarePhaseRotorRun/Double/AVX2");

}  // namespace

BENCHMARK_MAIN();
