// Cost of one integrate-and-dump sample at the width of a tracking channel's correlators
// (six replicas): the 64-bit accum_clear plug-in through simhost::Block, beside the bare
// engine on arrays of its own. Both dump every 1024 samples, so the sums stay far from
// overflow and from subnormal values.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "accum_clear.hpp"
#include "block_ports.hpp"
#include "frame_channel.hpp"
#include "simhost.hpp"

namespace {

namespace acc = galileo::ports::accum_clear;

constexpr int kWidth = 6;
constexpr std::array<float, kWidth> kReplica{1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f};
constexpr std::uint32_t kDumpMask = 1023;

void HostAccumClearN6(benchmark::State& state) {
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  simhost::Block b(cache.get("accum_clear"), "acc", {});
  float s = 0.75f, d = 0.0f;
  std::array<float, kWidth> r = kReplica;
  b.start({{acc::kSample, &s}, {acc::kReplica, r.data(), kWidth}, {acc::kStrobe, &d}});
  std::uint32_t hit = 0;
  for (auto _ : state) {
    d = (++hit & kDumpMask) == 0 ? 1.0f : 0.0f;
    b.outputs();
    benchmark::DoNotOptimize(b.output<float>(acc::kSums)[kWidth - 1]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HostAccumClearN6);

// The same plug-in in frames of 1024 samples, dumped at the end of each: time per sample.
void HostAccumClearN6Frame(benchmark::State& state) {
  constexpr int kFrame = 1024;
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  simhost::Block b(cache.get("accum_clear"), "acc", {});
  float s = 0.75f, d = 0.0f;
  std::array<float, kWidth> r = kReplica;
  b.start({{acc::kSample, &s}, {acc::kReplica, r.data(), kWidth}, {acc::kStrobe, &d}});
  benchframes::FrameBuffers frame(b, kFrame);
  for (int k = 0; k < kFrame; ++k) {
    frame.input<float>(acc::kSample)[k] = s;
    for (int j = 0; j < kWidth; ++j) {
      frame.input<float>(acc::kReplica)[kWidth * k + j] = kReplica[static_cast<std::size_t>(j)];
    }
    frame.input<float>(acc::kStrobe)[k] = k == kFrame - 1 ? 1.0f : 0.0f;
  }
  for (auto _ : state) {
    frame.run(b, kFrame);
    benchmark::DoNotOptimize(frame.output<float>(acc::kSums)[kWidth * kFrame - 1]);
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}
BENCHMARK(HostAccumClearN6Frame);

void BareAccumClearN6Single(benchmark::State& state) {
  std::array<float, kWidth> acc{}, y{};
  std::array<float, kWidth> r = kReplica;
  float s = 0.75f;
  galileo::AccumClear::reset(acc.data(), kWidth);
  // Width and inputs read from memory at every call, as the block reads them from its
  // ports, so that nothing folds away at compile time.
  std::int32_t n = kWidth;
  std::uint32_t hit = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(r.data());
    const float d = (++hit & kDumpMask) == 0 ? 1.0f : 0.0f;
    galileo::AccumClear::step<galileo::WordPrecision::Single>(acc.data(), n, s, r.data(), d, y.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareAccumClearN6Single);

}  // namespace

BENCHMARK_MAIN();
