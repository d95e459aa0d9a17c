// What sfsim hands its 32-bit worker for a run, as one frame on the worker's standard
// input: the model's text as the front end read it, where its files resolve, the plug-in
// folder and the step count. The worker answers with the signal stream of signal_log.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sfsim {

inline constexpr char kWorkerRunMagic[4] = {'S', 'F', 'W', '1'};
// Models are small; this only bounds what a damaged stream can make the worker allocate.
inline constexpr std::size_t kMaxWorkerRunBytes = std::size_t(1) << 30;

struct WorkerRun {
  std::string label;
  std::string folder;
  std::string pluginDir;
  std::uint64_t steps = 0;
  bool sampleHits = false;  // every block called once a step instead of frames
  std::string modelText;
};

std::vector<std::uint8_t> encodeWorkerRun(const WorkerRun& run);  // the whole frame
std::optional<WorkerRun> decodeWorkerRun(std::span<const std::uint8_t> payload);

}  // namespace sfsim
