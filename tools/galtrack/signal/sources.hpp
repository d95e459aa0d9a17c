// Where galtrack's samples come from: the simulator or a recording, read on a thread of
// their own so that producing samples overlaps tracking them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"

namespace galtrack {

// Samples as interleaved I, Q (or real) floats.
class Source {
 public:
  virtual ~Source() = default;
  // Samples written into `out` (floats / 2 for complex); 0 at the end.
  virtual std::size_t read(std::span<float> out) = 0;
  // The next samples (whole ones of `per` floats) where they lie, valid until the next
  // call; empty at the end. A source that holds its samples in blocks of its own hands
  // them out in place; any other reads them into `scratch`.
  virtual std::span<const float> next(std::span<float> scratch, std::size_t per);
};

// The simulator's stream, `total` samples; with a recording file, every sample is also
// written there as it is handed out. The recording appears under its name only when
// publishRecording() is called at the end of a run that went well: a run that stops early
// (no signal found, an error) leaves no part of one.
class SimulatedSource final : public Source {
 public:
  // `total` in 64 bits: an hour at 20 Msps is more than a 32-bit size holds.
  SimulatedSource(Simulator& sim, std::uint64_t total) : sim_(sim), left_(total) {}
  ~SimulatedSource() override;
  SimulatedSource(const SimulatedSource&) = delete;
  SimulatedSource& operator=(const SimulatedSource&) = delete;
  // Throws toolkit::Failure (bad input) if the file cannot be made.
  void recordTo(const std::string& path, SampleFormat format);
  std::size_t read(std::span<float> out) override;
  // Once the whole stream has been read: moves the recording, if any, under its name.
  // Throws std::runtime_error if it cannot be written.
  void publishRecording();

 private:
  void record(std::span<const float> floats);

  Simulator& sim_;
  std::uint64_t left_;
  std::ofstream recording_;
  std::string recordingPath_;
  std::string partialPath_;  // where it is written until it is whole; empty once moved
  SampleFormat recordingFormat_ = SampleFormat::CF32;
};

// The samples of a recording's part. Problems with the file are failures of bad input
// (toolkit::badInput).
class RecordedSource final : public Source {
 public:
  explicit RecordedSource(const RecordingPart& part);
  std::size_t read(std::span<float> out) override;

 private:
  std::unique_ptr<FileSource> file_;
  std::size_t per_ = 1;
  std::uint64_t limit_;
  bool conjugate_;
};

// Reads another source ahead on its own thread into a bounded queue of blocks. The stream
// is the other source's, sample for sample, however it is read; an exception the other
// source throws is thrown again by the read that reaches its place in the stream.
class PrefetchSource final : public Source {
 public:
  PrefetchSource(std::unique_ptr<Source> inner, std::size_t floatsPerSample, std::size_t blockSamples = 1 << 16,
                 std::size_t depth = 4);
  ~PrefetchSource() override;
  PrefetchSource(const PrefetchSource&) = delete;
  PrefetchSource& operator=(const PrefetchSource&) = delete;
  std::size_t read(std::span<float> out) override;
  // The rest of the block at hand, not copied: the channel's thread takes the samples where
  // the read-ahead thread put them.
  std::span<const float> next(std::span<float> scratch, std::size_t per) override;

 private:
  struct Block {
    std::vector<float> floats;  // empty: the end of the stream
    std::exception_ptr failure;
  };
  void produce();
  bool nextBlock();  // false at the end of the stream

  std::unique_ptr<Source> inner_;
  std::size_t per_;
  std::size_t blockSamples_;
  std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> ready_;
  // Blocks handed out, filled again: a new block a time would be fresh pages to fault in
  // and zero, and unmapping the old ones stalls every thread of the process.
  std::vector<std::vector<float>> spare_;
  bool stopping_ = false;
  Block current_;
  std::size_t used_ = 0;  // floats of current_ handed out
  bool ended_ = false;
  std::thread producer_;
};

// Reads until `out` is full or the source ends; returns samples read.
std::size_t fill(Source& source, std::span<float> out, std::size_t per);

}  // namespace galtrack
