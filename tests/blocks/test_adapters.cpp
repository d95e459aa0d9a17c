// What every block adapter shares, one table row per plug-in of this program's word size:
// the sizes it declares, its refusal of a wrong parameter count or of too few ports, and
// instances that keep their own state side by side. What is particular to one block stays
// in that block's own test program.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model.hpp"
#include "block_internals.hpp"
#include "block_ports.hpp"
#include "simhost.hpp"
#include "test_support.hpp"

namespace {

using simhost::Array;
using simhost::Block;

struct Port {
  int width;
  int dataType;
};

struct Adapter {
  const char* sfunction;
  // The parameters of instance k (instances differ where the block lets them).
  std::function<std::vector<Array>(int k)> params;
  std::vector<Port> inputs;
  std::vector<Port> outputs;
  int rwork;
  unsigned provided;  // SS_HAS_* of the optional callbacks
  // Input element e of port p of instance k at its step n (counted from its last reset).
  std::function<float(int k, int p, int e, int n)> input;
  // The width of a dynamically sized input when connected.
  int connectedWidth;
  // The model's period for a block that inherits its rate; 0 for one that fixes it.
  double basePeriod;
};

void PrintTo(const Adapter& a, std::ostream* os) { *os << a.sfunction; }

namespace code = galileo::ports::chipgen;
namespace rotor = galileo::ports::phase_rotor;
namespace acc = galileo::ports::accum_clear;

// A block's ports in their order, each given with the name of its position.
std::vector<Port> inOrder(int count, std::initializer_list<std::pair<int, Port>> named) {
  if (static_cast<int>(named.size()) != count) throw std::logic_error("every port needs its entry");
  std::vector<Port> ports(static_cast<std::size_t>(count));
  for (const auto& [position, port] : named) ports.at(static_cast<std::size_t>(position)) = port;
  return ports;
}

const std::vector<Port> kChipgenInputs = inOrder(code::kNumInputs, {{code::kCorrection, {1, SS_SINGLE}}});
const std::vector<Port> kChipgenOutputs =
    inOrder(code::kNumOutputs, {{code::kReplica1, {3, SS_SINGLE}},
                                {code::kReplica2, {3, SS_SINGLE}},
                                {code::kEpochFlag, {1, SS_SINGLE}},
                                {code::kCodePhase, {1, SS_DOUBLE}}});

simhost::PluginCache& plugins() {
  static simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  return cache;
}

std::vector<Array> rotorParams(int k) {
  std::vector<Array> p(rotor::kNumParams);
  p[rotor::kAccBits] = simhost::makeSingle(32.0f - static_cast<float>(k));
  p[rotor::kSampleRate] = simhost::makeSingle(16368000.0f);
  return p;
}

std::vector<Array> chipgenParams(int length, float chipRate, int k) {
  std::vector<float> table1(length), table2(length);
  for (int j = 0; j < length; ++j) {
    table1[j] = static_cast<float>(j + 1);
    table2[j] = -static_cast<float>(j + 1);
  }
  std::vector<Array> p(code::kNumParams);
  // One sample rate for all (a model runs at one rate); the word length and the taps differ.
  p[code::kAccBits] = simhost::makeSingle(10.0f + static_cast<float>(k));
  p[code::kSampleRate] = simhost::makeSingle(4.0f * chipRate);
  p[code::kCodeTable1] = simhost::makeSingle(table1);
  p[code::kCodeTable2] = simhost::makeSingle(table2);
  p[code::kTapOffsets] = simhost::makeSingle(std::vector<float>{0.0f, 0.5f + static_cast<float>(k), -0.25f});
  p[code::kPeriodsPerEpoch] = simhost::makeSingle(1.0f);
  return p;
}

float chipgenCorrection(int k, int, int, int n) { return n % 7 == 3 ? 0.125f * static_cast<float>(k + 1) : 0.0f; }

const Adapter kAdapters[] = {
    {"chipgen_boc", [](int k) { return chipgenParams(4092, 1023000.0f, k); }, kChipgenInputs, kChipgenOutputs, 3,
     SS_HAS_INITIALIZE_CONDITIONS | SS_HAS_UPDATE | SS_HAS_FRAME, chipgenCorrection, 0, 0.0},
    {"chipgen_bpsk", [](int k) { return chipgenParams(10230, 10230000.0f, k); }, kChipgenInputs, kChipgenOutputs, 3,
     SS_HAS_INITIALIZE_CONDITIONS | SS_HAS_UPDATE | SS_HAS_FRAME, chipgenCorrection, 0, 0.0},
    {"phase_rotor", rotorParams,
     inOrder(rotor::kNumInputs, {{rotor::kFrequency, {1, SS_SINGLE}}}),
     inOrder(rotor::kNumOutputs, {{rotor::kCosine, {1, SS_SINGLE}}, {rotor::kNegSine, {1, SS_SINGLE}}}), 1,
     SS_HAS_INITIALIZE_CONDITIONS | SS_HAS_FRAME,
     [](int k, int, int, int n) { return 1.1e6f * static_cast<float>(k + 1) - 3.0e5f * static_cast<float>(n % 3); },
     0, 0.0},
    {"accum_clear", [](int) { return std::vector<Array>{}; },
     inOrder(acc::kNumInputs, {{acc::kSample, {1, SS_SINGLE}},
                               {acc::kReplica, {DYNAMICALLY_SIZED, SS_SINGLE}},
                               {acc::kStrobe, {1, SS_SINGLE}}}),
     inOrder(acc::kNumOutputs, {{acc::kSums, {DYNAMICALLY_SIZED, SS_SINGLE}}}),
     DYNAMICALLY_SIZED,
     SS_HAS_INITIALIZE_CONDITIONS | SS_HAS_SET_INPUT_PORT_WIDTH | SS_HAS_SET_OUTPUT_PORT_WIDTH |
         SS_HAS_SET_INPUT_PORT_FRAME_DATA | SS_HAS_SET_WORK_WIDTHS | SS_HAS_FRAME,
     [](int k, int p, int e, int n) {
       if (p == acc::kStrobe) return n % 5 == 4 ? 1.0f : 0.0f;
       return static_cast<float>((k + 1) * (p + 1) + e) * (n % 2 == 0 ? 0.5f : -0.25f);
     },
     3, 1.0},
};

class Adapters : public ::testing::TestWithParam<Adapter> {};
INSTANTIATE_TEST_SUITE_P(Blocks, Adapters, ::testing::ValuesIn(kAdapters),
                         [](const auto& info) { return std::string(info.param.sfunction); });

std::unique_ptr<Block> makeBlock(const Adapter& a, std::vector<Array> params, const std::string& name = "b") {
  return std::make_unique<Block>(plugins().get(a.sfunction), name, std::move(params));
}

void expectNothingDeclared(const Block& b) {
  const SimStruct& S = simhost::BlockInternals::simstruct(b);
  EXPECT_EQ(b.numInputs(), 0);
  EXPECT_EQ(b.numOutputs(), 0);
  EXPECT_EQ(S.numSampleTimes, 0);
  EXPECT_EQ(S.numRWork, 0);
  EXPECT_EQ(S.options, 0u);
}

TEST_P(Adapters, DeclareTheirPortsWorkAndCallbacks) {
  const Adapter& a = GetParam();
  auto b = makeBlock(a, a.params(0));
  b->initializeSizes();
  const SimStruct& S = simhost::BlockInternals::simstruct(*b);
  EXPECT_EQ(b->expectedParams(), static_cast<int>(a.params(0).size()));
  ASSERT_EQ(b->numInputs(), static_cast<int>(a.inputs.size()));
  for (int p = 0; p < b->numInputs(); ++p) {
    const simhost::PortInfo in = b->input(p);
    EXPECT_EQ(in.width, a.inputs[p].width) << "input " << p;
    EXPECT_EQ(in.dataType, a.inputs[p].dataType) << "input " << p;
    EXPECT_FALSE(in.complex) << "input " << p;
    EXPECT_TRUE(in.directFeedthrough) << "input " << p;
    EXPECT_TRUE(in.contiguous) << "input " << p;
  }
  ASSERT_EQ(b->numOutputs(), static_cast<int>(a.outputs.size()));
  for (int p = 0; p < b->numOutputs(); ++p) {
    const simhost::PortInfo out = b->output(p);
    EXPECT_EQ(out.width, a.outputs[p].width) << "output " << p;
    EXPECT_EQ(out.dataType, a.outputs[p].dataType) << "output " << p;
    EXPECT_FALSE(out.complex) << "output " << p;
  }
  EXPECT_EQ(S.numContStates, 0);
  EXPECT_EQ(S.numDiscStates, 0);
  EXPECT_EQ(S.numSampleTimes, 1);
  EXPECT_EQ(S.numRWork, a.rwork);
  EXPECT_EQ(S.numIWork, 0);
  EXPECT_EQ(S.numPWork, 0);
  EXPECT_EQ(S.numModes, 0);
  EXPECT_EQ(S.numNonsampledZCs, 0);
  EXPECT_EQ(S.options, 0x20080002u);
  EXPECT_EQ(S.methods.provided, a.provided);
  EXPECT_EQ(ssGetErrorStatus(&S), nullptr);
}

// The host reports the count; the block declares nothing else and sets no error.
TEST_P(Adapters, WrongParameterCountDeclaresOnlyTheCount) {
  const Adapter& a = GetParam();
  const int expected = static_cast<int>(a.params(0).size());
  for (const int count : {expected - 1, expected + 1}) {
    if (count < 0) continue;
    std::vector<Array> p = a.params(0);
    if (count < expected) p.pop_back();
    if (count > expected) p.push_back(simhost::makeSingle(1.0f));
    auto b = makeBlock(a, std::move(p));
    EXPECT_EQ(testsupport::errorOf<simhost::Error>([&] { b->initializeSizes(); }),
              std::string("b: ") + a.sfunction + ": expected " + std::to_string(expected) + " parameters, got " +
                  std::to_string(count));
    EXPECT_EQ(b->expectedParams(), expected);
    expectNothingDeclared(*b);
    EXPECT_EQ(simhost::BlockInternals::simstruct(*b).errorSet, 0) << "the report is the host's";
  }
}

TEST_P(Adapters, HostGrantingTooFewPortsEndsTheDeclarationsSilently) {
  const Adapter& a = GetParam();
  auto b = makeBlock(a, a.params(0));
  simhost::BlockInternals::simstruct(*b).maxPorts = static_cast<int>(a.inputs.size()) - 1;
  b->initializeSizes();
  expectNothingDeclared(*b);
  EXPECT_EQ(ssGetErrorStatus(&simhost::BlockInternals::simstruct(*b)), nullptr);
}

// Instances side by side in one model, each fed its own inputs; `resetStep` >= 0 resets
// instance 0 (and restarts its input sequence) before that step. Returns the bytes of
// every output of each instance at each step.
using Trace = std::vector<std::vector<unsigned char>>;

std::vector<Trace> runSideBySide(const Adapter& a, const std::vector<int>& instances, int steps, int resetStep = -1) {
  simhost::Model model;
  std::vector<std::vector<std::vector<float>>> inputs(instances.size());  // [instance][port][element]
  std::vector<int> index;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const int k = instances[i];
    index.push_back(model.add(makeBlock(a, a.params(k), "i" + std::to_string(k))));
    inputs[i].resize(a.inputs.size());
    for (std::size_t p = 0; p < a.inputs.size(); ++p) {
      const int width = a.inputs[p].width == DYNAMICALLY_SIZED ? a.connectedWidth : a.inputs[p].width;
      inputs[i][p].assign(static_cast<std::size_t>(width), 0.0f);
      model.connect(index.back(), static_cast<int>(p), simhost::ExternalSignal{inputs[i][p].data(), width, SS_SINGLE});
    }
  }
  if (a.basePeriod > 0.0) {
    model.start(a.basePeriod);
  } else {
    model.start();
  }
  std::vector<Trace> traces(instances.size());
  std::vector<int> local(instances.size(), 0);
  for (int n = 0; n < steps; ++n) {
    if (n == resetStep) {
      model.block(index[0]).initializeConditions();
      local[0] = 0;
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
      for (std::size_t p = 0; p < inputs[i].size(); ++p) {
        for (std::size_t e = 0; e < inputs[i][p].size(); ++e) {
          inputs[i][p][e] = a.input(instances[i], static_cast<int>(p), static_cast<int>(e), local[i]);
        }
      }
    }
    model.step();
    for (std::size_t i = 0; i < instances.size(); ++i) {
      const Block& b = model.block(index[i]);
      std::vector<unsigned char> bytes;
      for (int p = 0; p < b.numOutputs(); ++p) {
        const simhost::PortInfo out = b.output(p);
        const auto* data = static_cast<const unsigned char*>(model.signal({index[i], p}));
        bytes.insert(bytes.end(), data, data + out.width * (out.dataType == SS_DOUBLE ? 8 : 4));
      }
      traces[i].push_back(std::move(bytes));
      ++local[i];
    }
  }
  return traces;
}

// Two instances of different parameters and inputs give, side by side, exactly what each
// gives alone; resetting one mid-run restarts it and leaves the other alone.
TEST_P(Adapters, InstancesKeepTheirOwnState) {
  const Adapter& a = GetParam();
  constexpr int kSteps = 40;
  constexpr int kReset = 23;
  const Trace alone0 = runSideBySide(a, {0}, kSteps)[0];
  const Trace alone1 = runSideBySide(a, {1}, kSteps)[0];
  ASSERT_NE(alone0, alone1) << "the two instances should differ";

  const std::vector<Trace> both = runSideBySide(a, {0, 1}, kSteps, kReset);
  EXPECT_EQ(both[1], alone1);
  for (int n = 0; n < kSteps; ++n) {
    const int since = n < kReset ? n : n - kReset;
    EXPECT_EQ(both[0][static_cast<std::size_t>(n)], alone0[static_cast<std::size_t>(since)]) << "step " << n;
  }
}

}  // namespace
