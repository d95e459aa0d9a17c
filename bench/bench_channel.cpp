// The per-sample path of one tracking channel: carrier replica, wipe-off, code replicas
// at four taps of both components, and the I and Q correlators, dumped every code period.
//
//   Host*  galtrack's Channel on the 64-bit plug-ins through the simulation host (the
//          loops run at each dump, a few hundred times a second), on frames and by hits
//   Worker32*  the same channel in the 32-bit worker, through its pipe, or a whole
//          worker run over a recording, fed through the pipe or reading the file itself
//   Frame* the same per-sample path through the host in frames of 1024 samples
//          (bench/frame_channel.hpp), the loops left out
//   Bare*  the same work on the engines called directly, without the host
//
// E1 at 4.092 MHz and E5a at 20.46 MHz, complex samples. `realtime` is seconds of signal
// per second of run time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accum_clear.hpp"
#include "channel.hpp"
#include "chipgen.hpp"
#include "frame_channel.hpp"
#include "galileo_codes.hpp"
#include "phase_rotor.hpp"
#include "runner.hpp"
#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"

namespace {

constexpr double kSignalSeconds = 0.02;  // samples replayed by every iteration

double rateOf(galtrack::Band band) { return band == galtrack::Band::E1 ? 4.092e6 : 20.46e6; }

std::vector<float> signalOf(galtrack::Band band) {
  galtrack::SignalSpec spec;
  spec.band = band;
  spec.prn = 7;
  spec.dopplerHz = 2100.0;
  spec.sampleRateHz = rateOf(band);
  galtrack::Simulator sim(spec);
  std::vector<float> s(2 * static_cast<std::size_t>(kSignalSeconds * spec.sampleRateHz));
  sim.generate(s);
  return s;
}

void report(benchmark::State& state, std::size_t samplesPerIteration, double fs) {
  const double samples = static_cast<double>(samplesPerIteration) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.counters["realtime"] = benchmark::Counter(samples / fs, benchmark::Counter::kIsRate);
  state.counters["ns_per_sample"] =
      benchmark::Counter(samples / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

galtrack::ChannelConfig configOf(galtrack::Band band, bool frames) {
  galtrack::ChannelConfig c;
  c.signal = band;
  c.prn = 7;
  c.sampleRateHz = rateOf(band);
  c.initialDopplerHz = 2100.0;
  c.frames = frames;
  return c;
}

// The channel in this process on the 64-bit plug-ins, a frame at a time or a hit at a time.
template <galtrack::Band B, bool Frames>
void HostChannel(benchmark::State& state) {
  const std::vector<float> samples = signalOf(B);
  const galtrack::ChannelConfig c = configOf(B, Frames);
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  galtrack::Channel channel(c, cache);
  std::vector<galtrack::Record> records;
  records.reserve(1 << 16);
  for (auto _ : state) {
    channel.process(samples, records);
    if (records.size() > (1u << 15)) records.clear();
  }
  report(state, samples.size() / 2, c.sampleRateHz);
}
BENCHMARK(HostChannel<galtrack::Band::E1, true>)->Name("HostChannel/E1_4.092MHz/frames")->Unit(benchmark::kMillisecond);
BENCHMARK(HostChannel<galtrack::Band::E1, false>)->Name("HostChannel/E1_4.092MHz/hits")->Unit(benchmark::kMillisecond);
BENCHMARK(HostChannel<galtrack::Band::E5a, true>)
    ->Name("HostChannel/E5a_20.46MHz/frames")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(HostChannel<galtrack::Band::E5a, false>)->Name("HostChannel/E5a_20.46MHz/hits")->Unit(benchmark::kMillisecond);

// The channel in the 32-bit worker on the 32-bit plug-ins, fed through its pipe as galtrack
// feeds it: the figure includes the transfer of samples and records.
template <galtrack::Band B, bool Frames>
void Worker32Channel(benchmark::State& state) {
  const std::vector<float> samples = signalOf(B);
  const galtrack::ChannelConfig c = configOf(B, Frames);
  auto runner = galtrack::makeWorkerRunner(c, GALILEO_PLUGIN_DIR, GALILEO_BIN_DIR "/galtrack-channel32");
  for (auto _ : state) runner->feed(samples);
  benchmark::DoNotOptimize(runner->finish().size());
  report(state, samples.size() / 2, c.sampleRateHz);
}
BENCHMARK(Worker32Channel<galtrack::Band::E1, true>)
    ->Name("Worker32Channel/E1_4.092MHz/frames")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Worker32Channel<galtrack::Band::E1, false>)
    ->Name("Worker32Channel/E1_4.092MHz/hits")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Worker32Channel<galtrack::Band::E5a, true>)
    ->Name("Worker32Channel/E5a_20.46MHz/frames")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A whole run of the 32-bit worker, its start included, over a recording of 0.5 s of E5a
// in ci8: the samples read here and sent through its pipe as floats, as galtrack sends a
// simulated signal, or the file read by the worker itself, as galtrack has it do for a
// recording in a regular file. The difference is the pipe's traffic, four times the
// file's bytes.
template <bool ReadsFile>
void Worker32Run(benchmark::State& state) {
  constexpr galtrack::Band B = galtrack::Band::E5a;
  constexpr std::size_t kRunSamples = 10230000;
  std::vector<float> samples(2 * kRunSamples);
  {
    const std::vector<float> period = signalOf(B);
    for (std::size_t at = 0; at < samples.size(); at += period.size()) {
      std::copy_n(period.begin(), std::min(period.size(), samples.size() - at), samples.begin() + at);
    }
  }
  const galtrack::TemporaryRecording recording("bench_channel_worker", galtrack::SampleFormat::CI8, samples);
  // The samples fed through the pipe are the recording's, as read back.
  galtrack::FileSource(recording.path(), galtrack::SampleFormat::CI8).read(samples);
  const galtrack::ChannelConfig c = configOf(B, true);
  for (auto _ : state) {
    auto runner = galtrack::makeWorkerRunner(c, GALILEO_PLUGIN_DIR, GALILEO_BIN_DIR "/galtrack-channel32",
                                             ReadsFile ? std::optional(recording.whole()) : std::nullopt);
    for (std::size_t k = 0; !ReadsFile && k < samples.size(); k += 1 << 17) {
      runner->feed(std::span<const float>(samples).subspan(k, std::min<std::size_t>(1 << 17, samples.size() - k)));
    }
    benchmark::DoNotOptimize(runner->finish().size());
  }
  report(state, kRunSamples, c.sampleRateHz);
}
BENCHMARK(Worker32Run<false>)->Name("Worker32Run/E5a_20.46MHz/pipe")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Worker32Run<true>)->Name("Worker32Run/E5a_20.46MHz/file")->UseRealTime()->Unit(benchmark::kMillisecond);

