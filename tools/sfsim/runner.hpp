// A model file's model built in this process: plug-ins loaded from one directory, the
// parameters made into arrays, the constant, sequence and file inputs held in buffers
// the model reads, the graph settled and started. Used as it stands by the 64-bit front
// end and by the 32-bit worker.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "model.hpp"
#include "model_file.hpp"
#include "signal_log.hpp"

namespace sfsim {

class Runner {
 public:
  // Builds and starts the model. Throws Failure (bad model) naming the file and the
  // block, parameter or port at fault.
  Runner(const ModelSpec& spec, const std::filesystem::path& pluginDir);
  ~Runner();

  LogHeader header(std::uint64_t steps) const;
  // Runs `steps` sample hits, handing each step's logged signals to the sink, then ends
  // the model. Throws Failure (run failed) for an error a block reports. The model runs in
  // frames (where its graph allows: see simhost::Model::runFrame) unless `sampleHits`,
  // which calls every block once a step; the results are the same bits.
  void run(std::uint64_t steps, Sink& sink, bool sampleHits = false);

 private:
  struct External;
  struct Logged {
    simhost::PortRef ref;
    const void* signal;
    std::size_t bytes;
  };
  void runSteps(std::uint64_t steps, Sink& sink);
  void runFrames(std::uint64_t steps, Sink& sink);
  void end(Sink& sink);

  std::string label_;
  simhost::Model model_;
  std::vector<std::unique_ptr<External>> externals_;
  std::vector<External*> varying_;
  std::vector<SignalInfo> signals_;
  std::vector<Logged> logged_;
};

// Makes the instance a block of the model describes: a built-in, or a plug-in loaded
// through the cache, telling an unknown S-function from one that fails to load. `where`
// prefixes the messages. A named code of the other signal given to a code generator is
// pointed out on standard error.
std::unique_ptr<simhost::Block> makeBlock(simhost::PluginCache& cache, const BlockSpec& spec, const std::string& where);

}  // namespace sfsim
