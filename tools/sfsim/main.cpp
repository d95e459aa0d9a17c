// sfsim: runs models of S-function blocks and reports what a plug-in declares.
//
// A 64-bit model runs in this process. A 32-bit model runs in sfsim-worker32, which gets
// the model's text and streams the logged signals back, so that the writers here serve
// both builds; whatever the worker reports on standard error reaches the user as it is,
// with its exit status.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include "app.hpp"
#include "builtins.hpp"
#include "common/output_file.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "info.hpp"
#include "model_file.hpp"
#include "runner.hpp"
#include "signal_log.hpp"
#include "worker_setup.hpp"

namespace sfsim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWorkerName = "sfsim-worker32";

struct RunOptions {
  std::string model;
  std::string steps;
  bool haveSteps = false;
  std::string out;
  std::string pluginDir;
  bool sampleHits = false;
};

fs::path pluginDirOf(const std::string& option) {
  return option.empty() ? toolkit::toolLayout().pluginDir : fs::path(option);
}

toolkit::ChildProcess startWorker(const std::vector<std::string>& args, toolkit::ChildProcess::Pipes pipes) {
  return toolkit::ChildProcess(toolkit::toolLayout().workerDir / kWorkerName, args, pipes, "the 32-bit worker");
}

// The worker's exit status is the run's; it has already said what went wrong.
void checkWorker(toolkit::ChildProcess& worker) {
  const int status = worker.wait();
  if (status != 0) throw Failure(status, "");
}

// Runs a 32-bit model in the worker: it gets the model's text, never its path, and
// streams the signals back into the sink.
void runInWorker(const ModelText& model, const fs::path& pluginDir, std::uint64_t steps, bool sampleHits,
                 Sink& sink) {
  std::error_code ec;
  const fs::path folder = fs::canonical(model.folder, ec);
  WorkerRun run{model.label, (ec ? model.folder : folder).string(), pluginDir.string(), steps, sampleHits, model.text};
  toolkit::ChildProcess worker = startWorker({"run"}, {true, true});
  const auto frame = encodeWorkerRun(run);
  worker.send(frame.data(), frame.size());
  worker.closeStdin();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(fdopen(worker.takeStdout(), "rb"), &std::fclose);
  if (!in) throw runFailed("cannot read from the 32-bit worker: " + toolkit::errnoText());
  const bool whole = readStream(in.get(), sink);
  in.reset();
  checkWorker(worker);
  if (!whole) throw runFailed("the 32-bit worker's signal stream ended early");
}

int runCommand(const RunOptions& o) {
  const std::uint64_t stepsGiven = o.haveSteps ? parseStepCount(o.steps, "--steps") : 0;
  const ModelText model = readModelText(o.model);
  const ModelSpec spec = parseModel(model.text, model.label, model.folder);
  std::uint64_t steps = 0;
  if (o.haveSteps) {
    steps = stepsGiven;
  } else if (spec.steps) {
    steps = *spec.steps;
  } else {
    throw badModel(spec.label + ": no step count: give \"steps\" in the model or --steps");
  }
  checkSourceLengths(spec, steps);
  const fs::path pluginDir = pluginDirOf(o.pluginDir);

  enum class Format { Csv, Mat } format = Format::Csv;
  if (!o.out.empty()) {
    const std::string ext = toolkit::lowerCase(fs::path(o.out).extension().string());
    if (ext == ".mat") {
      format = Format::Mat;
    } else if (ext != ".csv") {
      throw badModel("--out " + toolkit::shownName(o.out) + ": the file name must end in .csv or .mat");
    }
  }

  // A 64-bit model is built before any output exists, so that a bad model leaves no trace.
  std::unique_ptr<Runner> runner;
  if (spec.build == 64) runner = std::make_unique<Runner>(spec, pluginDir);

  std::unique_ptr<toolkit::OutputFile> file;
  std::unique_ptr<Sink> sink;
  if (o.out.empty()) {
    sink = makeCsvSink(stdout, "standard output");
  } else {
    file = std::make_unique<toolkit::OutputFile>(o.out);
    const std::string shown = toolkit::shownName(o.out);
    sink = format == Format::Mat ? makeMatSink(file->temp(), shown, ModelInfo{o.model, spec.build})
                                 : makeCsvSink(file->stream(), shown);
  }
  sink = withProgress(std::move(sink));

  if (runner) {
    runner->run(steps, *sink, o.sampleHits);
  } else {
    runInWorker(model, pluginDir, steps, o.sampleHits, *sink);
  }
  sink.reset();
  if (file) file->commit();
  return 0;
}

