// Runs the tracking channel on a stream of samples: in this process on the 64-bit
// plug-ins, or in the 32-bit worker process on the 32-bit plug-ins. Either way the front
// end hands over the same float32 samples (or the worker reads the same recording itself)
// and gets the same records back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "channel.hpp"
#include "common/process.hpp"
#include "common/sample_ring.hpp"
#include "signal/sample_file.hpp"
#include "simhost.hpp"

namespace galtrack {

// What a progress line shows of a channel: its latest record's C/N0 and lock.
struct ChannelStatus {
  bool known = false;  // false before the first record
  double cn0DbHz = 0.0;
  bool locked = false;
};

class TrackRunner {
 public:
  virtual ~TrackRunner() = default;
  // Interleaved I, Q (or real) samples, in order; any split into calls.
  virtual void feed(std::span<const float> samples) = 0;
  // Ends the stream and returns every record. Throws toolkit::Failure with the worker's
  // exit status (its message already written) when the worker fails.
  virtual std::vector<Record> finish() = 0;
  // Records so far (the in-process runner only; for progress and early checks).
  virtual std::size_t recordsSoFar() const = 0;
  // The latest record, for progress (the in-process runner only, while it is not fed).
  virtual const Record* latest() const { return nullptr; }
  // After finish(): the samples the channel was given (0 from a runner that keeps no count).
  virtual std::uint64_t samplesTracked() const { return 0; }

  // A runner that reads its recording itself is never fed: waitForEnd() returns once
  // its channel has seen the whole recording, or after `timeout` with false.
  virtual bool readsItsOwnSamples() const { return false; }
  virtual bool waitForEnd(std::chrono::milliseconds /*timeout*/) { return true; }
  // The end sample of the latest record so far, or -1 (for progress while it runs).
  virtual std::int64_t latestEndSample() const { return -1; }
  // The latest record's C/N0 and lock, from any thread (a worker's runner; the in-process
  // runner's latest() is read by the thread that feeds it).
  virtual ChannelStatus status() const { return {}; }
  // A runner whose worker reads a shared ring of samples is not fed either: it takes each
  // block the ring's writer writes, from the ring itself.
  virtual const toolkit::SampleRing* ringItReads() const { return nullptr; }
  // Calls `gone` (from another thread, at most once) when the channel's worker ends before
  // the end of its stream: finish() then throws its failure. Set before the first feed.
  virtual void whenGoneEarly(std::function<void()> /*gone*/) {}
};

std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config,
                                                 const std::filesystem::path& pluginDir);
// A channel on plug-ins already loaded, which several channels share: each has its own
// block instances of the same loaded files.
std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config,
                                                 std::shared_ptr<simhost::PluginCache> plugins);
// Starts the 32-bit channel worker `workerExe` with pipes on its stdin and stdout (its
// stderr is ours), waiting on its input for the setup that a runner made from it sends.
// Started ahead of its channel, its own start (the program, its libraries) overlaps the
// acquisition; dropped without a setup, it leaves quietly.
std::unique_ptr<toolkit::ChildProcess> startWorker(const std::filesystem::path& workerExe);
// The channel in `worker`, or in one started now from `workerExe`. Given a recording, the
// worker reads it itself and is not fed.
std::unique_ptr<TrackRunner> makeWorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir,
                                              const std::filesystem::path& workerExe,
                                              const std::optional<RecordingPart>& recording = std::nullopt,
                                              std::unique_ptr<toolkit::ChildProcess> worker = nullptr);
// The same worker reading its samples from a seat of its own in `ring`, in shared memory:
// no sample crosses the pipe, and the ring's writer waits for it as for any reader.
std::unique_ptr<TrackRunner> makeRingWorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir,
                                                  const std::filesystem::path& workerExe,
                                                  std::shared_ptr<toolkit::SampleRing> ring);

}  // namespace galtrack
