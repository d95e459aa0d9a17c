// The model graph: execution order, width propagation, sample times, connections and the
// per-step calls, through the graph_probe plug-in and the real blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <functional>
#include <optional>

#include "model.hpp"

using ::testing::HasSubstr;
using ::testing::Not;
using simhost::Block;
using simhost::Error;
using simhost::ExternalSignal;
using simhost::Model;
using simhost::PortRef;

namespace {

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The probe's parameters, written as a chain: Shape().at(0.5).in({1}).out({3}).
struct Shape {
  double period = -1.0;
  std::vector<float> inWidths, outWidths;  // -1: dynamically sized
  std::vector<float> feedthrough;          // empty: every input
  float fault = -1.0f;
  int dataType = SS_SINGLE;

  Shape& at(double p) { period = p; return *this; }
  Shape& in(std::vector<float> w) { inWidths = std::move(w); return *this; }
  Shape& out(std::vector<float> w) { outWidths = std::move(w); return *this; }
  Shape& through(std::vector<float> f) { feedthrough = std::move(f); return *this; }
  Shape& failAt(float k) { fault = k; return *this; }
  Shape& type(int t) { dataType = t; return *this; }
};

class ModelTest : public ::testing::Test {
 protected:
  int probe(const std::string& name, Shape s) {
    if (s.feedthrough.empty()) s.feedthrough.assign(s.inWidths.size(), 1.0f);
    std::vector<simhost::Array> p;
    p.push_back(simhost::makeDouble(s.period));
    p.push_back(simhost::makeSingle(s.inWidths));
    p.push_back(simhost::makeSingle(s.outWidths));
    p.push_back(simhost::makeSingle(s.feedthrough));
    p.push_back(simhost::makeSingle(s.fault));
    p.push_back(simhost::makeSingle(static_cast<float>(s.dataType)));
    return model.add(std::make_unique<Block>(probes.get("graph_probe"), name, std::move(p)));
  }
  int real(const std::string& sfunction, const std::string& name, std::vector<simhost::Array> params) {
    return model.add(std::make_unique<Block>(plugins.get(sfunction), name, std::move(params)));
  }
  float out(int block, int port = 0, int element = 0) { return model.block(block).output<float>(port)[element]; }
  ExternalSignal external(float value) {
    externals.push_back(value);
    return ExternalSignal{&externals.back(), 1, SS_SINGLE};
  }

