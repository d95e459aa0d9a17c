#include "worker_setup.hpp"

#include "common/wire.hpp"

namespace sfsim {

std::vector<std::uint8_t> encodeWorkerRun(const WorkerRun& run) {
  std::vector<std::uint8_t> payload;
  toolkit::wire::Writer w{payload};
  w.putString(run.label);
  w.putString(run.folder);
  w.putString(run.pluginDir);
  w.put<std::uint64_t>(run.steps);
  w.put<std::uint8_t>(run.sampleHits ? 1 : 0);
  w.putString(run.modelText);
  return toolkit::wire::frame(kWorkerRunMagic, payload);
}

std::optional<WorkerRun> decodeWorkerRun(std::span<const std::uint8_t> payload) {
  toolkit::wire::Reader r{payload};
  WorkerRun run;
  run.label = r.getString();
  run.folder = r.getString();
  run.pluginDir = r.getString();
  run.steps = r.get<std::uint64_t>();
  run.sampleHits = r.get<std::uint8_t>() != 0;
  run.modelText = r.getString();
  if (!r.whole()) return std::nullopt;
  return run;
}

}  // namespace sfsim
