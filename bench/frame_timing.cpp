// frame_timing: ns a sample of every plug-in hit by hit and in frames, and of the frame
// channel, through the host of this program's word size. Built for both word sizes, since
// Google Benchmark ships for 64 bits only.
//
//   build/bench/frame_timing_32    build/bench/frame_timing_64
//   build/bench/frame_timing_64 DIR...
//
// Without arguments each figure is the median of seven timed runs on this build's
// plug-ins. Given plug-in folders (builds of this host's interface version and word size),
// every row runs the same work on each folder's plug-ins in this one process, its timed
// runs taken in turn, folder after folder, many short ones, so that a swing of the
// machine's load falls on every folder alike: the ratios to the first folder are then the
// figures to compare builds by.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_channel.hpp"
#include "simhost.hpp"

namespace {

using benchframes::FrameBuffers;

constexpr int kFrame = 1024;

// How a row is timed: `rounds` timed runs of each folder's work, of `samples` samples each.
struct Timing {
  int rounds;
  int samples;
};
constexpr Timing kAlone{7, 64 * kFrame};
constexpr Timing kInTurn{101, 8 * kFrame};

// Median ns per sample of each work, which runs `samples` samples a call: a warm-up call of
// each, then the timed calls in turn, every work once a round.
std::vector<double> medianNsInTurn(const std::vector<std::function<void()>>& works, const Timing& t) {
  for (const auto& work : works) work();
  std::vector<std::vector<double>> ns(works.size());
  for (int r = 0; r < t.rounds; ++r) {
    for (std::size_t i = 0; i < works.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      works[i]();
      const auto t1 = std::chrono::steady_clock::now();
      ns[i].push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / t.samples);
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& v : ns) {
    std::nth_element(v.begin(), v.begin() + t.rounds / 2, v.end());
    medians.push_back(v[static_cast<std::size_t>(t.rounds / 2)]);
  }
  return medians;
}

// Each folder's figure, then each later folder's ratio to the first.
std::string figures(const std::vector<double>& ns) {
  std::string s;
  char buf[32];
  for (double x : ns) {
    std::snprintf(buf, sizeof buf, " %8.2f", x);
    s += buf;
  }
  for (std::size_t i = 1; i < ns.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.3f", i == 1 ? "  (" : " ", ns[i] / ns[0]);
    s += buf;
  }
  return s + (ns.size() > 1 ? ")" : "");
}

using MakeBlock = std::function<std::unique_ptr<simhost::Block>(simhost::PluginCache&, const char* name)>;
using FillFrame = std::function<void(FrameBuffers&)>;

// One plug-in both ways over the same inputs: an instance hit by hit, then another in
// frames whose buffers `fill` sets, on every folder's plug-ins. Every folder's frames read
// and write the same buffers, so that builds differ in their code alone.
void measureBlock(const char* what, std::deque<simhost::PluginCache>& folders, const Timing& t,
                  const MakeBlock& make, const FillFrame& fill) {
  std::vector<std::unique_ptr<simhost::Block>> byHits, byFrames;
  std::unique_ptr<FrameBuffers> frames;
  std::vector<std::function<void()>> hitWork, frameWork;
  for (simhost::PluginCache& cache : folders) {
    byHits.push_back(make(cache, "a"));
    byFrames.push_back(make(cache, "b"));
    if (!frames) {
      frames = std::make_unique<FrameBuffers>(*byFrames.back(), kFrame);
      fill(*frames);
    }
    simhost::Block& a = *byHits.back();
    simhost::Block& b = *byFrames.back();
    FrameBuffers& f = *frames;
    hitWork.emplace_back([&a, t] {
      for (int k = 0; k < t.samples; ++k) {
        a.outputs();
        a.update();
      }
    });
    frameWork.emplace_back([&b, &f, t] {
      for (int k = 0; k < t.samples; k += kFrame) f.run(b, kFrame);
    });
  }
  const std::vector<double> hits = medianNsInTurn(hitWork, t);
  const std::vector<double> inFrames = medianNsInTurn(frameWork, t);
  if (folders.size() == 1) {
    std::printf("%-34s %8.2f ns/sample hit by hit %8.2f ns/sample in frames  (x%.1f)\n", what, hits[0], inFrames[0],
                hits[0] / inFrames[0]);
  } else {
    std::printf("%-26s hit by hit%s   in frames%s\n", what, figures(hits).c_str(), figures(inFrames).c_str());
  }
}

namespace code = benchframes::code;
namespace rotor = benchframes::rotor;
namespace acc = benchframes::acc;

std::vector<simhost::Array> codeParams(int length, float fs, int taps) {
  std::vector<float> t;
  for (int i = 0; i < taps; ++i) t.push_back(0.1f * static_cast<float>(i - 1) + (i == 3 ? length / 2.0f : 0.0f));
  return benchframes::codeParams(length, fs, t);
}

}  // namespace

namespace {

int run(int argc, char** argv) {
  std::deque<simhost::PluginCache> folders;
  for (int i = 1; i < argc; ++i) folders.emplace_back(argv[i]);
  if (folders.empty()) folders.emplace_back(GALILEO_PLUGIN_DIR);
  const Timing t = folders.size() == 1 ? kAlone : kInTurn;
  if (folders.size() == 1) {
    std::printf("%d-bit host, frames of %d samples, medians of %d runs\n", simhost::kBuildBits, kFrame, t.rounds);
  } else {
    std::printf("%d-bit host, frames of %d samples, medians of %d runs of %d samples, taken in turn; ns a sample "
                "for each folder, then the ratio of each to the first:\n",
                simhost::kBuildBits, kFrame, t.rounds, t.samples);
    for (int i = 1; i < argc; ++i) std::printf("  %s\n", argv[i]);
  }

  static const float zero = 0.0f, carrierHz = 2100.0f, sample = 0.75f;
  for (const auto& [plugin, length, fs] :
       {std::tuple{"chipgen_boc", 4092, 4092000.0f}, std::tuple{"chipgen_bpsk", 10230, 20460000.0f}}) {
    measureBlock(
        (std::string(plugin) + ", 4 taps").c_str(), folders, t,
        [&](simhost::PluginCache& cache, const char* name) {
          auto b = std::make_unique<simhost::Block>(cache.get(plugin), name, codeParams(length, fs, 4));
          b->start({{code::kCorrection, &zero}});
          return b;
        },
        [](FrameBuffers&) {});
  }
  measureBlock(
      "phase_rotor", folders, t,
      [](simhost::PluginCache& cache, const char* name) {
        auto b = std::make_unique<simhost::Block>(cache.get("phase_rotor"), name, benchframes::rotorParams(4092000.0f));
        b->start({{rotor::kFrequency, &carrierHz}});
        return b;
      },
      [](FrameBuffers& f) {
        for (int k = 0; k < kFrame; ++k) f.input<float>(rotor::kFrequency)[k] = carrierHz;
      });
  static const std::vector<float> replica{1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, 1.0f, -1.0f};
  measureBlock(
      "accum_clear, width 8", folders, t,
      [](simhost::PluginCache& cache, const char* name) {
        auto b = std::make_unique<simhost::Block>(cache.get("accum_clear"), name, std::vector<simhost::Array>{});
        b->start({{acc::kSample, &sample}, {acc::kReplica, replica.data(), 8}, {acc::kStrobe, &zero}});
        return b;
      },
      [](FrameBuffers& f) {
        for (int k = 0; k < kFrame; ++k) {
          f.input<float>(acc::kSample)[k] = sample;
          std::copy(replica.begin(), replica.end(), f.input<float>(acc::kReplica) + 8 * k);
          f.input<float>(acc::kStrobe)[k] = k == kFrame - 1 ? 1.0f : 0.0f;
        }
      });

  const std::vector<float> iq = benchframes::testSamples(static_cast<std::size_t>(t.samples));
  for (const auto& [what, plugin, length, fs] :
       {std::tuple{"E1 channel at 4.092 MHz", "chipgen_boc", 4092, 4.092e6},
        std::tuple{"E5a channel at 20.46 MHz", "chipgen_bpsk", 10230, 20.46e6}}) {
    std::vector<std::unique_ptr<benchframes::FrameChannel>> channels;
    std::vector<double> dumped(folders.size(), 0.0);
    std::vector<std::function<void()>> work;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      channels.push_back(
          std::make_unique<benchframes::FrameChannel>(folders[i], plugin, length, static_cast<float>(fs), kFrame));
      work.emplace_back([&channel = *channels.back(), &sum = dumped[i], &iq] { sum += channel.run(iq); });
    }
    const std::vector<double> ns = medianNsInTurn(work, t);
    if (folders.size() == 1) {
      std::printf("%-34s %8.2f ns/sample in frames, %.2f x real time   (%g)\n", what, ns[0], 1e9 / ns[0] / fs,
                  dumped[0]);
    } else {
      std::printf("%-26s in frames%s\n", what, figures(ns).c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const simhost::Error& e) {
    std::fprintf(stderr, "frame_timing: %s\n", e.what());
    return 2;
  }
}
