// The accum_clear plug-in through the host, in the word size of this test program: its
// width and frame propagation, the packed RWork, and the sums it outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "block_internals.hpp"
#include "block_ports.hpp"
#include "simhost.hpp"
#include "test_support.hpp"
#include "word_precision.hpp"


namespace {

namespace acc = galileo::ports::accum_clear;

constexpr bool kSingle = galileo::kBuildPrecision == galileo::WordPrecision::Single;
static_assert(kSingle == (simhost::kBuildBits == 64));

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

simhost::PluginCache& plugins() {
  static simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  return cache;
}

std::unique_ptr<simhost::Block> makeBlock(std::vector<simhost::Array> params = {}, const char* name = "acc") {
  return std::make_unique<simhost::Block>(plugins().get("accum_clear"), name, std::move(params));
}


using testsupport::same;

void expectAll(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << where << ", element " << i;
}

// A started instance of width n, its replica width settled from the input side, with its
// three inputs held here.
struct Correlator {
  int n;
  std::unique_ptr<simhost::Block> block;
  float s = 0.0f, d = 0.0f;
  std::vector<float> r;

  explicit Correlator(int width, const char* name = "acc") : n(width), block(makeBlock({}, name)), r(width) {
    block->start({{acc::kSample, &s}, {acc::kReplica, r.data(), n}, {acc::kStrobe, &d}});
  }
  std::vector<float> hit(float sample, const std::vector<float>& replica, float strobe) {
    s = sample;
    r = replica;
    d = strobe;
    block->connectInput(acc::kReplica, r.data());
    block->outputs();
    const float* y = block->output<float>(acc::kSums);
    return std::vector<float>(y, y + n);
  }
  std::vector<unsigned char> rworkBytes() const {
    std::vector<unsigned char> bytes(sizeof(double) * n);
    if (n > 0) std::memcpy(bytes.data(), block->rwork(), bytes.size());
    return bytes;
  }
  // acc[i] at bytes 4i to 4i+3.
  std::vector<float> accumulators() const {
    std::vector<float> acc(n);
    if (n > 0) std::memcpy(acc.data(), block->rwork(), sizeof(float) * n);
    return acc;
  }
};

// What only accum_clear declares (the shared declarations are in test_adapters.cpp): inputs
// that take frame data, a work vector that follows the replica's width, an inherited rate.
TEST(AccumClearBlock, DeclarationsBeforeAndAfterPropagation) {
  auto b = makeBlock();
  b->initializeSizes();
  ASSERT_EQ(b->numInputs(), acc::kNumInputs);
  for (int port = 0; port < acc::kNumInputs; ++port) EXPECT_EQ(b->input(port).frame, FRAME_INHERITED) << port;

  const SimStruct& S = simhost::BlockInternals::simstruct(*b);
  b->setInputPortWidth(acc::kReplica, 5);
  b->setWorkWidths();
  EXPECT_EQ(S.numRWork, 5);
  b->initializeSampleTimes();
  EXPECT_EQ(b->samplePeriod(), -1.0);
  EXPECT_EQ(b->sampleOffset(), 0.0);
  EXPECT_EQ(ssGetErrorStatus(&S), nullptr);

  // No mdlUpdate: a host that asked anyway would get the glue's answer.
  SimStruct& mutableS = simhost::BlockInternals::simstruct(*b);
  mutableS.methods.mdlUpdate(&mutableS, 0);
  EXPECT_STREQ(ssGetErrorStatus(&mutableS), "Invalid flag encountered in simulink.c");
}

struct WidthCase {
  bool fromOutput;
  int port;
  int width;
};

std::string nameOf(const WidthCase& c) {
  return std::string(c.fromOutput ? "Output" : "Input") + "Port" + std::to_string(c.port) + "Width" +
         std::to_string(c.width);
}
void PrintTo(const WidthCase& c, std::ostream* os) { *os << nameOf(c); }

class WidthPropagation : public ::testing::TestWithParam<WidthCase> {};

// Whichever side and port the host names, the replica input and the sums take the width
// together; a port index past the last output is not read.
TEST_P(WidthPropagation, SetsReplicaInputAndSumsTogether) {
  const WidthCase c = GetParam();
  auto b = makeBlock();
  b->initializeSizes();
  if (c.fromOutput) {
    b->setOutputPortWidth(c.port, c.width);
  } else {
    b->setInputPortWidth(c.port, c.width);
  }
  EXPECT_EQ(b->input(acc::kSample).width, 1);
  EXPECT_EQ(b->input(acc::kReplica).width, c.width);
  EXPECT_EQ(b->input(acc::kStrobe).width, 1);
  EXPECT_EQ(b->output(acc::kSums).width, c.width);
  b->setWorkWidths();
  EXPECT_EQ(simhost::BlockInternals::simstruct(*b).numRWork, c.width);
}

INSTANTIATE_TEST_SUITE_P(Cases, WidthPropagation,
                         ::testing::Values(WidthCase{false, acc::kReplica, 3}, WidthCase{false, acc::kSample, 4},
                                           WidthCase{false, acc::kStrobe, 1}, WidthCase{true, acc::kSums, 3},
                                           WidthCase{true, acc::kNumOutputs, 6}, WidthCase{false, acc::kReplica, 0}),
                         [](const auto& info) { return nameOf(info.param); });

TEST(AccumClearBlock, FrameProposalIsRecordedOnItsPortOnly) {
  struct Row {
    int proposal;
    int frame;
    uint32_t field;
  };
  const Row rows[] = {{-1, FRAME_INHERITED, 3u}, {0, FRAME_NO, 0u}, {1, FRAME_YES, 1u}, {2, FRAME_NO, 0u}};
  for (int port = 0; port < acc::kNumInputs; ++port) {
    for (const Row& row : rows) {
      auto b = makeBlock();
      b->initializeSizes();
      SimStruct& S = simhost::BlockInternals::simstruct(*b);
      // Start from a settled field other than the one expected, so that every proposal has to
      // change it.
      const uint32_t start = row.field == 1u ? 0u : 1u;
      S.inputPorts[port].attributes = (S.inputPorts[port].attributes & ~SS_PORT_FRAME_MASK) | start;
      uint32_t before[acc::kNumInputs];
      for (int p = 0; p < acc::kNumInputs; ++p) before[p] = S.inputPorts[p].attributes;

      b->setInputPortFrameData(port, row.proposal);
      EXPECT_EQ(ssGetInputPortFrameData(&S, port), row.frame) << "port " << port << ", proposal " << row.proposal;
      EXPECT_EQ(S.inputPorts[port].attributes & SS_PORT_FRAME_MASK, row.field)
          << "port " << port << ", proposal " << row.proposal;
      EXPECT_EQ(S.inputPorts[port].attributes & ~SS_PORT_FRAME_MASK, before[port] & ~SS_PORT_FRAME_MASK)
          << "port " << port << ": the other attribute bits";
      for (int p = 0; p < acc::kNumInputs; ++p) {
        if (p != port) {
          EXPECT_EQ(S.inputPorts[p].attributes, before[p]) << "port " << p;
        }
      }
    }
  }
}

TEST(AccumClearBlock, AccumulatorsArePackedInTheFirstHalfOfTheRWork) {
  Correlator c(3);
  ASSERT_EQ(simhost::BlockInternals::simstruct(*c.block).numRWork, 3);
  const std::vector<unsigned char> zeros(24, 0);

  // mdlInitializeConditions clears all 24 bytes, whatever they held.
  std::memset(c.block->rwork(), 0xA5, 24);
  c.block->initializeConditions();
  EXPECT_EQ(c.rworkBytes(), zeros);

  const std::vector<float> y = c.hit(2.0f, {1.0f, -2.0f, 0.25f}, 0.0f);
  expectAll(y, {2.0f, -4.0f, 0.5f}, "first hit");
  expectAll(c.accumulators(), y, "accumulators in bytes 0-11");
  const std::vector<unsigned char> bytes = c.rworkBytes();
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 12, bytes.end()), std::vector<unsigned char>(12, 0));

  // A dump leaves each sign of zero in place, and NaN for an infinite sum.
  c.hit(kInf, {1.0f, -2.0f, 0.0f}, 1.0f);
  expectAll(c.accumulators(), {kNaN, kNaN, kNaN}, "after a dump of infinite sums");
  c.block->initializeConditions();
  EXPECT_EQ(c.rworkBytes(), zeros);
  c.hit(1.0f, {-1.0f, 1.0f, -0.0f}, 1.0f);
  expectAll(c.accumulators(), {-0.0f, +0.0f, +0.0f}, "after a dump of -1, 1, +0");
  const std::vector<unsigned char> later = c.rworkBytes();
  EXPECT_EQ(std::vector<unsigned char>(later.begin() + 12, later.end()), std::vector<unsigned char>(12, 0));
}