int infoCommand(InfoOptions o) {
  const PluginLocation loc = locatePlugin(o);
  if (loc.build == simhost::kBuildBits) return runInfo(o);
  std::vector<std::string> args = {"info", o.sfunction};
  if (!o.params.empty()) args.insert(args.end(), {"--params", o.params});
  if (!o.inputWidths.empty()) args.insert(args.end(), {"--input-widths", o.inputWidths});
  if (o.json) args.push_back("--json");
  args.insert(args.end(), {"--plugins", pluginDirOf(o.pluginDir).string()});
  std::fflush(stdout);
  toolkit::ChildProcess worker = startWorker(args, {});
  checkWorker(worker);
  return 0;
}

int listCommand(const std::string& dirOption) {
  const fs::path dir = pluginDirOf(dirOption);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw runFailed("plug-in directory " + toolkit::shownPath(dir) + " not found");
  std::map<std::string, std::set<int>> found;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path p = entry.path();
    const std::string ext = p.extension().string();
    const int build = ext == ".mexw32" ? 32 : ext == ".mexw64" ? 64 : 0;
    if (build && simhost::isValidSFunctionName(p.stem().string())) found[p.stem().string()].insert(build);
  }
  if (ec) throw runFailed("cannot read plug-in directory " + toolkit::shownPath(dir) + ": " + ec.message());
  std::size_t widest = 0;
  for (const auto& [name, builds] : found) widest = std::max(widest, name.size());
  for (const auto& [name, builds] : found) {
    std::string line = name + std::string(widest - name.size() + 2, ' ');
    for (int b : builds) line += std::to_string(b) + (b == *builds.rbegin() ? "" : " ");
    std::cout << line << "\n";
  }
  std::string builtins;
  for (const blocks::BlockDoc& d : simhost::builtinDocs()) builtins += " " + std::string(d.name);
  std::cout << "built-in:" << builtins << "\n";
  return 0;
}

}  // namespace
}  // namespace sfsim

int main(int argc, char** argv) {
  using namespace sfsim;
  CLI::App app{"Runs models of Simulink-style S-function blocks and reports what a plug-in declares.", "sfsim"};
  app.set_version_flag("--version", "sfsim " SFSIM_VERSION);
  app.require_subcommand(1);

  RunOptions run;
  CLI::App* runCmd = app.add_subcommand("run", "run a model and write the logged signals (CSV to standard output by default)");
  runCmd->add_option("MODEL", run.model, "model file (JSON)")->required();
  CLI::Option* stepsOpt = runCmd->add_option("--steps", run.steps, "sample hits to run (overrides the model's \"steps\")");
  runCmd->add_option("--out", run.out, "output file: FILE.csv or FILE.mat");
  runCmd->add_option("--plugins", run.pluginDir, "plug-in directory (default: the plug-ins of this build or installation)");
  runCmd->add_flag("--sample-hits", run.sampleHits,
                   "call every block once a step instead of running frames of steps (the same results)");

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "load one plug-in and print what it declares");
  addInfoOptions(*infoCmd, info, true);

  std::string listDir;
  CLI::App* listCmd = app.add_subcommand("list", "list the plug-ins found, with their builds");
  listCmd->add_option("--plugins", listDir, "plug-in directory (default: the plug-ins of this build or installation)");

  return runMain(app, argc, argv, [&] {
    if (*runCmd) {
      run.haveSteps = stepsOpt->count() > 0;
      return runCommand(run);
    }
    if (*infoCmd) return infoCommand(info);
    return listCommand(listDir);
  });
}
