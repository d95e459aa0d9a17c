// The built-in blocks in a Model: a wipe-off and filter chain (product, sum, gain) run a
// step at a time and in frames, and the same filter closed into a loop through a delay,
// which runs step by step inside a frame. Items are model steps.
#include <benchmark/benchmark.h>

#include <vector>

#include "builtins.hpp"
#include "model.hpp"

namespace {

constexpr int kFrame = 4096;

std::unique_ptr<simhost::Block> builtin(const char* type, const char* name, std::vector<simhost::Array> params,
                                        int inputs) {
  return std::make_unique<simhost::Block>(simhost::findBuiltin(type, inputs), name, std::move(params));
}

std::vector<simhost::Array> one(simhost::Array a) {
  std::vector<simhost::Array> v;
  v.push_back(std::move(a));
  return v;
}

// x * c -> sum with a bias of three elements -> gain; open (no loop) or with the gain fed
// back into the sum through a delay.
struct Chain {
  simhost::Model model;
  std::vector<float> x, c;
  int gain = -1;

  explicit Chain(bool loop) : x(kFrame, 0.5f), c(kFrame, -0.25f) {
    const int p = model.add(builtin("product", "p", {}, 2));
    const int bias = model.add(builtin("constant", "bias", one(simhost::makeSingle(std::vector<float>{1, 2, 3})), 0));
    const int s = model.add(builtin("sum", "s", one(simhost::makeText(loop ? "++-" : "++")), loop ? 3 : 2));
    gain = model.add(builtin("gain", "g", one(simhost::makeSingle(0.75f)), 1));
    model.connect(p, 0, simhost::ExternalSignal{x.data(), 1, SS_SINGLE});
    model.connect(p, 1, simhost::ExternalSignal{c.data(), 1, SS_SINGLE});
    model.connect(s, 0, simhost::PortRef{p, 0});
    model.connect(s, 1, simhost::PortRef{bias, 0});
    model.connect(gain, 0, simhost::PortRef{s, 0});
    if (loop) {
      const int d = model.add(builtin("delay", "d", one(simhost::makeSingle(std::vector<float>{0, 0, 0})), 1));
      model.connect(s, 2, simhost::PortRef{d, 0});
      model.connect(d, 0, simhost::PortRef{gain, 0});
    }
    model.start(1e-6);
  }
};

void BuiltinsStepByStep(benchmark::State& state) {
  Chain chain(state.range(0) != 0);
  for (auto _ : state) {
    chain.model.step();
    benchmark::DoNotOptimize(chain.model.block(chain.gain).output<float>(0)[2]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BuiltinsStepByStep)->ArgName("loop")->Arg(0)->Arg(1);

void BuiltinsInFrames(benchmark::State& state) {
  Chain chain(state.range(0) != 0);
  chain.model.reserveFrames(kFrame);
  chain.model.feedFrames(0, 0, chain.x.data());
  chain.model.feedFrames(0, 1, chain.c.data());
  for (auto _ : state) {
    chain.model.runFrame(kFrame);
    benchmark::DoNotOptimize(chain.model.frameSignal({chain.gain, 0}));
  }
  state.SetItemsProcessed(state.iterations() * kFrame);
}
BENCHMARK(BuiltinsInFrames)->ArgName("loop")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
