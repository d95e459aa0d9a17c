// Every plug-in of this program's word size run twice side by side on the same random
// inputs: one instance hit by hit (outputs, then update), the other in frames of random
// length from 1 up. Parameters change between frames and both instances are reset now and
// then; every output of every sample, the port buffers after each frame and the work
// vectors must agree to the bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block_ports.hpp"
#include "simhost.hpp"
#include "test_support.hpp"

namespace {

namespace code = galileo::ports::chipgen;
namespace rotor = galileo::ports::phase_rotor;
namespace acc = galileo::ports::accum_clear;
using simhost::Array;
using simhost::Block;

simhost::PluginCache& cache() {
  static simhost::PluginCache c(GALILEO_PLUGIN_DIR);
  return c;
}

using Rng = std::mt19937;

float uniform(Rng& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// Where a sample lies: hit k of a frame of n.
struct Place {
  int k;
  int n;
};
using Draw = std::function<void(Rng&, std::vector<std::vector<float>>&, Place)>;

// Mostly frames of every length up to kMaxFrame, often very short ones.
constexpr int kMaxFrame = 700;
int anyFrameLength(Rng& rng) {
  return chance(rng, 0.3) ? std::uniform_int_distribution<int>(1, 4)(rng)
                          : std::uniform_int_distribution<int>(1, kMaxFrame)(rng);
}
int shortFrameLength(Rng& rng) { return std::uniform_int_distribution<int>(1, 8)(rng); }

// A block under test: how to make its parameters, draw one sample of its inputs, and
// change its parameters to other valid values during a run.
struct Subject {
  std::string sfunction;
  std::function<std::vector<Array>(Rng&)> params;
  // Fills one sample of every input, `widths` values each.
  Draw draw;
  // Rewrites the values of the parameter arrays in place (sizes stay).
  std::function<void(Rng&, const std::vector<mxArray*>&)> retune;
  int vectorWidth = 0;  // accum_clear: the width of its replica input
  std::function<int(Rng&)> frameLength = anyFrameLength;
};

float* data(mxArray* a) { return static_cast<float*>(mxGetData(a)); }

Array table(Rng& rng, int length) {
  std::vector<float> v(static_cast<std::size_t>(length));
  for (float& x : v) x = chance(rng, 0.5) ? 1.0f : -1.0f;
  return simhost::makeSingle(v);
}

// Offsets spread over and beyond one code, with whole, half and odd fractions.
std::vector<float> tapOffsets(Rng& rng, int count, int length) {
  std::vector<float> t(static_cast<std::size_t>(count));
  for (float& x : t) {
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0: x = static_cast<float>(std::uniform_int_distribution<int>(-length, length - 1)(rng)); break;
      case 1: x = uniform(rng, -1.0f, 1.0f); break;
      case 2: x = static_cast<float>(std::uniform_int_distribution<int>(-3, 3)(rng)) + 0.5f; break;
      default: x = uniform(rng, -1.5f * static_cast<float>(length), 1.5f * static_cast<float>(length));
    }
  }
  return t;
}

Subject codeGenerator(const std::string& sfunction, int length, float chipRate, int taps) {
  Subject s;
  s.sfunction = sfunction;
  s.params = [=](Rng& rng) {
    // Drawn in this order, whatever the positions, so that a seed keeps its values.
    std::vector<Array> p(code::kNumParams);
    p[code::kAccBits] = simhost::makeSingle(static_cast<float>(std::uniform_int_distribution<int>(8, 26)(rng)));
    p[code::kSampleRate] = simhost::makeSingle(chipRate * uniform(rng, 1.0f, 6.0f));
    p[code::kCodeTable1] = table(rng, length);
    p[code::kCodeTable2] = table(rng, length);
    p[code::kTapOffsets] = simhost::makeSingle(tapOffsets(rng, taps, length));
    p[code::kPeriodsPerEpoch] =
        simhost::makeSingle(static_cast<float>(std::uniform_int_distribution<int>(1, 3)(rng)));
    return p;
  };
  s.draw = [](Rng& rng, std::vector<std::vector<float>>& in, Place) {
    float u = 0.0f;
    if (chance(rng, 0.3)) u = uniform(rng, -0.001f, 0.001f);
    if (chance(rng, 0.02)) u = uniform(rng, -3.0f, 3.0f);
    in[code::kCorrection][0] = u;
  };
  s.retune = [=](Rng& rng, const std::vector<mxArray*>& p) {
    // accBits and sampleRate together, so that the increment stays below 2^32.
    data(p[code::kAccBits])[0] = static_cast<float>(std::uniform_int_distribution<int>(8, 26)(rng));
    data(p[code::kSampleRate])[0] = chipRate * uniform(rng, 1.0f, 6.0f);
    const std::vector<float> t = tapOffsets(rng, taps, length);
    std::memcpy(data(p[code::kTapOffsets]), t.data(), t.size() * sizeof(float));
    data(p[code::kPeriodsPerEpoch])[0] = static_cast<float>(std::uniform_int_distribution<int>(1, 3)(rng));
  };
  return s;
}

// The code generator where its carries fall exactly: accumulators of 0 to 31 bits, one,
// two, four or eight samples a chip (a tap's phase then lands on M - 1, M and M / 2
// exactly), one sample a chip and just above it (the largest increments), and increments
// of zero (only corrections move the NCO). Offsets in quarter chips up to five chips either
// side; corrections held for many samples, running the code backwards, or jumping whole
// chips and half a code (code period wraps inside a frame).
Subject codeGeneratorEdges(const std::string& sfunction, int length, float chipRate, int taps) {
  Subject s = codeGenerator(sfunction, length, chipRate, taps);
  const auto tune = [=](Rng& rng, float* accBits, float* fs, float* offsets, float* periods) {
    constexpr float kBits[] = {0.0f, 2.0f, 10.0f, 23.0f, 24.0f, 25.0f, 31.0f};
    *accBits = kBits[std::uniform_int_distribution<int>(0, 6)(rng)];
    constexpr float kPerChip[] = {1.0f, 2.0f, 4.0f, 8.0f, 1.0001f};
    *fs = chipRate * kPerChip[std::uniform_int_distribution<int>(0, 4)(rng)];
    if (*accBits == 2.0f && chance(rng, 0.5)) *fs = chipRate * 8.0f;  // inc = floor(4 / 8) = 0
    for (int i = 0; i < taps; ++i) {
      offsets[i] = i == 0 && chance(rng, 0.3) ? static_cast<float>(length) + 0.5f
                                              : static_cast<float>(std::uniform_int_distribution<int>(-20, 20)(rng)) * 0.25f;
    }
    *periods = chance(rng, 0.5) ? 1.0f : 2.0f;
  };
  s.params = [=](Rng& rng) {
    std::vector<Array> p;
    float accBits, fs, periods;
    std::vector<float> t(static_cast<std::size_t>(taps));
    tune(rng, &accBits, &fs, t.data(), &periods);
    p.push_back(simhost::makeSingle(accBits));
    p.push_back(simhost::makeSingle(fs));
    p.push_back(table(rng, length));
    p.push_back(table(rng, length));
    p.push_back(simhost::makeSingle(t));
    p.push_back(simhost::makeSingle(periods));
    return p;
  };
  s.retune = [=](Rng& rng, const std::vector<mxArray*>& p) { tune(rng, data(p[0]), data(p[1]), data(p[4]), data(p[5])); };
  s.draw = [=](Rng& rng, std::vector<std::vector<float>>& in, Place) {
    if (!chance(rng, 0.02)) return;  // held
    const float half = static_cast<float>(length / 2);
    const float kSteps[] = {0.0f, -0.0f, 0.25f, -0.25f, -0.6f, 1.0f, -1.0f, half, -half, 3e-5f, -3e-5f};
    in[0][0] = kSteps[std::uniform_int_distribution<int>(0, 10)(rng)];
  };
  return s;
}

// The code generator as a tracking loop drives it: 22 to 24 accumulator bits (the walk in
// whole units up to 23, and just past it), a correction of a few whole units at every sample
// or held for a while, now and then a jump back one chip or on by nearly a code, so that
// frames cross the code's restart and the epoch flag often.
Subject codeGeneratorWholeUnits(const std::string& sfunction, int length, float chipRate, int taps) {
  Subject s = codeGeneratorEdges(sfunction, length, chipRate, taps);
  const auto tune = [=](Rng& rng, float* accBits, float* fs, float* periods) {
    *accBits = static_cast<float>(std::uniform_int_distribution<int>(22, 24)(rng));
    constexpr float kPerChip[] = {1.0f, 2.0f, 4.0f, 4.0f / 1.023f};
    *fs = chipRate * kPerChip[std::uniform_int_distribution<int>(0, 3)(rng)];
    *periods = chance(rng, 0.5) ? 1.0f : 2.0f;
  };
  s.params = [=, edges = s.params](Rng& rng) {
    std::vector<Array> p = edges(rng);
    tune(rng, data(p[code::kAccBits].get()), data(p[code::kSampleRate].get()), data(p[code::kPeriodsPerEpoch].get()));
    return p;
  };
  s.retune = [=, edges = s.retune](Rng& rng, const std::vector<mxArray*>& p) {
    edges(rng, p);
    tune(rng, data(p[code::kAccBits]), data(p[code::kSampleRate]), data(p[code::kPeriodsPerEpoch]));
  };
  s.draw = [=](Rng& rng, std::vector<std::vector<float>>& in, Place) {
    float& u = in[code::kCorrection][0];
    if (chance(rng, 0.2)) return;  // held
    u = static_cast<float>(std::uniform_int_distribution<int>(-6, 6)(rng)) / 8388608.0f;
    if (chance(rng, 0.003)) u = chance(rng, 0.5) ? static_cast<float>(length - 2) : -1.0f;
  };
  return s;
}

// A loop's frequency is held for many samples and then steps (at each sample with
// probability `change`); the steps include both zeros, a NaN and values beyond the word's
// range, whose increments differ by sign or wrap only.
Draw heldFrequency(double change) {
  return [change](Rng& rng, std::vector<std::vector<float>>& in, Place) {
    if (!chance(rng, change)) return;  // the previous sample's frequency, bit for bit
    constexpr float kEdges[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f};
    in[rotor::kFrequency][0] = chance(rng, 0.3) ? kEdges[std::uniform_int_distribution<int>(0, 4)(rng)] : uniform(rng, -2e6f, 2e6f);
  };
}

Subject phaseRotor() {
  Subject s;
  s.sfunction = "phase_rotor";
  s.params = [](Rng& rng) {
    std::vector<Array> p(rotor::kNumParams);
    p[rotor::kAccBits] = simhost::makeSingle(static_cast<float>(std::uniform_int_distribution<int>(0, 52)(rng)));
    p[rotor::kSampleRate] = simhost::makeSingle(uniform(rng, 1e3f, 5e7f));
    return p;
  };
  s.draw = [](Rng& rng, std::vector<std::vector<float>>& in, Place) {
    in[rotor::kFrequency][0] = chance(rng, 0.9) ? uniform(rng, -2e6f, 2e6f) : uniform(rng, -1e9f, 1e9f);
  };
  s.retune = [](Rng& rng, const std::vector<mxArray*>& p) {
    data(p[rotor::kAccBits])[0] = static_cast<float>(std::uniform_int_distribution<int>(0, 52)(rng));
    data(p[rotor::kSampleRate])[0] = uniform(rng, 1e3f, 5e7f);
  };
  return s;
}

Subject accumClear(int width) {
  Subject s;
  s.sfunction = "accum_clear";
  s.vectorWidth = width;
  s.params = [](Rng&) { return std::vector<Array>{}; };
  s.draw = [](Rng& rng, std::vector<std::vector<float>>& in, Place) {
    in[acc::kSample][0] = uniform(rng, -100.0f, 100.0f);
    for (float& r : in[acc::kReplica]) r = chance(rng, 0.5) ? uniform(rng, -3.0f, 3.0f) : (chance(rng, 0.5) ? 1.0f : -1.0f);
    in[acc::kStrobe][0] = chance(rng, 0.01) ? 1.0f : (chance(rng, 0.01) ? -0.0f : 0.0f);
  };
  s.retune = [](Rng&, const std::vector<mxArray*>&) {};
  return s;
}

// Replicas of code chips (0 and ±1), as a correlator against a code sees them, now and then
// another value in one element; samples now and then infinite or below the normal range.
Subject withCodeChips(Subject s) {
  s.draw = [plain = s.draw](Rng& rng, std::vector<std::vector<float>>& in, Place at) {
    plain(rng, in, at);
    constexpr float kChips[] = {1.0f, -1.0f, 0.0f, -0.0f};
    for (float& r : in[acc::kReplica]) r = kChips[std::uniform_int_distribution<int>(0, 3)(rng)];
    if (chance(rng, 0.002)) in[acc::kReplica][0] = 0.3f;
    if (chance(rng, 0.002)) in[acc::kSample][0] = chance(rng, 0.5) ? std::numeric_limits<float>::infinity() : 1e-41f;
  };
  return s;
}

// The strobe raised on the first or the last sample of a frame, where a frame's sums are
// taken up from and handed back to the work vector.
Subject withDumpsAtFrameEdges(Subject s) {
  s.draw = [plain = s.draw](Rng& rng, std::vector<std::vector<float>>& in, Place at) {
    plain(rng, in, at);
    if ((at.k == 0 || at.k == at.n - 1) && chance(rng, 0.5)) in[acc::kStrobe][0] = 1.0f;
  };
  return s;
}

Subject withDraw(Subject s, Draw draw) {
  s.draw = std::move(draw);
  return s;
}

Subject withShortFrames(Subject s) {
  s.frameLength = shortFrameLength;
  return s;
}

// One instance with its parameter arrays kept at hand for retuning.
struct Instance {
  std::unique_ptr<Block> block;
  std::vector<mxArray*> params;

