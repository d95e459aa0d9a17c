// What the benchmark programs of both word sizes share: n-sample buffers for every port of
// a started block, and the per-sample path of a tracking channel run in frames through the
// host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "block_ports.hpp"
#include "carrier_wipe.hpp"
#include "simhost.hpp"

namespace benchframes {

namespace code = galileo::ports::chipgen;
namespace rotor = galileo::ports::phase_rotor;
namespace acc = galileo::ports::accum_clear;

// One frame's worth of every port of a started block, sample after sample. Each port's
// buffer starts at a fixed place within a page, whatever the allocator hands out (inputs
// from its start, outputs from its middle, a few cache lines apart): a store and a later
// load whose addresses agree in their low twelve bits wait on each other in the core, so
// where the allocator had put a correlator's sums against its replica moved its figure by
// up to a sixth, and differently in every build.
class FrameBuffers {
 public:
  FrameBuffers(const simhost::Block& b, int room) {
    const std::size_t n = static_cast<std::size_t>(room);
    for (int p = 0; p < b.numInputs(); ++p) ownIn_.push_back(place(b.inputSampleBytes(p) * n, kApart * p));
    for (int p = 0; p < b.numOutputs(); ++p) out_.push_back(place(b.outputSampleBytes(p) * n, kPage / 2 + kApart * p));
    in_.assign(ownIn_.begin(), ownIn_.end());
  }
  template <class T>
  T* input(int port) { return static_cast<T*>(ownIn_[static_cast<std::size_t>(port)]); }
  template <class T>
  const T* output(int port) const { return static_cast<const T*>(out_[static_cast<std::size_t>(port)]); }
  // Input `port` reads another block's output frame instead of its own buffer.
  void connect(int port, const void* frame) { in_[static_cast<std::size_t>(port)] = frame; }
  void run(simhost::Block& b, int n) { b.frame(n, in_.data(), out_.data()); }

 private:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kApart = 320;  // five cache lines

  // `bytes` at `offset` bytes past a page boundary.
  void* place(std::size_t bytes, std::size_t offset) {
    storage_.emplace_back(bytes + kPage + offset);
    const auto base = reinterpret_cast<std::uintptr_t>(storage_.back().data());
    return storage_.back().data() + ((kPage - base % kPage) % kPage + offset);
  }

  std::vector<std::vector<std::byte>> storage_;
  std::vector<void*> ownIn_;
  std::vector<const void*> in_;
  std::vector<void*> out_;
};

// Complex noise-like samples, interleaved I, Q, the same in every build.
inline std::vector<float> testSamples(std::size_t count) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> level(-3, 3);
  std::vector<float> s(2 * count);
  for (float& x : s) x = static_cast<float>(level(rng));
  return s;
}

inline std::vector<float> testCode(int length, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<float> c(static_cast<std::size_t>(length));
  for (float& x : c) x = (rng() & 1u) ? 1.0f : -1.0f;
  return c;
}

// A code generator's parameters: 23 accumulator bits, two test codes, one epoch a period.
inline std::vector<simhost::Array> codeParams(int length, float fs, std::span<const float> taps) {
  std::vector<simhost::Array> p(code::kNumParams);
  p[code::kAccBits] = simhost::makeSingle(23.0f);
  p[code::kSampleRate] = simhost::makeSingle(fs);
  p[code::kCodeTable1] = simhost::makeSingle(testCode(length, 1));
  p[code::kCodeTable2] = simhost::makeSingle(testCode(length, 2));
  p[code::kTapOffsets] = simhost::makeSingle(taps);
  p[code::kPeriodsPerEpoch] = simhost::makeSingle(1.0f);
  return p;
}

inline std::vector<simhost::Array> rotorParams(float fs) {
  std::vector<simhost::Array> p(rotor::kNumParams);
  p[rotor::kAccBits] = simhost::makeSingle(32.0f);
  p[rotor::kSampleRate] = simhost::makeSingle(fs);
  return p;
}

// A tracking channel's per-sample path through the host in frames of `frame` samples, laid
// out as galtrack's channel is: phase_rotor, the wipe-off into I and Q, the code
// generator's four taps of both codes, the two codes' taps side by side, and two
// accum_clear instances of width eight (I and Q against both codes), dumped on the epoch
// flag. The code-phase correction varies from sample to sample as a closed loop's does; the
// loops themselves are left out.
class FrameChannel {
 public:
  static constexpr int kTaps = 4;
  static constexpr int kWidth = 2 * kTaps;  // [first code's taps, second code's taps]

