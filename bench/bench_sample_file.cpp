// Reading a recording: the file's integers converted to floats (FileSource), and the same
// stream handed out by the read-ahead thread (PrefetchSource) in the blocks the channel
// takes, copied out or in place; items_per_second are samples, the file in the page cache after the first pass.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "signal/sample_file.hpp"
#include "signal/sources.hpp"

namespace {

constexpr std::size_t kFileSamples = 1 << 22;
constexpr std::size_t kChunkSamples = 1 << 16;

// A recording of kFileSamples complex samples in `format`, removed at exit.
class Recording {
 public:
  explicit Recording(galtrack::SampleFormat format)
      : path_("/tmp/bench_sample_file_" + std::to_string(::getpid()) + "." + std::string(galtrack::formatName(format))) {
    std::vector<float> values(2 * kFileSamples);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(static_cast<int>(k * 7919 % 255) - 127);
    std::ofstream f(path_, std::ios::binary);
    galtrack::writeSamples(f, format, values);
  }
  ~Recording() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void report(benchmark::State& state, std::size_t samples) { state.SetItemsProcessed(static_cast<std::int64_t>(samples)); }

template <galtrack::SampleFormat F>
void FileRead(benchmark::State& state) {
  const Recording rec(F);
  std::vector<float> chunk(2 * kChunkSamples);
  std::size_t samples = 0;
  for (auto _ : state) {
    galtrack::FileSource file(rec.path(), F);
    while (const std::size_t n = file.read(chunk)) samples += n;
    benchmark::DoNotOptimize(chunk.data());
  }
  report(state, samples);
}
BENCHMARK(FileRead<galtrack::SampleFormat::CI8>)->Name("FileRead/ci8")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FileRead<galtrack::SampleFormat::CI16>)->Name("FileRead/ci16")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FileRead<galtrack::SampleFormat::CF32>)->Name("FileRead/cf32")->Unit(benchmark::kMillisecond)->UseRealTime();

// What the channel's thread waits for: the blocks of a recording read and converted ahead.
void PrefetchedRecording(benchmark::State& state) {
  const Recording rec(galtrack::SampleFormat::CI8);
  std::vector<float> chunk(2 * kChunkSamples);
  std::size_t samples = 0;
  for (auto _ : state) {
    galtrack::PrefetchSource ahead(std::make_unique<galtrack::RecordedSource>(galtrack::RecordingPart{
                                       rec.path(), galtrack::SampleFormat::CI8, 0, kFileSamples, false}),
                                   2);
    while (const std::size_t n = galtrack::fill(ahead, chunk, 2)) samples += n;
    benchmark::DoNotOptimize(chunk.data());
  }
  report(state, samples);
}
BENCHMARK(PrefetchedRecording)->Name("PrefetchedRecording/ci8")->Unit(benchmark::kMillisecond)->UseRealTime();

// The same blocks taken where the read-ahead thread put them, as galtrack's channels take
// them: beside PrefetchedRecording, the copy into the channel's chunk that this leaves out.
void PrefetchedRecordingInPlace(benchmark::State& state) {
  const Recording rec(galtrack::SampleFormat::CI8);
  std::size_t samples = 0;
  float sink = 0.0f;
  for (auto _ : state) {
    galtrack::PrefetchSource ahead(std::make_unique<galtrack::RecordedSource>(galtrack::RecordingPart{
                                       rec.path(), galtrack::SampleFormat::CI8, 0, kFileSamples, false}),
                                   2);
    for (std::span<const float> block; !(block = ahead.next({}, 2)).empty();) {
      samples += block.size() / 2;
      sink += block.front();  // a block is looked at, as a channel would
    }
    benchmark::DoNotOptimize(sink);
  }
  report(state, samples);
}
BENCHMARK(PrefetchedRecordingInPlace)
    ->Name("PrefetchedRecordingInPlace/ci8")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
