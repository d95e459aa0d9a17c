// Simulated signals through a channel of the plug-ins of this test's word size: the
// source of a test (a simulated signal, an outage of its own included, with a Doppler jerk
// or step or a scale laid on), the channel started near its truth, and the records of a run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "channel.hpp"
#include "report.hpp"
#include "signal/simulator.hpp"

namespace galtrack {

// What a test tracks: a simulated signal (an outage of its own included), optionally with a
// Doppler jerk or a Doppler step laid on by a carrier rotation, half-cycle jumps of the
// carrier, or scaled.
struct Source {
  SignalSpec spec;
  double seconds = 1.0;
  double jerkHzPerS2 = 0.0;
  double stepHz = 0.0;  // the Doppler jumps by this much at stepAtSeconds
  double stepAtSeconds = 0.0;
  float scale = 1.0f;
  std::vector<double> halfCycleJumpsAtSeconds;  // the carrier turns over at each, in order
  // The loops start off the truth by this much, as after an acquisition.
  double startDopplerErrorHz = 0.0;
  double startCodeErrorChips = 0.0;
  TrackingSettings tracking;
  bool frames = true;
};

inline Source source(Band band, double cn0DbHz, double dopplerHz, double seconds) {
  Source s;
  s.spec.band = band;
  s.spec.prn = band == Band::E1 ? 11 : 19;
  s.spec.cn0DbHz = cn0DbHz;
  s.spec.dopplerHz = dopplerHz;
  s.spec.dopplerRateHzPerS = -0.5;
  s.spec.codeDelayChips = 777.7;
  s.spec.sampleRateHz = signalInfo(band).defaultComplexSampleRateHz;
  s.spec.seed = 3;
  s.seconds = seconds;
  return s;
}

// The true Doppler at t, the jerk included.
inline double trueDoppler(const Simulator& sim, const Source& s, double t) {
  return sim.truth(t).dopplerHz + s.jerkHzPerS2 * t * t / 2.0 + (t >= s.stepAtSeconds ? s.stepHz : 0.0);
}

// The samples of the source, chunk by chunk: the jerk's carrier rotation, the half-cycle
// jumps (the samples' sign: the noise stays white) and the scale applied in double precision
// and rounded once.
class Feed {
 public:
  explicit Feed(const Source& s) : s_(s), sim_(s.spec) {}
  const Simulator& simulator() const { return sim_; }
  std::size_t perSample() const { return s_.spec.complexBaseband ? 2 : 1; }

  void fill(std::span<float> out) {
    sim_.generate(out);
    const double fs = s_.spec.sampleRateHz;
    for (std::size_t k = 0; k + perSample() <= out.size(); k += perSample(), ++index_) {
      const double t = static_cast<double>(index_) / fs;
      double i = out[k], q = perSample() == 2 ? out[k + 1] : 0.0;
      if (s_.jerkHzPerS2 != 0.0 || s_.stepHz != 0.0) {
        const double a = kTwoPi * (s_.jerkHzPerS2 * t * t * t / 6.0 +
                                   (t >= s_.stepAtSeconds ? s_.stepHz * (t - s_.stepAtSeconds) : 0.0));
        const double ri = i * std::cos(a) - q * std::sin(a);
        q = i * std::sin(a) + q * std::cos(a);
        i = ri;
      }
      while (jumps_ < s_.halfCycleJumpsAtSeconds.size() && t >= s_.halfCycleJumpsAtSeconds[jumps_]) {
        ++jumps_;
        turned_ = -turned_;
      }
      i *= turned_;
      q *= turned_;
      out[k] = static_cast<float>(i * s_.scale);
      if (perSample() == 2) out[k + 1] = static_cast<float>(q * s_.scale);
    }
  }

 private:
  Source s_;
  Simulator sim_;
  std::int64_t index_ = 0;
  std::size_t jumps_ = 0;  // half-cycle jumps passed
  double turned_ = 1.0;
};

inline ChannelConfig configFor(const Source& s, const Simulator& sim) {
  ChannelConfig c;
  c.signal = s.spec.band;
  c.prn = s.spec.prn;
  c.sampleRateHz = s.spec.sampleRateHz;
  c.intermediateHz = s.spec.ifHz;
  c.complexSamples = s.spec.complexBaseband;
  const Truth t0 = sim.truth(0.0);
  c.initialDopplerHz = t0.dopplerHz + s.startDopplerErrorHz;
  c.initialCodePhaseChips = t0.codePhaseChips + s.startCodeErrorChips;
  c.tracking = s.tracking;
  c.frames = s.frames;
  return c;
}

struct Tracked {
  std::vector<Record> records;
  std::vector<TruthAt> truth;
  Summary summary;
};

// Tracks the source, handing the channel chunks whose sizes (in floats) cycle through
// `chunkFloats`; the source itself is read in whole samples, a block at a time, so that a
// long run holds only a few blocks of samples.
inline Tracked track(const Source& s, std::vector<std::size_t> chunkFloats = {1 << 16}) {
  Feed feed(s);
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  Channel channel(configFor(s, feed.simulator()), cache);
  Tracked run;
  const std::size_t total = static_cast<std::size_t>(s.seconds * s.spec.sampleRateHz) * feed.perSample();
  constexpr std::size_t kBlockFloats = 1 << 16;
  std::vector<float> pending;  // read and not yet handed over
  std::size_t offset = 0;      // of the first float of pending not handed over
  std::size_t read = 0, k = 0;
  for (;;) {
    const std::size_t left = pending.size() - offset;
    const std::size_t want = std::min(total - (read - left), chunkFloats[k % chunkFloats.size()]);
    if (want == 0) break;
    if (left < want) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
      offset = 0;
      const std::size_t n = std::min(kBlockFloats * ((want - left + kBlockFloats - 1) / kBlockFloats), total - read);
      pending.resize(left + n);
      for (std::size_t at = 0; at < n; at += kBlockFloats) {
        feed.fill(std::span<float>(pending.data() + left + at, std::min(kBlockFloats, n - at)));
      }
      read += n;
      continue;
    }
    channel.process(std::span<const float>(pending.data() + offset, want), run.records);
    offset += want;
    ++k;
  }
  for (const Record& r : run.records) {
    run.truth.push_back({feed.simulator().truth(r.time).codePhaseChips, trueDoppler(feed.simulator(), s, r.midTime)});
  }
  run.summary = summarise(run.records, run.truth, channel.plan().codeLength, s.spec.cn0DbHz);
  return run;
}

}  // namespace galtrack