  FrameChannel(simhost::PluginCache& cache, const std::string& codePlugin, int codeLength, float fs, int frame)
      : frame_(frame) {
    const std::array<float, kTaps> taps{0.1f, 0.0f, -0.1f, static_cast<float>(codeLength) / 2.0f + 0.25f};
    code_ = std::make_unique<simhost::Block>(cache.get(codePlugin), "code", codeParams(codeLength, fs, taps));
    code_->start({{code::kCorrection, &idle_}});

    carrier_ = std::make_unique<simhost::Block>(cache.get("phase_rotor"), "carrier", rotorParams(fs));
    carrier_->start({{rotor::kFrequency, &idle_}});

    for (int s = 0; s < 2; ++s) {
      sums_[s] = std::make_unique<simhost::Block>(cache.get("accum_clear"), s == 0 ? "sumI" : "sumQ",
                                                  std::vector<simhost::Array>{});
      sums_[s]->start({{acc::kSample, &idle_}, {acc::kReplica, idleReplica_.data(), kWidth}, {acc::kStrobe, &idle_}});
    }
    carrierFrame_ = std::make_unique<FrameBuffers>(*carrier_, frame);
    codeFrame_ = std::make_unique<FrameBuffers>(*code_, frame);
    for (int k = 0; k < frame; ++k) carrierFrame_->input<float>(rotor::kFrequency)[k] = 2100.0f;
    wiped_[0].resize(static_cast<std::size_t>(frame));
    wiped_[1].resize(static_cast<std::size_t>(frame));
    replicas_.resize(static_cast<std::size_t>(frame) * kWidth);
    for (int s = 0; s < 2; ++s) {
      sumFrames_[s] = std::make_unique<FrameBuffers>(*sums_[s], frame);
      sumFrames_[s]->connect(acc::kSample, wiped_[s].data());
      sumFrames_[s]->connect(acc::kReplica, replicas_.data());
      sumFrames_[s]->connect(acc::kStrobe, codeFrame_->output<float>(code::kEpochFlag));
    }
  }

  // Runs the samples (interleaved I, Q) through; returns a sum of the dumped prompts, so
  // that nothing can be left out.
  double run(std::span<const float> iq) {
    double dumped = 0.0;
    const std::size_t count = iq.size() / 2;
    for (std::size_t first = 0; first < count; first += static_cast<std::size_t>(frame_)) {
      const int n = static_cast<int>(std::min<std::size_t>(count - first, static_cast<std::size_t>(frame_)));
      carrierFrame_->run(*carrier_, n);
      wipeOff(iq.subspan(2 * first), n);
      corrections(n);
      codeFrame_->run(*code_, n);
      galtrack::interleaveTapsOf<kTaps>(codeFrame_->output<float>(code::kReplica1),
                                        codeFrame_->output<float>(code::kReplica2), replicas_.data(), n);
      for (int s = 0; s < 2; ++s) sumFrames_[s]->run(*sums_[s], n);
      const float* epoch = codeFrame_->output<float>(code::kEpochFlag);
      for (int k = 0; k < n; ++k) {
        if (epoch[k] > 0.0f) dumped += sumFrames_[0]->output<float>(acc::kSums)[kWidth * k + 1];
      }
    }
    return dumped;
  }

 private:
  void wipeOff(std::span<const float> iq, int n) {
    galtrack::wipeComplex(iq.data(), carrierFrame_->output<float>(rotor::kCosine),
                          carrierFrame_->output<float>(rotor::kNegSine), wiped_[0].data(), wiped_[1].data(), n);
  }
  // A whole number of accumulator units a sample, the remainder carried in 32.32 fixed point.
  void corrections(int n) {
    float* u = codeFrame_->input<float>(code::kCorrection);
    for (int k = 0; k < n; ++k) {
      residue_ += kCorrectionFixed;
      const std::int64_t whole = residue_ >> 32;
      residue_ -= whole * 4294967296LL;
      u[k] = static_cast<float>(whole) * kUnit;
    }
  }

  static constexpr std::int64_t kCorrectionFixed = 1234567;  // about 3e-4 units a sample
  static constexpr float kUnit = 1.0f / 8388608.0f;
  int frame_;
  float idle_ = 0.0f;
  std::array<float, kWidth> idleReplica_{};
  std::unique_ptr<simhost::Block> code_, carrier_;
  std::array<std::unique_ptr<simhost::Block>, 2> sums_;  // I, Q
  std::unique_ptr<FrameBuffers> carrierFrame_, codeFrame_;
  std::array<std::unique_ptr<FrameBuffers>, 2> sumFrames_;
  std::array<std::vector<float>, 2> wiped_;
  std::vector<float> replicas_;
  std::int64_t residue_ = 0;
};

}  // namespace benchframes
