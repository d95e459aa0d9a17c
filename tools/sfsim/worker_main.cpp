// sfsim-worker32: the 32-bit side of sfsim. It builds and runs a 32-bit model with the
// same code as the front end and streams the logged signals to standard output; errors
// go to standard error as sfsim's own, with the same exit statuses. It also serves
// `sfsim info --build 32`. The front end starts it; it is not meant to be run by hand.
#include <cstdio>

#include "app.hpp"
#include "info.hpp"
#include "model_file.hpp"
#include "runner.hpp"
#include "signal_log.hpp"

int main(int argc, char** argv) {
  using namespace sfsim;
  CLI::App app{"The 32-bit worker of sfsim: runs a 32-bit model and streams its signals.", "sfsim-worker32"};
  app.set_version_flag("--version", "sfsim-worker32 " SFSIM_VERSION);
  app.require_subcommand(1);

  std::string model, pluginDir;
  std::string steps;
  CLI::App* runCmd = app.add_subcommand("run", "run a 32-bit model, signals as a binary stream on standard output");
  runCmd->add_option("MODEL", model, "model file (JSON)")->required();
  runCmd->add_option("--steps", steps, "sample hits to run")->required();
  runCmd->add_option("--plugins", pluginDir, "plug-in directory");
  bool sampleHits = false;
  runCmd->add_flag("--sample-hits", sampleHits, "call every block once a step instead of running frames");

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "print what a 32-bit plug-in declares");
  addInfoOptions(*infoCmd, info, false);

  return runMain(app, argc, argv, [&] {
    if (*infoCmd) {
      info.build = 32;
      return runInfo(info);
    }
    const std::uint64_t stepCount = parseStepCount(steps, "--steps");
    const ModelSpec spec = readModel(model);
    if (spec.build != 32) throw badModel(spec.label + ": \"build\" is 64; this worker runs 32-bit models");
    checkSourceLengths(spec, stepCount);
    Runner runner(spec, pluginDir.empty() ? defaultPluginDir() : std::filesystem::path(pluginDir));
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    auto sink = makeStreamSink(stdout);
    runner.run(stepCount, *sink, sampleHits);
    return 0;
  });
}
