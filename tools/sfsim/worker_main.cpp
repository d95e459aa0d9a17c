// sfsim-worker32: the 32-bit side of sfsim. It takes a run (the model's text and what
// it needs beside it) as one frame on standard input, builds and runs the 32-bit model
// with the same code as the front end and streams the logged signals to standard output;
// errors go to standard error as sfsim's own, with the same exit statuses. It also serves
// `sfsim info --build 32`. The front end starts it; it is not meant to be run by hand.
#include <unistd.h>

#include <cstdio>

#include "app.hpp"
#include "common/paths.hpp"
#include "common/wire.hpp"
#include "info.hpp"
#include "model_file.hpp"
#include "runner.hpp"
#include "signal_log.hpp"
#include "worker_setup.hpp"

namespace sfsim {
namespace {

int runFromInput() {
  const auto payload = toolkit::wire::readFrame(STDIN_FILENO, kWorkerRunMagic, kMaxWorkerRunBytes);
  const auto run = payload ? decodeWorkerRun(*payload) : std::nullopt;
  if (!run) throw runFailed("the 32-bit worker got no valid run on its input");
  const ModelSpec spec = parseModel(run->modelText, run->label, run->folder);
  if (spec.build != 32) throw badModel(spec.label + ": \"build\" is 64; this worker runs 32-bit models");
  checkSourceLengths(spec, run->steps);
  Runner runner(spec, run->pluginDir.empty() ? toolkit::toolLayout().pluginDir : std::filesystem::path(run->pluginDir));
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  auto sink = makeStreamSink(stdout);
  runner.run(run->steps, *sink, run->sampleHits);
  return 0;
}

}  // namespace
}  // namespace sfsim

int main(int argc, char** argv) {
  using namespace sfsim;
  CLI::App app{"The 32-bit worker of sfsim: runs a 32-bit model and streams its signals.", "sfsim-worker32"};
  app.set_version_flag("--version", "sfsim-worker32 " SFSIM_VERSION);
  app.require_subcommand(1);

  CLI::App* runCmd = app.add_subcommand("run", "run the 32-bit model given on standard input, signals on standard output");

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "print what a 32-bit plug-in declares");
  addInfoOptions(*infoCmd, info, false);

  return runMain(app, argc, argv, [&] {
    if (*infoCmd) {
      info.build = 32;
      return runInfo(info);
    }
    (void)runCmd;
    return runFromInput();
  });
}
