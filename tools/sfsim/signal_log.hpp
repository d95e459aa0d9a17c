// The logged signals of a run and the writers that take them, one row per step. A run in
// this process and a run in the 32-bit worker feed the same writers, so there is one
// CSV writer and one MAT writer for both builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sfsim {

struct SignalInfo {
  std::string name;  // "code.0"
  int dataType = 0;  // SS_DOUBLE or SS_SINGLE
  int width = 0;
  std::size_t bytes() const;  // one step of the signal
};

struct LogHeader {
  double period = 0.0;
  std::uint64_t steps = 0;
  std::vector<SignalInfo> signals;
  // A row holds every signal of one step, in order, each as its raw elements.
  std::size_t rowBytes() const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void begin(const LogHeader& header) = 0;
  virtual void row(std::uint64_t step, const std::byte* data) = 0;
  // Called after the last row of a complete run only.
  virtual void finish() = 0;
};

// CSV: "step,t,code.0[0],..." and one line per step, every value in its shortest exact
// form. Writes to an open stream it does not own.
std::unique_ptr<Sink> makeCsvSink(std::FILE* out, std::string label);

// The model a MAT-file records beside its signals.
struct ModelInfo {
  std::string file;  // as the user named it
  int build = 64;
};

// MAT-file (version 7.3): one steps-by-width variable per signal, of the signal's class,
// named with '.' replaced by '_'; the steps-by-1 doubles "step" and "t" (the step times
// the model's period); and the model: "model_file" (text), "model_build" and
// "model_period" (s). Rows are appended a block at a time, so memory does not grow with
// the run. The 64-bit front end only.
std::unique_ptr<Sink> makeMatSink(std::filesystem::path file, std::string label, ModelInfo model);

// Wraps a sink with a progress bar on standard error, drawn only when standard error is
// a terminal and the run lasts long enough to need one.
std::unique_ptr<Sink> withProgress(std::unique_ptr<Sink> inner);

// The binary stream from the 32-bit worker to the front end: the header, one row per
// step, then an end mark. The reader feeds a sink and tells whether the stream was whole.
std::unique_ptr<Sink> makeStreamSink(std::FILE* out);
bool readStream(std::FILE* in, Sink& sink);

}  // namespace sfsim
