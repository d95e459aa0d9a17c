// sfsim: runs models of S-function blocks and reports what a plug-in declares.
//
// A 64-bit model runs in this process. A 32-bit model runs in sfsim-worker32 beside this
// executable, which streams the logged signals back, so that the writers here serve
// both builds; whatever the worker reports on standard error reaches the user as it is,
// with its exit status.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "app.hpp"
#include "builtins.hpp"
#include "info.hpp"
#include "model_file.hpp"
#include "runner.hpp"
#include "signal_log.hpp"

extern char** environ;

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

class Worker {
 public:
  // Starts the 32-bit worker with `args`; its standard output comes back through a pipe
  // when `capture`, else it shares ours. Standard error is always shared.
  Worker(const std::vector<std::string>& args, bool capture) {
    const fs::path exe = executableDir() / kWorkerName;
    std::vector<char*> argv;
    std::string path = exe.string();
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
      if (pipe2(fds, O_CLOEXEC) != 0) throw runFailed(std::string("cannot create a pipe: ") + std::strerror(errno));
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) close(fds[1]);
    if (rc != 0) {
      if (capture) close(fds[0]);
      throw runFailed("cannot start the 32-bit worker " + path + ": " + std::strerror(rc));
    }
    if (capture) {
      out_ = fdopen(fds[0], "rb");
      if (!out_) throw runFailed(std::string("cannot read from the 32-bit worker: ") + std::strerror(errno));
    }
  }
  ~Worker() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait();
    }
    if (out_) std::fclose(out_);
  }

  std::FILE* output() const { return out_; }

  // The worker's exit status; a worker ended by a signal is a failed run.
  int wait() {
    if (out_) {
      std::fclose(out_);
      out_ = nullptr;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      throw runFailed(std::string("the 32-bit worker ended on signal ") + std::to_string(WTERMSIG(status)));
    }
    return kExitRunFailed;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

int runCommand(const RunOptions& o) {
  const std::uint64_t stepsGiven = o.haveSteps ? parseStepCount(o.steps, "--steps") : 0;
  const ModelSpec spec = readModel(o.model);
  std::uint64_t steps = 0;
  if (o.haveSteps) {
    steps = stepsGiven;
  } else if (spec.steps) {
    steps = *spec.steps;
  } else {
    throw badModel(spec.label + ": no step count: give \"steps\" in the model or --steps");
  }
  checkSourceLengths(spec, steps);
  const fs::path pluginDir = o.pluginDir.empty() ? defaultPluginDir() : fs::path(o.pluginDir);

  enum class Format { Csv, Mat } format = Format::Csv;
  if (!o.out.empty()) {
    const std::string ext = lower(fs::path(o.out).extension().string());
    if (ext == ".mat") {
      format = Format::Mat;
      if (!haveMatFiles()) throw badModel(o.out + ": this sfsim was built without MAT-file support");
    } else if (ext != ".csv") {
      throw badModel("--out " + o.out + ": the file name must end in .csv or .mat");
    }
  }

  // A 64-bit model is built before any output exists, so that a bad model leaves no trace.
  std::unique_ptr<Runner> runner;
  if (spec.build == 64) runner = std::make_unique<Runner>(spec, pluginDir);

  std::unique_ptr<OutputFile> file;
  std::unique_ptr<Sink> sink;
  if (o.out.empty()) {
    sink = makeCsvSink(stdout, "standard output");
  } else {
    file = std::make_unique<OutputFile>(o.out);
    sink = format == Format::Mat ? makeMatSink(file->temp(), o.out) : makeCsvSink(file->stream(), o.out);
  }
  sink = withProgress(std::move(sink));

  if (runner) {
    runner->run(steps, *sink, o.sampleHits);
  } else {
    std::vector<std::string> args = {"run", o.model, "--plugins", pluginDir.string(), "--steps", std::to_string(steps)};
    if (o.sampleHits) args.push_back("--sample-hits");
    Worker worker(args, true);
    const bool whole = readStream(worker.output(), *sink);
    const int status = worker.wait();
    if (status != 0) throw Failure(status, "");
    if (!whole) throw runFailed("the 32-bit worker's signal stream ended early");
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
  args.insert(args.end(), {"--plugins", o.pluginDir.empty() ? defaultPluginDir().string() : o.pluginDir});
  std::fflush(stdout);
  Worker worker(args, false);
  const int status = worker.wait();
  if (status != 0) throw Failure(status, "");
  return 0;
}

int listCommand(const std::string& dirOption) {
  const fs::path dir = dirOption.empty() ? defaultPluginDir() : fs::path(dirOption);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw runFailed("plug-in directory " + dir.string() + " not found");
  std::map<std::string, std::set<int>> found;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path p = entry.path();
    const std::string ext = p.extension().string();
    const int build = ext == ".mexw32" ? 32 : ext == ".mexw64" ? 64 : 0;
    if (build && simhost::isValidSFunctionName(p.stem().string())) found[p.stem().string()].insert(build);
  }
  if (ec) throw runFailed("cannot read plug-in directory " + dir.string() + ": " + ec.message());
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
  runCmd->add_option("--plugins", run.pluginDir, "plug-in directory (default: <exe dir>/../plugins)");
  runCmd->add_flag("--sample-hits", run.sampleHits,
                   "call every block once a step instead of running frames of steps (the same results)");

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "load one plug-in and print what it declares");
  addInfoOptions(*infoCmd, info, true);

  std::string listDir;
  CLI::App* listCmd = app.add_subcommand("list", "list the plug-ins found, with their builds");
  listCmd->add_option("--plugins", listDir, "plug-in directory (default: <exe dir>/../plugins)");

  return runMain(app, argc, argv, [&] {
    if (*runCmd) {
      run.haveSteps = stepsOpt->count() > 0;
      return runCommand(run);
    }
    if (*infoCmd) return infoCommand(info);
    return listCommand(listDir);
  });
}
