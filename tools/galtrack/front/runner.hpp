// Runs the tracking channel on a stream of samples: in this process on the 64-bit
// plug-ins, or in the 32-bit worker process on the 32-bit plug-ins. Either way the front
// end hands over the same float32 samples and gets the same records back.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "channel.hpp"
#include "simhost.hpp"

namespace galtrack {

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
};

std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config,
                                                 const std::filesystem::path& pluginDir);
// A channel on plug-ins already loaded, which several channels share: each has its own
// block instances of the same loaded files.
std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config,
                                                 std::shared_ptr<simhost::PluginCache> plugins);
// Starts `workerExe` with pipes on its stdin and stdout; its stderr is ours.
std::unique_ptr<TrackRunner> makeWorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir,
                                              const std::filesystem::path& workerExe);

}  // namespace galtrack