  simhost::PluginCache probes{SFSIM_PROBE_DIR};
  simhost::PluginCache plugins{GALILEO_PLUGIN_DIR};
  std::deque<float> externals;  // stable addresses
  Model model;
};

std::vector<simhost::Array> chipgenParams(int chips, std::vector<float> taps, float sampleRate) {
  std::vector<float> table(static_cast<std::size_t>(chips), 1.0f);
  std::vector<simhost::Array> p;
  p.push_back(simhost::makeSingle(10.0f));
  p.push_back(simhost::makeSingle(sampleRate));
  p.push_back(simhost::makeSingle(table));
  p.push_back(simhost::makeSingle(table));
  p.push_back(simhost::makeSingle(taps));
  p.push_back(simhost::makeSingle(1.0f));
  return p;
}

// ---- order ------------------------------------------------------------------------------

TEST_F(ModelTest, FeedthroughChainRunsSourcesFirstWhateverTheOrderOfAdding) {
  const int c = probe("c", Shape().at(0.5).in({1}).out({1}));
  const int b = probe("b", Shape().in({1}).out({1}));
  const int a = probe("a", Shape().in({1}).out({1}));
  model.connect(c, 0, PortRef{b, 0});
  model.connect(b, 0, PortRef{a, 0});
  model.connect(a, 0, external(5.0f));
  model.start();
  EXPECT_EQ(model.order(), (std::vector<int>{a, b, c}));
  model.step();
  // c sees 5 in the first step only if a and b ran before it.
  EXPECT_EQ(out(c), 5.0f);
}

TEST_F(ModelTest, InputWithoutFeedthroughClosesALoopWithThePreviousStep) {
  const int a = probe("a", Shape().at(1.0).in({1}).out({1}).through({0}));
  const int b = probe("b", Shape().in({1}).out({1}));
  model.connect(a, 0, PortRef{b, 0});
  model.connect(b, 0, PortRef{a, 0});
  model.start();
  EXPECT_EQ(model.order(), (std::vector<int>{a, b}));
  std::vector<float> as, bs;
  for (int k = 0; k < 3; ++k) {
    model.step();
    as.push_back(out(a));
    bs.push_back(out(b));
  }
  // Output = input + updates so far: a reads b of the step before, b reads a of its step.
  EXPECT_EQ(as, (std::vector<float>{0, 1, 4}));
  EXPECT_EQ(bs, (std::vector<float>{0, 2, 6}));
}

TEST_F(ModelTest, CycleThroughFeedthroughIsRefusedNamingOnlyItsBlocks) {
  const int x = probe("x", Shape().at(1.0).out({1}));
  const int a = probe("a", Shape().in({1, 1}).out({1}));
  const int b = probe("b", Shape().in({1}).out({1}));
  const int c = probe("c", Shape().in({1}).out({1}));
  model.connect(a, 0, PortRef{x, 0});
  model.connect(a, 1, PortRef{c, 0});
  model.connect(b, 0, PortRef{a, 0});
  model.connect(c, 0, PortRef{b, 0});
  const std::string msg = errorOf([&] { model.start(); });
  EXPECT_THAT(msg, HasSubstr("cycle through direct-feedthrough inputs: b (graph_probe) -> c (graph_probe) -> "
                             "a (graph_probe) -> b (graph_probe)"));
  EXPECT_THAT(msg, Not(HasSubstr("x (")));
}

TEST_F(ModelTest, OutputsOfAStepComeBeforeAnyUpdate) {
  const int a = probe("a", Shape().at(1.0).out({1}));
  const int b = probe("b", Shape().in({1}).out({1}));
  model.connect(b, 0, PortRef{a, 0});
  model.start();
  for (int k = 0; k < 4; ++k) {
    model.step();
    // Both outputs of step k see k updates: none of step k has run yet.
    EXPECT_EQ(out(a), static_cast<float>(k));
    EXPECT_EQ(out(b), static_cast<float>(2 * k));
  }
  EXPECT_EQ(model.stepsDone(), 4u);
}

// ---- widths -----------------------------------------------------------------------------

struct WidthCase {
  const char* name;
  float srcOut;  // width of the source's output
  float dstIn;   // width of the destination's input
  float dstOut;  // width of the destination's output
  int wantSrcOut, wantDstIn, wantDstOut;
  const char* error;  // nullptr: settles
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class WidthTest : public ModelTest, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(WidthTest, Settles) {
  const WidthCase& w = GetParam();
  const int src = probe("src", Shape().at(1.0).out({w.srcOut}));
  const int dst = probe("dst", Shape().in({w.dstIn}).out({w.dstOut}));
  model.connect(dst, 0, PortRef{src, 0});
  const std::string msg = errorOf([&] { model.start(); });
  if (w.error) {
    EXPECT_THAT(msg, HasSubstr(w.error));
    return;
  }
  ASSERT_EQ(msg, "(no error)");
  EXPECT_EQ(model.block(src).output(0).width, w.wantSrcOut);
  EXPECT_EQ(model.block(dst).input(0).width, w.wantDstIn);
  EXPECT_EQ(model.block(dst).output(0).width, w.wantDstOut);
  // Work widths come after the ports have settled.
  EXPECT_EQ(model.block(src).declarations().rwork, w.wantSrcOut);
  EXPECT_EQ(model.block(dst).declarations().rwork, w.wantDstOut);
}

INSTANTIATE_TEST_SUITE_P(
    Model, WidthTest,
    ::testing::Values(
        WidthCase{"forward", 3, -1, -1, 3, 3, 3, nullptr},
        WidthCase{"backward", -1, 4, 1, 4, 4, 1, nullptr},
        WidthCase{"fixed", 2, 2, 5, 2, 2, 5, nullptr},
        WidthCase{"mismatch", 3, 2, 1, 0, 0, 0,
                  "width mismatch: dst (graph_probe) input 0 has width 2, its source src (graph_probe) output 0 "
                  "has width 3"},
        WidthCase{"nothing_fixes_it", -1, -1, -1, 0, 0, 0, "src (graph_probe) output 0: width not settled"},
        WidthCase{"zero_width_read", 0, -1, 1, 0, 0, 0, "dst (graph_probe) input 0 has width 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelTest, WidthSettlesBackwardThroughAChainOfDynamicBlocks) {
  const int src = probe("src", Shape().at(1.0).out({-1}));
  const int mid = probe("mid", Shape().in({-1}).out({-1}));
  const int dst = probe("dst", Shape().in({2}).out({1}));
  model.connect(mid, 0, PortRef{src, 0});
  model.connect(dst, 0, PortRef{mid, 0});
  model.start();
  EXPECT_EQ(model.block(src).output(0).width, 2);
  EXPECT_EQ(model.block(mid).input(0).width, 2);
  EXPECT_EQ(model.block(mid).output(0).width, 2);
}

TEST_F(ModelTest, ExternalSignalOfTheWrongWidthIsRefused) {
  const int a = probe("a", Shape().at(1.0).in({1}).out({1}));
  float two[2] = {1, 2};
  model.connect(a, 0, ExternalSignal{two, 2, SS_SINGLE});
  EXPECT_THAT(errorOf([&] { model.start(); }),
              HasSubstr("width mismatch: a (graph_probe) input 0 has width 1, its source the external signal has width 2"));
}

TEST_F(ModelTest, FrameDataIsOfferedAsSampleBased) {
  const int a = probe("a", Shape().at(1.0).in({1}).out({1}));
  ASSERT_EQ(model.block(a).input(0).frame, FRAME_INHERITED);
  model.connect(a, 0, external(0.0f));
  model.start();
  EXPECT_EQ(model.block(a).input(0).frame, FRAME_NO);
}

TEST_F(ModelTest, FixedWidthOfABlockWithoutWidthCallbacksReachesADynamicInput) {
  const int code = real("chipgen_bpsk", "code", chipgenParams(10230, {0, 0.5f, -0.25f}, 40920000.0f));
  const int dst = probe("dst", Shape().in({-1}).out({-1}));
  const int rot = real("phase_rotor", "rot", [] {
    std::vector<simhost::Array> p;
    p.push_back(simhost::makeSingle(32.0f));
    p.push_back(simhost::makeSingle(40920000.0f));
    return p;
  }());
  const int gen = probe("gen", Shape().out({-1}));
  model.connect(code, 0, external(0.0f));
  model.connect(dst, 0, PortRef{code, 0});
  // And the other way round: a fixed input without callbacks settles a dynamic output.
  model.connect(rot, 0, PortRef{gen, 0});
  model.start();
  EXPECT_EQ(model.block(dst).output(0).width, 3);
  EXPECT_EQ(model.block(gen).output(0).width, 1);
}

TEST_F(ModelTest, AccumClearTakesTheWidthOfItsReplica) {
  const int code = real("chipgen_bpsk", "code", chipgenParams(10230, {0, 0.5f, -0.25f}, 40920000.0f));
  const int acc = real("accum_clear", "acc", {});
  model.connect(code, 0, external(0.0f));
  model.connect(acc, 0, external(1.0f));
  model.connect(acc, 1, PortRef{code, 0});
  model.connect(acc, 2, PortRef{code, 2});
  model.start();
  EXPECT_EQ(model.block(acc).input(1).width, 3);
  EXPECT_EQ(model.block(acc).output(0).width, 3);
  EXPECT_EQ(model.block(acc).declarations().rwork, 3);
  model.step();
  model.step();
  // All-ones tables times a sample of 1, summed over two steps.
  EXPECT_EQ(out(acc, 0, 2), 2.0f);
}

// ---- sample times -----------------------------------------------------------------------

struct RateCase {
  const char* name;
  std::vector<double> periods;  // one probe per period
  std::optional<double> base;
  double want;
  const char* error;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateTest : public ModelTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateTest, Settles) {
  const RateCase& r = GetParam();
  for (std::size_t i = 0; i < r.periods.size(); ++i) probe("p" + std::to_string(i), Shape().at(r.periods[i]));
  const std::string msg = errorOf([&] { model.start(r.base); });
  if (r.error) {
    EXPECT_THAT(msg, HasSubstr(r.error));
  } else {
    ASSERT_EQ(msg, "(no error)");
    EXPECT_EQ(model.period(), r.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Model, RateTest,
    ::testing::Values(
        RateCase{"inherited_take_the_fixed_rate", {-1, 2.4437927237386248e-08, -1}, {}, 2.4437927237386248e-08, nullptr},
        RateCase{"all_inherited_take_the_base", {-1, -1}, 0.125, 0.125, nullptr},
        RateCase{"all_inherited_without_base", {-1, -1}, {}, 0, "every block inherits its sample time"},
        RateCase{"fixed_rates_disagree", {0.5, -1, 0.25}, {}, 0,
                 "sample periods disagree: p0 (graph_probe) 0.5 s, p2 (graph_probe) 0.25 s"},
        RateCase{"base_disagrees", {0.5}, 0.25, 0, "base period 0.25 s disagrees with the period 0.5 s of p0"},
        RateCase{"continuous_period", {0.0}, {}, 0, "p0 (graph_probe): sample period 0 is neither"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- connections and faults --------------------------------------------------------------

TEST_F(ModelTest, ConnectionsAreChecked) {
  const int src = probe("src", Shape().at(1.0).out({1}).type(SS_DOUBLE));
  const int dst = probe("dst", Shape().in({1, 1}).out({1}));
  EXPECT_THAT(errorOf([&] { model.connect(dst, 0, PortRef{src, 0}); }),
              HasSubstr("dst (graph_probe) input 0 takes single, its source src (graph_probe) output 0 gives double"));
  EXPECT_THAT(errorOf([&] { model.connect(dst, 0, PortRef{src, 5}); }),
              HasSubstr("src (graph_probe) has no output 5 (it has 1)"));
  EXPECT_THAT(errorOf([&] { model.connect(dst, 2, external(0.0f)); }), HasSubstr("dst (graph_probe) has no input 2"));
  model.connect(dst, 0, external(0.0f));
  EXPECT_THAT(errorOf([&] { model.connect(dst, 0, external(0.0f)); }), HasSubstr("input 0 is connected twice"));
  EXPECT_THAT(errorOf([&] { model.start(); }), HasSubstr("dst (graph_probe) input 1 is not connected"));
}

TEST_F(ModelTest, InstanceNamesAreUnique) {
  probe("a", Shape().at(1.0));
  EXPECT_THAT(errorOf([&] { probe("a", Shape().at(1.0)); }), HasSubstr("two blocks are named 'a'"));
}

TEST_F(ModelTest, ErrorStatusInAStepNamesTheStepAndTheBlock) {
  const int a = probe("a", Shape().at(1.0).out({1}).failAt(3));
  model.start();
  for (int k = 0; k < 3; ++k) model.step();
  EXPECT_EQ(out(a), 2.0f);
  EXPECT_EQ(errorOf([&] { model.step(); }), "step 3: a: graph_probe: asked to fail at hit 3");
}

TEST_F(ModelTest, ErrorStatusWhileDeclaringSizesRefusesTheBlock) {
  EXPECT_THAT(errorOf([&] { probe("a", Shape().at(1.0).failAt(-2)); }),
              HasSubstr("graph_probe: refused in mdlInitializeSizes"));
  EXPECT_EQ(model.size(), 0);
}

// ---- frames -------------------------------------------------------------------------------

// The feedback loop of the step test above, in frames: a reads b of the step before, so the
// model runs its frames step by step, with the same results.
TEST_F(ModelTest, FrameOfAModelWithFeedbackRunsStepByStep) {
  const int a = probe("a", Shape().at(1.0).in({1}).out({1}).through({0}));
  const int b = probe("b", Shape().in({1}).out({1}));
  model.connect(a, 0, PortRef{b, 0});
  model.connect(b, 0, PortRef{a, 0});
  model.start();
  model.reserveFrames(8);
  EXPECT_FALSE(model.runsInFrames());
  model.runFrame(3);
  const float* as = static_cast<const float*>(model.frameSignal({a, 0}));
  const float* bs = static_cast<const float*>(model.frameSignal({b, 0}));
  EXPECT_THAT(std::vector<float>(as, as + 3), ::testing::ElementsAre(0, 1, 4));
  EXPECT_THAT(std::vector<float>(bs, bs + 3), ::testing::ElementsAre(0, 2, 6));
  EXPECT_EQ(out(b), 6.0f);  // the port buffers as after three steps
  EXPECT_EQ(model.stepsDone(), 3u);
}

TEST_F(ModelTest, ErrorInAFrameNamesTheStepAndTheBlock) {
  const int a = probe("a", Shape().at(1.0).in({1}).out({1}).failAt(5));
  const int b = probe("b", Shape().in({1}).out({1}));
  model.connect(a, 0, external(1.0f));
  model.connect(b, 0, PortRef{a, 0});
  model.start();
  model.reserveFrames(4);
  EXPECT_TRUE(model.runsInFrames());
  model.runFrame(4);
  EXPECT_EQ(errorOf([&] { model.runFrame(4); }), "step 5: a: graph_probe: asked to fail at hit 5");
  EXPECT_THAT(errorOf([&] { model.runFrame(5); }), HasSubstr("a frame of 5 steps does not fit the room for 4"));
  EXPECT_THAT(errorOf([&] { model.feedFrames(b, 0, nullptr); }), HasSubstr("b (graph_probe) input 0 is not an external input"));
}

// A carrier NCO, a code generator and a correlator, fed varying inputs: one model runs
// step by step, its twin in frames of random length; every logged value agrees to the bit.
TEST(ModelFrames, ChannelInFramesMatchesStepsToTheBit) {
  simhost::PluginCache plugins(GALILEO_PLUGIN_DIR);
  struct Channel {
    Model model;
    int rotor = -1, code = -1, sums = -1;
    float carrierHz = 0.0f, correction = 0.0f;
    explicit Channel(simhost::PluginCache& plugins) {
      std::vector<simhost::Array> rp;
      rp.push_back(simhost::makeSingle(32.0f));
      rp.push_back(simhost::makeSingle(4092000.0f));
      rotor = model.add(std::make_unique<Block>(plugins.get("phase_rotor"), "rotor", std::move(rp)));
      code = model.add(std::make_unique<Block>(plugins.get("chipgen_boc"), "code",
                                               chipgenParams(4092, {-0.25f, 0.0f, 0.25f, 2046.5f}, 4092000.0f)));
      sums = model.add(std::make_unique<Block>(plugins.get("accum_clear"), "sums", std::vector<simhost::Array>{}));
      model.connect(rotor, 0, ExternalSignal{&carrierHz, 1, SS_SINGLE});
      model.connect(code, 0, ExternalSignal{&correction, 1, SS_SINGLE});
      model.connect(sums, 0, PortRef{rotor, 0});
      model.connect(sums, 1, PortRef{code, 0});
      model.connect(sums, 2, PortRef{code, 2});
      model.start();
    }
  };
  Channel steps(plugins), frames(plugins);
  constexpr int kRoom = 5000;
  frames.model.reserveFrames(kRoom);
  ASSERT_TRUE(frames.model.runsInFrames());
  std::vector<float> carrier(kRoom), correction(kRoom);
  frames.model.feedFrames(frames.rotor, 0, carrier.data());
  frames.model.feedFrames(frames.code, 0, correction.data());

  std::mt19937 rng(7);
  for (int f = 0; f < 40; ++f) {
    const int n = std::uniform_int_distribution<int>(1, kRoom)(rng);
    for (int k = 0; k < n; ++k) {
      carrier[k] = std::uniform_real_distribution<float>(-5000.0f, 5000.0f)(rng);
      correction[k] = std::bernoulli_distribution(0.1)(rng) ? std::uniform_real_distribution<float>(-0.01f, 0.01f)(rng) : 0.0f;
    }
    frames.model.runFrame(n);
    const float* sums = static_cast<const float*>(frames.model.frameSignal({frames.sums, 0}));
    const double* phase = static_cast<const double*>(frames.model.frameSignal({frames.code, 3}));
    for (int k = 0; k < n; ++k) {
      steps.carrierHz = carrier[k];
      steps.correction = correction[k];
      steps.model.step();
      const float* want = steps.model.block(steps.sums).output<float>(0);
      ASSERT_EQ(std::memcmp(want, sums + 4 * k, 4 * sizeof(float)), 0) << "frame " << f << ", step " << k;
      ASSERT_EQ(std::memcmp(steps.model.block(steps.code).output<double>(3), phase + k, sizeof(double)), 0)
          << "frame " << f << ", step " << k;
    }
  }
  EXPECT_EQ(frames.model.stepsDone(), steps.model.stepsDone());
}

}  // namespace
