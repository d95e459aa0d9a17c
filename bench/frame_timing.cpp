// frame_timing: ns a sample of every plug-in hit by hit and in frames, and of the frame
// channel, through the host of this program's word size. Built for both word sizes, since
// Google Benchmark ships for 64 bits only; each figure is the median of seven timed runs.
//
//   build/bench/frame_timing_32    build/bench/frame_timing_64
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_channel.hpp"
#include "simhost.hpp"

namespace {

using benchframes::FrameBuffers;

constexpr int kFrame = 1024;
constexpr int kRepeats = 7;

// Median ns per sample of `work`, which runs `samples` samples a call.
double medianNs(const std::function<void()>& work, double samples) {
  work();  // warm up
  std::vector<double> ns;
  for (int r = 0; r < kRepeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / samples);
  }
  std::nth_element(ns.begin(), ns.begin() + kRepeats / 2, ns.end());
  return ns[kRepeats / 2];
}

void report(const char* what, double hitNs, double frameNs) {
  std::printf("%-34s %8.2f ns/sample hit by hit %8.2f ns/sample in frames  (x%.1f)\n", what, hitNs, frameNs,
              hitNs / frameNs);
}

// One plug-in both ways over the same inputs: `hits` hit by hit, then in frames.
void measureBlock(const char* what, simhost::Block& byHits, simhost::Block& byFrames, FrameBuffers& frames,
                  int samples) {
  const double hit = medianNs(
      [&] {
        for (int k = 0; k < samples; ++k) {
          byHits.outputs();
          byHits.update();
        }
      },
      samples);
  const double frame = medianNs(
      [&] {
        for (int k = 0; k < samples; k += kFrame) frames.run(byFrames, kFrame);
      },
      samples);
  report(what, hit, frame);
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

int main() {
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  constexpr int kSamples = 64 * kFrame;
  std::printf("%d-bit host, frames of %d samples, medians of %d runs\n", simhost::kBuildBits, kFrame, kRepeats);

  const float zero = 0.0f, carrierHz = 2100.0f, sample = 0.75f;
  for (const auto& [plugin, length, fs] :
       {std::tuple{"chipgen_boc", 4092, 4092000.0f}, std::tuple{"chipgen_bpsk", 10230, 20460000.0f}}) {
    simhost::Block a(cache.get(plugin), "a", codeParams(length, fs, 4));
    simhost::Block b(cache.get(plugin), "b", codeParams(length, fs, 4));
    a.start({{code::kCorrection, &zero}});
    b.start({{code::kCorrection, &zero}});
    FrameBuffers f(b, kFrame);
    measureBlock((std::string(plugin) + ", 4 taps").c_str(), a, b, f, kSamples);
  }
  {
    simhost::Block a(cache.get("phase_rotor"), "a", benchframes::rotorParams(4092000.0f));
    simhost::Block b(cache.get("phase_rotor"), "b", benchframes::rotorParams(4092000.0f));
    a.start({{rotor::kFrequency, &carrierHz}});
    b.start({{rotor::kFrequency, &carrierHz}});
    FrameBuffers f(b, kFrame);
    for (int k = 0; k < kFrame; ++k) f.input<float>(rotor::kFrequency)[k] = carrierHz;
    measureBlock("phase_rotor", a, b, f, kSamples);
  }
  {
    const std::vector<float> replica{1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, 1.0f, -1.0f};
    simhost::Block a(cache.get("accum_clear"), "a", {});
    simhost::Block b(cache.get("accum_clear"), "b", {});
    a.start({{acc::kSample, &sample}, {acc::kReplica, replica.data(), 8}, {acc::kStrobe, &zero}});
    b.start({{acc::kSample, &sample}, {acc::kReplica, replica.data(), 8}, {acc::kStrobe, &zero}});
    FrameBuffers f(b, kFrame);
    for (int k = 0; k < kFrame; ++k) {
      f.input<float>(acc::kSample)[k] = sample;
      std::copy(replica.begin(), replica.end(), f.input<float>(acc::kReplica) + 8 * k);
      f.input<float>(acc::kStrobe)[k] = k == kFrame - 1 ? 1.0f : 0.0f;
    }
    measureBlock("accum_clear, width 8", a, b, f, kSamples);
  }

  const std::vector<float> iq = benchframes::testSamples(static_cast<std::size_t>(kSamples));
  for (const auto& [what, plugin, length, fs] :
       {std::tuple{"E1 channel at 4.092 MHz", "chipgen_boc", 4092, 4.092e6},
        std::tuple{"E5a channel at 20.46 MHz", "chipgen_bpsk", 10230, 20.46e6}}) {
    benchframes::FrameChannel channel(cache, plugin, length, static_cast<float>(fs), kFrame);
    double dumped = 0.0;
    const double ns = medianNs([&] { dumped += channel.run(iq); }, kSamples);
    std::printf("%-34s %8.2f ns/sample in frames, %.2f x real time   (%g)\n", what, ns, 1e9 / ns / fs, dumped);
  }
  return 0;
}