TEST(AccumClearBlock, RunningSumsDumpAndRestartAfterInitializeConditions) {
  Correlator c(2);
  const std::vector<float> r{1.0f, 2.0f};
  expectAll(c.hit(1.0f, r, 0.0f), {1.0f, 2.0f}, "hit 1");
  expectAll(c.hit(1.0f, r, 0.0f), {2.0f, 4.0f}, "hit 2");
  expectAll(c.hit(1.0f, r, 0.0f), {3.0f, 6.0f}, "hit 3");
  expectAll(c.hit(1.0f, r, 1.0f), {4.0f, 8.0f}, "hit 4, dump");
  expectAll(c.hit(1.0f, r, 0.0f), {1.0f, 2.0f}, "hit 5");
  expectAll(c.hit(1.0f, r, 0.0f), {2.0f, 4.0f}, "hit 6");
  c.block->initializeConditions();
  expectAll(c.hit(1.0f, r, 0.0f), {1.0f, 2.0f}, "after initializeConditions");
}

TEST(AccumClearBlock, ZeroWidthRunsAndTouchesNothing) {
  Correlator c(0);
  EXPECT_EQ(simhost::BlockInternals::simstruct(*c.block).numRWork, 0);
  for (const float d : {0.0f, 1.0f}) EXPECT_TRUE(c.hit(1.0f, {}, d).empty());
  EXPECT_EQ(ssGetErrorStatus(&simhost::BlockInternals::simstruct(*c.block)), nullptr);
}

// The engine tests cover both precisions; this shows that the plug-in of this word size
// runs its own. (1 + 2^-12)^2 - 1: the 64-bit build rounds the product to single first and
// loses 2^-24; the 32-bit build keeps it until the one rounding of the sum.
TEST(AccumClearBlock, NearCancellationFollowsTheBuildPrecision) {
  Correlator c(1);
  const float x = 1.0f + std::ldexp(1.0f, -12);
  expectAll(c.hit(-1.0f, {1.0f}, 0.0f), {-1.0f}, "set-up");
  const float want = kSingle ? std::ldexp(1.0f, -11) : std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24);
  expectAll(c.hit(x, {x}, 0.0f), {want}, "cancellation");
}

}  // namespace