template <galtrack::Band B>
void FrameChannel(benchmark::State& state) {
  const std::vector<float> samples = signalOf(B);
  const galtrack::SignalInfo& plan = galtrack::signalInfo(B);
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  benchframes::FrameChannel channel(cache, std::string(plan.codePlugin), plan.codeLength, static_cast<float>(rateOf(B)), 1024);
  double dumped = 0.0;
  for (auto _ : state) dumped += channel.run(samples);
  benchmark::DoNotOptimize(dumped);
  report(state, samples.size() / 2, rateOf(B));
}
BENCHMARK(FrameChannel<galtrack::Band::E1>)->Name("FrameChannel/E1_4.092MHz")->Unit(benchmark::kMillisecond);
BENCHMARK(FrameChannel<galtrack::Band::E5a>)->Name("FrameChannel/E5a_20.46MHz")->Unit(benchmark::kMillisecond);

// The engines of the 64-bit plug-ins, in the order the host calls them, with the same
// taps and correction arithmetic as the channel; the loops are left out.
template <class Member, galtrack::Band B>
void BareChannel(benchmark::State& state) {
  using Code = galileo::ChipGen<Member, galileo::WordPrecision::Single>;
  using Rotor = galileo::PhaseRotor<galileo::WordPrecision::Single>;
  constexpr int kTaps = 4;
  const std::vector<float> samples = signalOf(B);
  const galtrack::SignalInfo& plan = galtrack::signalInfo(B);
  const std::vector<float> data = galcodes::primaryCode(plan.data, 7);
  const std::vector<float> pilot = galcodes::primaryCode(plan.pilot, 7);
  const std::array<float, kTaps> taps{0.1f, 0.0f, -0.1f, plan.codeLength / 2.0f + 0.25f};

  const float fs = static_cast<float>(rateOf(B));
  const float accBits = 23.0f, rotorBits = 32.0f, periods = 1.0f;
  float carrierHz = 2100.0f;
  double phase = 0.0;
  Rotor rotor(phase);
  rotor.reset();
  galileo::ChipGenState code{};
  Code::reset(code);
  std::array<float, 2 * kTaps> replicas{}, accI{}, accQ{}, sumI{}, sumQ{};
  galileo::AccumClear::reset(accI.data(), 2 * kTaps);
  galileo::AccumClear::reset(accQ.data(), 2 * kTaps);
  const std::int64_t correctionFixed = 1234567;  // about 3e-4 units a sample
  std::int64_t residue = 0;
  const float unit = 1.0f / 8388608.0f;
  double dumped = 0.0;

  for (auto _ : state) {
    benchmark::DoNotOptimize(carrierHz);
    for (std::size_t k = 0; k + 1 < samples.size(); k += 2) {
      const galileo::PhaseAmplitude r = rotor.step(carrierHz, rotorBits, fs);
      const float wi = samples[k] * r.cosine - samples[k + 1] * r.negSine;
      const float wq = samples[k] * r.negSine + samples[k + 1] * r.cosine;
      residue += correctionFixed;
      const std::int64_t whole = residue >> 32;
      residue -= whole * 4294967296LL;
      const float u = static_cast<float>(whole) * unit;
      const float M = Code::modulus(accBits);
      const std::uint32_t inc = Code::phaseIncrement(M, Member::chipRate, fs);
      Code::applyCorrection(code, u, M);
      Code::computeTaps(code, data.data(), pilot.data(), taps.data(), kTaps, M, replicas.data(),
                        replicas.data() + kTaps);
      const float epoch = Code::epochFlag(code, periods, M, inc);
      galileo::AccumClear::step<galileo::WordPrecision::Single>(accI.data(), 2 * kTaps, wi, replicas.data(), epoch,
                                                                sumI.data());
      galileo::AccumClear::step<galileo::WordPrecision::Single>(accQ.data(), 2 * kTaps, wq, replicas.data(), epoch,
                                                                sumQ.data());
      Code::advance(code, Code::modulus(accBits), Code::phaseIncrement(M, Member::chipRate, fs), periods);
      if (epoch > 0.0f) dumped += sumI[1] + sumQ[1];
    }
  }
  benchmark::DoNotOptimize(dumped);
  report(state, samples.size() / 2, rateOf(B));
}
BENCHMARK(BareChannel<galileo::E1Member, galtrack::Band::E1>)
    ->Name("BareChannel/E1_4.092MHz")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BareChannel<galileo::E5aMember, galtrack::Band::E5a>)
    ->Name("BareChannel/E5a_20.46MHz")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
