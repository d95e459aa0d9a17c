// sfsim's model files: any text is read, and a model that reads is built from the real
// plug-ins and run for a few steps. A bad model must end as one short line of the bad
// model's kind; anything else escaping (another exception, a crash, a sanitizer report)
// is a fault.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common.hpp"
#include "fuzz_support.hpp"
#include "model_file.hpp"
#include "runner.hpp"
#include "signal_log.hpp"

namespace fs = std::filesystem;

namespace {

// Enough steps to pass the first sample hit, the first update and a dump strobe or two.
constexpr std::uint64_t kMaxSteps = 16;
// The longest message a failure may print: the file and folder names plus excerpts.
constexpr std::size_t kMaxMessage = 600;

// The model's folder, with a file for each kind of file reference to find.
const fs::path& modelFolder() {
  // Never destroyed, so that the handler removing it at exit still finds its name.
  static const fs::path& folder = *new fs::path([] {
    char tmpl[] = "/tmp/fuzz-model-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const float values[] = {1.0f, -1.0f, 0.5f, 3.0f};
    std::ofstream(dir / "samples.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(values), sizeof values);
    std::ofstream(dir / "odd.bin", std::ios::binary) << "abcdef";
    std::atexit([] { fs::remove_all(modelFolder()); });
    return dir;
  }());
  return folder;
}

void checkMessage(const sfsim::Failure& f) {
  const std::string_view m = f.what();
  if (m.empty() || m.size() > kMaxMessage || m.find('\n') != std::string_view::npos) {
    std::fprintf(stderr, "fault: a failure message of %zu characters: %.*s\n", m.size(),
                 static_cast<int>(std::min<std::size_t>(m.size(), 2000)), m.data());
    std::abort();
  }
}

template <class F>
void expectBadModelOrSuccess(F&& f) {
  try {
    f();
  } catch (const sfsim::Failure& e) {
    checkMessage(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  modelFolder();
  fuzzing::keepPluginsLoaded(fuzzing::pluginDir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static std::FILE* devNull = std::fopen("/dev/null", "w");
  expectBadModelOrSuccess([&] { sfsim::parseStepCount(text, "--steps"); });
  expectBadModelOrSuccess([&] { sfsim::parseParams(text, "--params", modelFolder()); });
  expectBadModelOrSuccess([&] {
    const sfsim::ModelSpec spec = sfsim::parseModel(text, "fuzz.json", modelFolder());
    sfsim::Runner runner(spec, fuzzing::pluginDir());
    auto sink = sfsim::makeCsvSink(devNull, "fuzz.csv");
    runner.run(std::min(spec.steps.value_or(kMaxSteps), kMaxSteps), *sink);
  });
  return 0;
}