  Instance(const Subject& s, Rng paramRng, const std::string& name) {
    std::vector<Array> p = s.params(paramRng);
    for (const Array& a : p) params.push_back(a.get());
    block = std::make_unique<Block>(cache().get(s.sfunction), name, std::move(p));
    block->initializeSizes();
    if (s.vectorWidth > 0) {
      block->setInputPortWidth(acc::kReplica, s.vectorWidth);
      block->setWorkWidths();
    }
    block->initializeSampleTimes();
    block->allocate();
  }
};

std::vector<std::byte> rworkBytes(const Block& b, int count) {
  std::vector<std::byte> v(sizeof(double) * static_cast<std::size_t>(count));
  if (count > 0) std::memcpy(v.data(), b.rwork(), v.size());
  return v;
}

void runBothPaths(const Subject& subject, std::uint32_t seed) {
  SCOPED_TRACE(subject.sfunction + ", seed " + std::to_string(seed));
  Rng rng(seed);
  Instance byHits(subject, Rng(seed), "hits");
  Instance byFrames(subject, Rng(seed), "frames");
  Block& a = *byHits.block;
  Block& b = *byFrames.block;
  const int nIn = a.numInputs(), nOut = a.numOutputs();

  std::vector<std::vector<float>> sample(static_cast<std::size_t>(nIn));
  for (int p = 0; p < nIn; ++p) sample[p].resize(static_cast<std::size_t>(a.input(p).width));
  for (int p = 0; p < nIn; ++p) a.connectInput(p, sample[p].data());
  // The frames instance keeps its own port buffers connected too: a frame must not read them.
  std::vector<std::vector<float>> idle = sample;
  for (int p = 0; p < nIn; ++p) b.connectInput(p, idle[p].data());
  a.initializeConditions();
  b.initializeConditions();
  const int rworkCount = static_cast<int>(a.rworkCount());

  std::vector<std::vector<float>> inFrames(static_cast<std::size_t>(nIn));
  std::vector<std::vector<std::byte>> outFrames(static_cast<std::size_t>(nOut));
  std::vector<const void*> inPtrs(static_cast<std::size_t>(nIn));
  std::vector<void*> outPtrs(static_cast<std::size_t>(nOut));
  for (int p = 0; p < nIn; ++p) inFrames[p].resize(sample[p].size() * kMaxFrame);
  for (int p = 0; p < nOut; ++p) outFrames[p].resize(b.outputSampleBytes(p) * kMaxFrame);

  std::int64_t sampleIndex = 0;
  for (int frame = 0; frame < 120; ++frame) {
    const int n = subject.frameLength(rng);
    for (int k = 0; k < n; ++k) {
      subject.draw(rng, sample, Place{k, n});
      for (int p = 0; p < nIn; ++p) std::copy(sample[p].begin(), sample[p].end(), inFrames[p].begin() + k * sample[p].size());
    }
    for (int p = 0; p < nIn; ++p) inPtrs[p] = inFrames[p].data();
    for (int p = 0; p < nOut; ++p) outPtrs[p] = outFrames[p].data();
    b.frame(n, inPtrs.data(), outPtrs.data());
    ASSERT_EQ(b.framesDone(), n);

    for (int k = 0; k < n; ++k, ++sampleIndex) {
      for (int p = 0; p < nIn; ++p) std::copy_n(inFrames[p].begin() + k * sample[p].size(), sample[p].size(), sample[p].begin());
      a.outputs();
      for (int p = 0; p < nOut; ++p) {
        const std::size_t bytes = a.outputSampleBytes(p);
        ASSERT_EQ(std::memcmp(a.outputSignal(p), outFrames[p].data() + k * bytes, bytes), 0)
            << "output " << p << " differs at sample " << sampleIndex << " (frame " << frame << " of " << n
            << " samples, hit " << k << ")";
      }
      a.update();
    }
    for (int p = 0; p < nOut; ++p) {
      ASSERT_EQ(std::memcmp(a.outputSignal(p), b.outputSignal(p), a.outputSampleBytes(p)), 0)
          << "port buffer " << p << " after frame " << frame;
    }
    ASSERT_EQ(rworkBytes(a, rworkCount), rworkBytes(b, rworkCount)) << "state after frame " << frame;

    if (chance(rng, 0.15)) {
      Rng retune(rng());
      Rng same = retune;
      subject.retune(retune, byHits.params);
      subject.retune(same, byFrames.params);
    }
    if (chance(rng, 0.05)) {
      a.initializeConditions();
      b.initializeConditions();
    }
  }
}

struct Named {
  const char* name;
  Subject subject;
};

class FramesTest : public ::testing::TestWithParam<int> {};

std::vector<Named> subjects() {
  return {
      {"chipgen_boc_4taps", codeGenerator("chipgen_boc", 4092, 1023000.0f, 4)},
      {"chipgen_boc_1tap", codeGenerator("chipgen_boc", 4092, 1023000.0f, 1)},
      {"chipgen_boc_19taps", codeGenerator("chipgen_boc", 4092, 1023000.0f, 19)},
      {"chipgen_bpsk_3taps", codeGenerator("chipgen_bpsk", 10230, 10230000.0f, 3)},
      {"chipgen_bpsk_8taps", codeGenerator("chipgen_bpsk", 10230, 10230000.0f, 8)},
      {"chipgen_boc_exact_carries", codeGeneratorEdges("chipgen_boc", 4092, 1023000.0f, 6)},
      {"chipgen_bpsk_exact_carries", codeGeneratorEdges("chipgen_bpsk", 10230, 10230000.0f, 4)},
      {"chipgen_boc_whole_units", codeGeneratorWholeUnits("chipgen_boc", 4092, 1023000.0f, 4)},
      {"chipgen_bpsk_whole_units", codeGeneratorWholeUnits("chipgen_bpsk", 10230, 10230000.0f, 4)},
      {"phase_rotor", phaseRotor()},
      {"phase_rotor_short_frames", withShortFrames(phaseRotor())},
      {"phase_rotor_held_frequency", withDraw(phaseRotor(), heldFrequency(0.03))},
      {"phase_rotor_held_frequency_short_frames", withShortFrames(withDraw(phaseRotor(), heldFrequency(0.03)))},
      {"phase_rotor_long_held_frequency", withDraw(phaseRotor(), heldFrequency(0.002))},
      {"accum_clear_1", accumClear(1)},
      {"accum_clear_4_short_frames", withShortFrames(withDumpsAtFrameEdges(accumClear(4)))},
      {"accum_clear_8", accumClear(8)},
      {"accum_clear_8_dumps_at_frame_edges", withDumpsAtFrameEdges(accumClear(8))},
      {"accum_clear_13", accumClear(13)},
      {"accum_clear_8_code_chips", withDumpsAtFrameEdges(withCodeChips(accumClear(8)))},
      {"accum_clear_13_code_chips", withCodeChips(accumClear(13))},
  };
}

TEST_P(FramesTest, FramesMatchSampleHitsToTheBit) {
  const Named s = subjects()[static_cast<std::size_t>(GetParam())];
  for (std::uint32_t seed : {1u, 2u, 3u}) runBothPaths(s.subject, seed);
}

INSTANTIATE_TEST_SUITE_P(EveryBlock, FramesTest, ::testing::Range(0, static_cast<int>(subjects().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(subjects()[static_cast<std::size_t>(info.param)].name);
                         });

}  // namespace
