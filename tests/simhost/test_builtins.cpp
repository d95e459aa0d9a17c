// The blocks built into the host, run in a Model on hand-computed samples: each case feeds
// its inputs step by step and compares every output bit for bit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "builtins.hpp"
#include "model.hpp"
#include "test_support.hpp"

namespace {

using ::testing::HasSubstr;
using simhost::Array;

constexpr bool kDoubleBuild = sizeof(void*) == 4;  // intermediates kept in double

std::unique_ptr<simhost::Block> builtin(const std::string& type, const std::string& name, std::vector<Array> params,
                                        int inputs) {
  auto t = simhost::findBuiltin(type, inputs);
  EXPECT_TRUE(t) << type;
  return std::make_unique<simhost::Block>(std::move(t), name, std::move(params));
}

std::vector<Array> params(Array a) {
  std::vector<Array> v;
  v.push_back(std::move(a));
  return v;
}

struct Case {
  const char* name;
  const char* type;
  std::function<std::vector<Array>()> params;
  // inputs[i][step]: the elements of input i at that step
  std::vector<std::vector<std::vector<float>>> inputs;
  std::vector<std::vector<float>> expected;  // per step
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Samples : public ::testing::TestWithParam<Case> {};

void expectBits(const float* y, const std::vector<float>& want, const std::string& where) {
  for (std::size_t j = 0; j < want.size(); ++j) {
    EXPECT_EQ(std::bit_cast<uint32_t>(y[j]), std::bit_cast<uint32_t>(want[j]))
        << where << " element " << j << ": " << y[j] << " != " << want[j];
  }
}

// The case's inputs at step k (the last one holds).
const std::vector<float>& inputAt(const Case& c, int i, std::size_t k) {
  return c.inputs[i][std::min(k, c.inputs[i].size() - 1)];
}

TEST_P(Samples, MatchHandComputedValuesHitByHit) {
  const Case& c = GetParam();
  simhost::Model model;
  const int n = static_cast<int>(c.inputs.size());
  const int b = model.add(builtin(c.type, "b", c.params(), n));
  std::vector<std::vector<float>> buffers(n);
  for (int i = 0; i < n; ++i) {
    buffers[i] = c.inputs[i][0];
    model.connect(b, i, simhost::ExternalSignal{buffers[i].data(), static_cast<int>(buffers[i].size()), SS_SINGLE});
  }
  model.start(1.0);
  for (std::size_t k = 0; k < c.expected.size(); ++k) {
    for (int i = 0; i < n; ++i) buffers[i] = inputAt(c, i, k);
    model.step();
    ASSERT_EQ(model.block(b).output(0).width, static_cast<int>(c.expected[k].size()));
    expectBits(model.block(b).output<float>(0), c.expected[k], "step " + std::to_string(k));
  }
}

// The same steps as one frame: the block's frame call gives the same bits.
TEST_P(Samples, MatchHandComputedValuesInOneFrame) {
  const Case& c = GetParam();
  simhost::Model model;
  const int n = static_cast<int>(c.inputs.size());
  const int b = model.add(builtin(c.type, "b", c.params(), n));
  const std::size_t steps = c.expected.size();
  std::vector<std::vector<float>> frames(n);
  for (int i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < steps; ++k) {
      const auto& v = inputAt(c, i, k);
      frames[i].insert(frames[i].end(), v.begin(), v.end());
    }
    model.connect(b, i, simhost::ExternalSignal{frames[i].data(), static_cast<int>(c.inputs[i][0].size()), SS_SINGLE});
  }
  model.start(1.0);
  EXPECT_TRUE(model.block(b).offersFrames());
  model.reserveFrames(static_cast<int>(steps));
  for (int i = 0; i < n; ++i) model.feedFrames(b, i, frames[i].data());
  model.runFrame(static_cast<int>(steps));
  const float* y = static_cast<const float*>(model.frameSignal({b, 0}));
  for (std::size_t k = 0; k < steps; ++k) {
    expectBits(y + k * c.expected[k].size(), c.expected[k], "step " + std::to_string(k));
  }
}

constexpr float k2p24 = 16777216.0f;

INSTANTIATE_TEST_SUITE_P(
    Builtins, Samples,
    ::testing::Values(
        Case{"constant_vector", "constant", [] { return params(simhost::makeSingle(std::vector<float>{1.5f, -2.0f})); },
             {}, {{1.5f, -2.0f}, {1.5f, -2.0f}}},
        Case{"gain_vector", "gain", [] { return params(simhost::makeSingle(-0.5f)); },
             {{{2.0f, -3.0f, 0.0f}}}, {{-1.0f, 1.5f, -0.0f}}},
        // 0.1f * 3 is 0.30000000447034836 exactly, rounded once to the single nearest.
        Case{"gain_rounds_once", "gain", [] { return params(simhost::makeSingle(0.1f)); }, {{{3.0f}}},
             {{0.3f}}},
        Case{"sum_signs_and_scalar_expansion", "sum", [] { return params(simhost::makeText("+-+")); },
             {{{1.0f, 2.0f, 3.0f}}, {{0.5f}}, {{10.0f, 20.0f, 30.0f}}}, {{10.5f, 21.5f, 32.5f}}},
        Case{"sum_leading_minus", "sum", [] { return params(simhost::makeText("-+")); }, {{{0.0f}}, {{0.0f}}},
             {{0.0f}}},
        // 2^24 + 1 is no single value: the 64-bit build rounds it back to 2^24 before the
        // subtraction, the 32-bit build keeps it in double.
        Case{"sum_in_the_build_precision", "sum", [] { return params(simhost::makeText("++-")); },
             {{{k2p24}}, {{1.0f}}, {{k2p24}}}, {{kDoubleBuild ? 1.0f : 0.0f}}},
        Case{"product_with_a_scalar", "product", [] { return std::vector<Array>{}; },
             {{{2.0f, 3.0f}}, {{-1.5f}}}, {{-3.0f, -4.5f}}},
        // 4097^2 = 16785409 needs 25 bits: the 64-bit build rounds it to 16785408 before
        // the third factor, the 32-bit build rounds only 50356227, to 50356228.
        Case{"product_in_the_build_precision", "product", [] { return std::vector<Array>{}; },
             {{{4097.0f}}, {{4097.0f}}, {{3.0f}}}, {{kDoubleBuild ? 50356228.0f : 50356224.0f}}},
        Case{"delay_starts_from_its_initial_value", "delay", [] { return params(simhost::makeSingle(7.0f)); },
             {{{1.0f}, {2.0f}, {3.0f}}}, {{7.0f}, {1.0f}, {2.0f}}},
        Case{"delay_of_a_vector", "delay", [] { return params(simhost::makeSingle(std::vector<float>{0.0f, -1.0f})); },
             {{{5.0f, 6.0f}, {8.0f, 9.0f}}}, {{0.0f, -1.0f}, {5.0f, 6.0f}, {8.0f, 9.0f}}},
        Case{"selector_picks_in_order", "selector",
             [] { return params(simhost::makeSingle(std::vector<float>{2.0f, 0.0f, 2.0f})); },
             {{{10.0f, 20.0f, 30.0f}}}, {{30.0f, 10.0f, 30.0f}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Builtins, ConstantOfADoubleValueGivesADoubleSignal) {
  simhost::Model model;
  const int c = model.add(builtin("constant", "c", params(simhost::makeDouble(0.1)), 0));
  model.start(1.0);
  model.step();
  EXPECT_EQ(model.block(c).output(0).dataType, SS_DOUBLE);
  EXPECT_EQ(model.block(c).output<double>(0)[0], 0.1);
}

// A running count: sum(1, delay(sum)) closes its loop through the delay, which runs its
// output before the sum and its update after it.
TEST(Builtins, LoopThroughADelayCounts) {
  simhost::Model model;
  const int one = model.add(builtin("constant", "one", params(simhost::makeSingle(1.0f)), 0));
  const int s = model.add(builtin("sum", "s", params(simhost::makeText("++")), 2));
  const int d = model.add(builtin("delay", "d", params(simhost::makeSingle(0.0f)), 1));
  model.connect(s, 0, simhost::PortRef{one, 0});
  model.connect(s, 1, simhost::PortRef{d, 0});
  model.connect(d, 0, simhost::PortRef{s, 0});
  model.start(1e-3);
  EXPECT_EQ(model.order(), (std::vector<int>{0, 2, 1}));
  for (int k = 0; k < 4; ++k) {
    model.step();
    EXPECT_EQ(model.block(d).output<float>(0)[0], static_cast<float>(k));
    EXPECT_EQ(model.block(s).output<float>(0)[0], static_cast<float>(k + 1));
  }
}

struct Refusal {
  const char* name;
  std::function<void(simhost::Model&)> build;
  const char* message;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, NameTheBlockAndWhatIsWrong) {
  simhost::Model model;
  const std::string err = testsupport::errorOf<simhost::Error>([&] {
    GetParam().build(model);
    model.start(1.0);
  });
  EXPECT_THAT(err, HasSubstr(GetParam().message));
}

const float kScalar = 1.0f;
const float kThree[3] = {1.0f, 2.0f, 3.0f};
const float kTwo[2] = {1.0f, 2.0f};

INSTANTIATE_TEST_SUITE_P(
    Builtins, Refusals,
    ::testing::Values(
        Refusal{"sum_bad_sign", [](simhost::Model& m) { m.add(builtin("sum", "s", params(simhost::makeText("+*")), 2)); },
                "s: sum: parameter 1 (signs) must be text of 1 to 16 signs"},
        Refusal{"sum_number_for_signs",
                [](simhost::Model& m) { m.add(builtin("sum", "s", params(simhost::makeSingle(1.0f)), 1)); },
                "parameter 1 (signs) must be text"},
        Refusal{"gain_without_k", [](simhost::Model& m) { m.add(builtin("gain", "g", {}, 1)); },
                "g: gain: expected 1 parameter, got 0"},
        Refusal{"product_of_one", [](simhost::Model& m) { m.add(builtin("product", "p", {}, 1)); },
                "p: product: takes 2 to 16 inputs, the model gives 1"},
        Refusal{"selector_negative_index",
                [](simhost::Model& m) { m.add(builtin("selector", "x", params(simhost::makeSingle(-1.0f)), 1)); },
                "x: selector: parameter 1 (indices): element 0 is -1, not an index from 0"},
        Refusal{"selector_beyond_its_input",
                [](simhost::Model& m) {
                  const int x = m.add(builtin("selector", "x", params(simhost::makeSingle(3.0f)), 1));
                  m.connect(x, 0, simhost::ExternalSignal{kThree, 3, SS_SINGLE});
                },
                "x: selector: index 3 is beyond the input's 3 elements"},
        Refusal{"sum_of_unequal_vectors",
                [](simhost::Model& m) {
                  const int s = m.add(builtin("sum", "s", params(simhost::makeText("++")), 2));
                  m.connect(s, 0, simhost::ExternalSignal{kThree, 3, SS_SINGLE});
                  m.connect(s, 1, simhost::ExternalSignal{kTwo, 2, SS_SINGLE});
                },
                "s: sum: input 1 has width 2 where the output has 3"},
        Refusal{"delay_width_is_its_initial_value",
                [](simhost::Model& m) {
                  const int d = m.add(builtin("delay", "d", params(simhost::makeSingle(0.0f)), 1));
                  m.connect(d, 0, simhost::ExternalSignal{kTwo, 2, SS_SINGLE});
                },
                "d (delay) input 0 has width 1, its source the external signal has width 2"},
        Refusal{"cycle_without_a_delay",
                [](simhost::Model& m) {
                  const int a = m.add(builtin("gain", "a", params(simhost::makeSingle(1.0f)), 1));
                  const int b = m.add(builtin("gain", "b", params(simhost::makeSingle(1.0f)), 1));
                  m.connect(a, 0, simhost::PortRef{b, 0});
                  m.connect(b, 0, simhost::PortRef{a, 0});
                },
                "cycle through direct-feedthrough inputs: b (gain) -> a (gain) -> b (gain)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
