// The simulation host and the glue, through the probe plug-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "mex.h"
#include "block_internals.hpp"
#include "simhost.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const fs::path kProbes = GALILEO_PROBE_DIR;

std::string ext() { return std::string(simhost::pluginExtension()); }

std::string errorOf(const std::function<void()>& f) { return testsupport::errorOf<simhost::Error>(f); }

std::vector<simhost::Array> faultParam(float fault) {
  std::vector<simhost::Array> p;
  p.push_back(simhost::makeSingle(fault));
  return p;
}

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("simhost-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A started probe instance with its input connected to `in`.
std::unique_ptr<simhost::Block> startProbe(std::shared_ptr<simhost::Plugin> plugin, const float* in,
                                           float fault = 0.0f, std::string name = "probe") {
  auto b = std::make_unique<simhost::Block>(plugin, std::move(name), faultParam(fault));
  b->start({{0, in}});
  return b;
}

TEST(PluginLoading, RefusesNamesThatAreNotIdentifiers) {
  for (const char* name : {"", "../probe_block", "a/b", "/abs", "1probe", "probe-block", "probe.mexw64", "probe block"}) {
    EXPECT_THAT(errorOf([&] { simhost::Plugin::load(kProbes, name); }), HasSubstr("not an S-function name"))
        << "name '" << name << "'";
  }
}

TEST(PluginLoading, ReportsMissingFileForeignFileAndMissingEntry) {
  TempDir tmp;
  { std::ofstream(tmp.path / ("garbage" + ext())) << "not an object file\n"; }
  EXPECT_THAT(errorOf([&] { simhost::Plugin::load(tmp.path, "absent"); }), HasSubstr("not found"));
  EXPECT_THAT(errorOf([&] { simhost::Plugin::load(tmp.path, "garbage"); }), HasSubstr("is not a loadable plug-in"));
  EXPECT_THAT(errorOf([&] { simhost::Plugin::load(kProbes, "no_entry"); }),
              HasSubstr(std::string("has no plug-in entry ") + MEX_ENTRY_SYMBOL));
}

// A damaged file must be refused before the dynamic loader maps it: a segment that
// reaches past the end of a truncated file is mapped anyway and kills the host on first
// touch.
TEST(PluginLoading, RefusesDamagedFilesBeforeTheLoaderMapsThem) {
  std::ifstream in(kProbes / ("probe_block" + ext()), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream otherIn(kProbes / ("probe_block" + std::string(simhost::pluginExtension(96 - simhost::kBuildBits))),
                        std::ios::binary);
  const std::string otherWordSize((std::istreambuf_iterator<char>(otherIn)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 8192u);
  ASSERT_FALSE(otherWordSize.empty());

  struct Case {
    std::string label, bytes, why;
  };
  std::vector<Case> cases = {
      {"empty", "", "an empty file"},
      {"garbage", std::string(4096, '\x5a'), "not an ELF file"},
      {"one byte", whole.substr(0, 1), "not an ELF file"},
      {"other word size", otherWordSize,
       "a " + std::to_string(96 - simhost::kBuildBits) + "-bit ELF file, and this host loads " +
           std::to_string(simhost::kBuildBits) + "-bit plug-ins"},
  };
  for (std::size_t length : {std::size_t{16}, std::size_t{40}, std::size_t{200}, std::size_t{4096},
                             whole.size() / 2, whole.size() - 1}) {
    cases.push_back({"truncated to " + std::to_string(length), whole.substr(0, length), "truncated"});
  }
  TempDir tmp;
  for (const Case& c : cases) {
    { std::ofstream(tmp.path / ("damaged" + ext()), std::ios::binary) << c.bytes; }
    EXPECT_THAT(errorOf([&] { simhost::Plugin::load(tmp.path, "damaged"); }),
                HasSubstr("is not a loadable plug-in: " + c.why))
        << c.label;
  }
}

TEST(PluginLoading, GlueRefusesAFileRenamedToAnotherSFunction) {
  TempDir tmp;
  fs::copy_file(kProbes / ("probe_block" + ext()), tmp.path / ("renamed" + ext()));
  auto plugin = simhost::Plugin::load(tmp.path, "renamed");
  EXPECT_THAT(errorOf([&] { simhost::Block(plugin, "b", faultParam(0)); }),
              HasSubstr("S-function name mismatch: the host asked for 'renamed', this plug-in is 'probe_block'"));
}

TEST(PluginLoading, GlueRefusesAHostOfAnotherInterfaceVersion) {
  auto plugin = simhost::Plugin::load(kProbes, "abi_probe");
  EXPECT_THAT(errorOf([&] { simhost::Block(plugin, "b", faultParam(0)); }),
              HasSubstr("built for host interface version 99"));
}

TEST(PluginLoading, CacheServesEveryInstanceFromOneFile) {
  simhost::PluginCache cache(kProbes);
  EXPECT_EQ(cache.get("probe_block").get(), cache.get("probe_block").get());
}

TEST(Glue, AnswersCallbacksTheBlockLacksWithAnErrorStatus) {
  simhost::PluginCache cache(kProbes);
  simhost::Block b(cache.get("probe_block"), "b", faultParam(0));
  b.initializeSizes();
  SimStruct& S = simhost::BlockInternals::simstruct(b);
  EXPECT_EQ(S.methods.provided, 0u);
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { S.methods.mdlSetWorkWidths(&S); }, "Unexpected call to mdlSetWorkWidths"},
      {[&] { S.methods.mdlSetInputPortWidth(&S, 0, 3); }, "Unexpected call to mdlSetInputPortWidth"},
      {[&] { S.methods.mdlSetOutputPortWidth(&S, 0, 3); }, "Unexpected call to mdlSetOutputPortWidth"},
      {[&] { S.methods.mdlSetInputPortFrameData(&S, 0, 1); }, "Unexpected call to mdlSetInputPortFrameData"},
      {[&] { S.methods.mdlInitializeConditions(&S); }, "Unexpected call to mdlInitializeConditions"},
      {[&] { S.methods.mdlUpdate(&S, 0); }, "Invalid flag encountered in simulink.c"},
  };
  for (const auto& [call, text] : cases) {
    ssSetErrorStatus(&S, nullptr);
    call();
    ASSERT_NE(ssGetErrorStatus(&S), nullptr) << text;
    EXPECT_STREQ(ssGetErrorStatus(&S), text);
  }
  // Through the host the same requests end as errors naming the instance.
  ssSetErrorStatus(&S, nullptr);
  EXPECT_EQ(errorOf([&] { b.setWorkWidths(); }), "b: Unexpected call to mdlSetWorkWidths");
}

TEST(Host, ReportsAParameterCountMismatchWithBothCounts) {
  simhost::PluginCache cache(kProbes);
  simhost::Block none(cache.get("probe_block"), "p", {});
  EXPECT_EQ(errorOf([&] { none.initializeSizes(); }), "p: probe_block: expected 1 parameter, got 0");
  std::vector<simhost::Array> two;
  two.push_back(simhost::makeSingle(0.0f));
  two.push_back(simhost::makeSingle(0.0f));
  simhost::Block extra(cache.get("probe_block"), "q", std::move(two));
  EXPECT_EQ(errorOf([&] { extra.initializeSizes(); }), "q: probe_block: expected 1 parameter, got 2");
}

TEST(Host, RunsInstancesSideBySideWithTheirOwnState) {
  simhost::PluginCache cache(kProbes);
  const float inA = 10.0f, inB = 100.0f;
  auto a = startProbe(cache.get("probe_block"), &inA, 0.0f, "a");
  auto b = startProbe(cache.get("probe_block"), &inB, 0.0f, "b");
  EXPECT_EQ(a->samplePeriod(), 0.5);
  for (int hit = 1; hit <= 3; ++hit) {
    a->outputs();
    a->update();  // the probe has no mdlUpdate: the host must not ask for it
    if (hit != 2) b->outputs();
  }
  EXPECT_EQ(*a->output<float>(0), 13.0f);
  EXPECT_EQ(*b->output<float>(0), 102.0f);
  a->terminate();
  b->terminate();
}

TEST(Host, StopsOnAnErrorStatusOrAMexErrorWithTheBlockMessage) {
  simhost::PluginCache cache(kProbes);
  const float in = 0.0f;
  auto status = startProbe(cache.get("probe_block"), &in, 1.0f, "s");
  EXPECT_EQ(errorOf([&] { status->outputs(); }), "s: probe: asked to fail");
  auto raised = startProbe(cache.get("probe_block"), &in, 2.0f, "r");
  EXPECT_THAT(errorOf([&] { raised->outputs(); }), HasSubstr("probe: raised an error"));
  // The process survived the error and the instance still answers.
  EXPECT_THAT(errorOf([&] { raised->outputs(); }), HasSubstr("probe: raised an error"));
}

TEST(Host, RefusesToRunWithUnsettledWidthsOrUnconnectedInputs) {
  simhost::PluginCache cache(kProbes);
  simhost::Block b(cache.get("probe_block"), "w", faultParam(0));
  b.initializeSizes();
  b.initializeSampleTimes();
  simhost::BlockInternals::simstruct(b).outputPorts[0].width = DYNAMICALLY_SIZED;
  EXPECT_THAT(errorOf([&] { b.allocate(); }), HasSubstr("output 0 has no settled width"));
  simhost::BlockInternals::simstruct(b).outputPorts[0].width = 1;
  b.allocate();
  EXPECT_THAT(errorOf([&] { b.checkConnected(); }), HasSubstr("input 0 is not connected"));
}

// The probe offers no frames: the host drives a frame hit by hit on the frame's buffers,
// leaving the instance as the same hits one at a time would.
TEST(Host, RunsAFrameOfABlockWithoutFramesHitByHit) {
  simhost::PluginCache cache(kProbes);
  const float idle = 1000.0f;
  auto p = startProbe(cache.get("probe_block"), &idle, 0.0f, "p");
  EXPECT_FALSE(p->offersFrames());
  const float in[4] = {10.0f, 20.0f, 30.0f, 40.0f};
  float out[4] = {};
  const void* ins[1] = {in};
  void* outs[1] = {out};
  p->frame(4, ins, outs);
  EXPECT_EQ(p->framesDone(), 4);
  EXPECT_THAT(out, ::testing::ElementsAre(11.0f, 22.0f, 33.0f, 44.0f));
  EXPECT_EQ(*p->output<float>(0), 44.0f);  // the last hit's outputs
  p->outputs();                             // the input connected before the frame again
  EXPECT_EQ(*p->output<float>(0), 1005.0f);
}

TEST(Host, EndsAFrameOnAnErrorWithTheHitsDone) {
  simhost::PluginCache cache(kProbes);
  const float in[3] = {}, idle = 0.0f;
  float out[3] = {};
  const void* ins[1] = {in};
  void* outs[1] = {out};
  auto status = startProbe(cache.get("probe_block"), &idle, 1.0f, "s");
  EXPECT_EQ(errorOf([&] { status->frame(3, ins, outs); }), "s: probe: asked to fail");
  EXPECT_EQ(status->framesDone(), 0);
  auto raised = startProbe(cache.get("probe_block"), &idle, 2.0f, "r");
  EXPECT_THAT(errorOf([&] { raised->frame(3, ins, outs); }), HasSubstr("probe: raised an error"));
}

// The glue's own frame loop, for a block without a frame loop of its own: each port's
// buffer moves on by one sample of its width and type, every hit is what the same hit one
// at a time gives, and an error status ends the frame at its hit with the hits before it
// done.
TEST(Glue, RunsTheFrameLoopOfABlockHitAfterHit) {
  simhost::PluginCache cache(kProbes);
  const float idle[3] = {0.5f, 0.0f, -0.5f};
  auto start = [&](float failAt, const char* name) {
    auto b = std::make_unique<simhost::Block>(cache.get("frame_probe"), name, faultParam(failAt));
    b->start({{0, idle, 3}});
    return b;
  };
  auto byFrame = start(0.0f, "f");
  auto byHits = start(0.0f, "h");
  ASSERT_TRUE(byFrame->offersFrames());
  const float in[4][3] = {{1.0f, 0.0f, 2.0f}, {3.0f, 0.0f, 4.0f}, {5.0f, 0.0f, 6.0f}, {7.0f, 0.0f, 8.0f}};
  float sums[4][2] = {};
  double counts[4] = {};
  const void* ins[1] = {in};
  void* outs[2] = {sums, counts};
  byFrame->frame(4, ins, outs);
  EXPECT_EQ(byFrame->framesDone(), 4);
  for (int k = 0; k < 4; ++k) {
    byHits->connectInput(0, in[k]);
    byHits->outputs();
    byHits->update();
    EXPECT_EQ(sums[k][0], byHits->output<float>(0)[0]) << "sample " << k;
    EXPECT_EQ(sums[k][1], byHits->output<float>(0)[1]) << "sample " << k;
    EXPECT_EQ(counts[k], *byHits->output<double>(1)) << "sample " << k;
  }
  EXPECT_EQ(sums[3][1], 11.0f);
  EXPECT_EQ(*byFrame->output<double>(1), 3.0);  // the last hit's outputs

  auto failing = start(2.0f, "x");
  EXPECT_EQ(errorOf([&] { failing->frame(4, ins, outs); }), "x: frame_probe: asked to fail");
  EXPECT_EQ(failing->framesDone(), 2);
}

// The shipped blocks offer frames of this interface's frame version.
TEST(Host, ShippedBlocksOfferFrames) {
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  simhost::Block sums(cache.get("accum_clear"), "a", {});
  EXPECT_TRUE(sums.offersFrames());
  EXPECT_TRUE(sums.has(SS_HAS_FRAME));
}

}  // namespace
