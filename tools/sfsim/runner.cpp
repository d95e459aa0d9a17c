#include "runner.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "builtins.hpp"
#include "float_file.hpp"
#include "common.hpp"
#include "galileo_signals.hpp"

namespace sfsim {

namespace fs = std::filesystem;

// The buffer behind one constant, sequence or file input; the model reads it in place.
struct Runner::External {
  int block = -1;
  int input = -1;
  bool isDouble = false;
  AtEnd atEnd = AtEnd::Hold;
  int width = 1;  // a constant's elements; a sequence or file gives one value a step
  std::vector<float> singles;
  std::vector<double> doubles;
  std::vector<double> storage;  // `width` elements of the input's type, aligned for either
  std::vector<std::byte> frame;  // the values of one frame, where they vary

  std::unique_ptr<FloatFileReader> file;  // a file input's values, read as they are needed

  std::uint64_t count() const { return file ? file->size() : isDouble ? doubles.size() : singles.size(); }
  std::size_t valueBytes() const { return isDouble ? sizeof(double) : sizeof(float); }
  void* buffer() { return storage.data(); }
  const std::byte* values() const {
    return isDouble ? reinterpret_cast<const std::byte*>(doubles.data())
                    : reinterpret_cast<const std::byte*>(singles.data());
  }

  // The value a sequence or file gives at a step; past its end as `atEnd` says (a run that
  // would need values it lacks under AtEnd::Error is refused before it starts).
  std::uint64_t indexAt(std::uint64_t step) const {
    const std::uint64_t n = count();
    return step < n ? step : atEnd == AtEnd::Repeat ? step % n : n - 1;
  }
  // A constant's elements, once.
  void fillConstant() {
    storage.assign(static_cast<std::size_t>(width), 0.0);
    std::memcpy(buffer(), values(), count() * valueBytes());
  }
  // Value number `at` into `to`, in the input's type (a file's float32 widened exactly).
  void value(std::uint64_t at, std::byte* to) {
    if (!file) {
      std::memcpy(to, values() + valueBytes() * static_cast<std::size_t>(at), valueBytes());
    } else if (isDouble) {
      const double d = file->at(at);
      std::memcpy(to, &d, sizeof d);
    } else {
      const float f = file->at(at);
      std::memcpy(to, &f, sizeof f);
    }
  }
  // The values of steps first ... first+n-1 into `to`, one after another.
  void fill(std::uint64_t first, int n, std::byte* to) {
    const std::size_t bytes = valueBytes();
    for (int k = 0; k < n; ++k) value(indexAt(first + static_cast<std::uint64_t>(k)), to + bytes * static_cast<std::size_t>(k));
  }
  // The value of one step into the buffer.
  void set(std::uint64_t step) { value(indexAt(step), static_cast<std::byte*>(buffer())); }
};

namespace {

// A named code of the other signal passes a code generator's size check whenever it is
// long enough; it is almost surely a slip, but a legal model, so it is only pointed out.
void warnForeignCodes(const BlockSpec& spec, const std::string& where) {
  if (spec.builtin) return;
  for (const galcodes::SignalInfo& signal : galcodes::kSignals) {
    if (signal.codePlugin != spec.sfunction) continue;
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
      const auto& code = spec.params[i].code;
      if (!code || galcodes::codeInfo(*code).band == signal.band) continue;
      const galcodes::SignalInfo& other = galcodes::signalInfo(galcodes::codeInfo(*code).band);
      std::fprintf(stderr, "sfsim: warning: %s parameter %zu: %s is a code of %s, but %s replicates %s codes\n",
                   where.c_str(), i + 1, std::string(galcodes::codeInfo(*code).name).c_str(),
                   std::string(other.components).c_str(), spec.sfunction.c_str(),
                   std::string(signal.components).c_str());
    }
  }
}

}  // namespace

std::unique_ptr<simhost::Block> makeBlock(simhost::PluginCache& cache, const BlockSpec& spec, const std::string& where) {
  std::vector<simhost::Array> arrays;
  for (const ParamValue& p : spec.params) {
    try {
      arrays.push_back(p.isText     ? simhost::makeText(p.text)
                       : p.isDouble ? simhost::makeDouble(p.doubles)
                                    : simhost::makeSingle(p.singles));
    } catch (const simhost::Error& e) {
      throw runFailed(where + ": " + e.what());
    }
  }
  warnForeignCodes(spec, where);
  if (spec.builtin) {
    auto type = simhost::findBuiltin(spec.sfunction, static_cast<int>(spec.inputs.size()));
    if (!type) throw badModel(where + ": unknown built-in " + inQuotes(spec.sfunction));
    return std::make_unique<simhost::Block>(std::move(type), spec.name, std::move(arrays));
  }
  if (!simhost::isValidSFunctionName(spec.sfunction)) {
    throw badModel(where + ": " + inQuotes(spec.sfunction) + " is not an S-function name");
  }
  const std::string fileName = spec.sfunction + std::string(simhost::pluginExtension());
  std::error_code ec;
  if (!fs::exists(cache.dir() / fileName, ec)) {
    throw badModel(where + ": unknown S-function " + inQuotes(spec.sfunction) + ": no " + excerpt(fileName) + " in " +
                   toolkit::shownPath(cache.dir()));
  }
  try {
    return std::make_unique<simhost::Block>(cache.get(spec.sfunction), spec.name, std::move(arrays));
  } catch (const simhost::Error& e) {
    throw badModel(where + ": plug-in " + excerpt(fileName) + " fails to load: " + e.what());
  }
}

Runner::Runner(const ModelSpec& spec, const fs::path& pluginDir) : label_(spec.label) {
  simhost::PluginCache cache(pluginDir);
  auto hostError = [&](const simhost::Error& e) { return badModel(label_ + ": " + e.what()); };

  for (const BlockSpec& bs : spec.blocks) {
    auto block = makeBlock(cache, bs, label_ + ": block " + inQuotes(bs.name));
    try {
      model_.add(std::move(block));
    } catch (const simhost::Error& e) {
      throw hostError(e);
    }
  }

  for (int b = 0; b < model_.size(); ++b) {
    const BlockSpec& bs = spec.blocks[static_cast<std::size_t>(b)];
    simhost::Block& blk = model_.block(b);
    const std::string where = label_ + ": " + bs.name + " (" + excerpt(bs.sfunction) + ")";
    if (static_cast<int>(bs.inputs.size()) != blk.numInputs()) {
      throw badModel(where + " has " + std::to_string(blk.numInputs()) + " input" +
                     (blk.numInputs() == 1 ? "" : "s") + ", the model gives " + std::to_string(bs.inputs.size()));
    }
    for (int i = 0; i < blk.numInputs(); ++i) {
      const InputSpec& in = bs.inputs[static_cast<std::size_t>(i)];
      try {
        if (in.kind == InputSpec::Block) {
          model_.connect(b, i, simhost::PortRef{model_.find(in.block), in.port});
          continue;
        }
        auto ext = std::make_unique<External>();
        ext->block = b;
        ext->input = i;
        ext->isDouble = blk.input(i).dataType == SS_DOUBLE;
        ext->atEnd = in.atEnd;
        if (in.kind == InputSpec::File) ext->file = std::make_unique<FloatFileReader>(in.file, in.fileValues);
        for (double v : in.values) {
          if (ext->isDouble) {
            ext->doubles.push_back(v);
          } else {
            if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) {
              throw badModel(where + " input " + std::to_string(i) + ": " + formatNumber(v) +
                             " does not fit in single precision");
            }
            ext->singles.push_back(static_cast<float>(v));
          }
        }
        if (in.kind == InputSpec::Constant) {
          ext->width = static_cast<int>(ext->count());
          ext->fillConstant();
        } else {
          ext->storage.assign(1, 0.0);
          ext->set(0);
          if (ext->count() > 1) varying_.push_back(ext.get());
        }
        model_.connect(b, i, simhost::ExternalSignal{ext->buffer(), ext->width, ext->isDouble ? SS_DOUBLE : SS_SINGLE});
        externals_.push_back(std::move(ext));
      } catch (const simhost::Error& e) {
        throw hostError(e);
      }
    }
  }

  std::vector<simhost::PortRef> refs;
  if (spec.log) {
    for (const LogSpec& l : *spec.log) {
      const int b = model_.find(l.block);
      const simhost::Block& blk = model_.block(b);
      if (l.port >= blk.numOutputs()) {
        throw badModel(label_ + ": log " + inQuotes(l.text) + ": " + blk.name() + " (" + excerpt(blk.sfunction()) + ") has no output " +
                       std::to_string(l.port) + " (it has " + std::to_string(blk.numOutputs()) + ")");
      }
      refs.push_back({b, l.port});
      signals_.push_back({l.text, 0, 0});
    }
  } else {
    for (int b = 0; b < model_.size(); ++b) {
      for (int p = 0; p < model_.block(b).numOutputs(); ++p) {
        refs.push_back({b, p});
        signals_.push_back({model_.block(b).name() + "." + std::to_string(p), 0, 0});
      }
    }
  }

  try {
    model_.start(spec.period);
  } catch (const simhost::Error& e) {
    throw hostError(e);
  }

  for (std::size_t k = 0; k < refs.size(); ++k) {
    const simhost::PortInfo out = model_.block(refs[k].block).output(refs[k].port);
    signals_[k].dataType = out.dataType;
    signals_[k].width = out.width;
    logged_.push_back({refs[k], model_.signal(refs[k]), signals_[k].bytes()});
  }
}

Runner::~Runner() = default;

LogHeader Runner::header(std::uint64_t steps) const {
  LogHeader h;
  h.period = model_.period();
  h.steps = steps;
  h.signals = signals_;
  return h;
}

void Runner::run(std::uint64_t steps, Sink& sink, bool sampleHits) {
  sink.begin(header(steps));
  if (sampleHits) {
    runSteps(steps, sink);
  } else {
    runFrames(steps, sink);
  }
  end(sink);
}

void Runner::runSteps(std::uint64_t steps, Sink& sink) {
  std::vector<std::byte> row(header(steps).rowBytes());
  for (std::uint64_t k = 0; k < steps; ++k) {
    for (External* e : varying_) e->set(k);
    try {
      model_.step();
    } catch (const simhost::Error& e) {
      throw runFailed(label_ + ": " + e.what());
    }
    std::byte* p = row.data();
    for (const Logged& l : logged_) {
      if (l.bytes == 0) continue;
      std::memcpy(p, l.signal, l.bytes);
      p += l.bytes;
    }
    sink.row(k, row.data());
  }
}

void Runner::runFrames(std::uint64_t steps, Sink& sink) {
  constexpr int kFrame = 4096;
  const int room = static_cast<int>(std::min<std::uint64_t>(steps, kFrame));
  if (room == 0) return;
  model_.reserveFrames(room);
  for (External* e : varying_) {
    e->frame.resize(e->valueBytes() * static_cast<std::size_t>(room));
    model_.feedFrames(e->block, e->input, e->frame.data());
  }
  std::vector<const std::byte*> frames;
  for (const Logged& l : logged_) frames.push_back(static_cast<const std::byte*>(model_.frameSignal(l.ref)));

  std::vector<std::byte> row(header(steps).rowBytes());
  for (std::uint64_t first = 0; first < steps; first += static_cast<std::uint64_t>(room)) {
    const int n = static_cast<int>(std::min<std::uint64_t>(steps - first, static_cast<std::uint64_t>(room)));
    for (External* e : varying_) e->fill(first, n, e->frame.data());
    std::optional<Failure> failed;
    try {
      model_.runFrame(n);
    } catch (const simhost::Error& e) {
      failed = runFailed(label_ + ": " + e.what());
    }
    // After a failure, the steps before it, as a run step by step gives them.
    const int complete = static_cast<int>(model_.stepsDone() - first);
    for (int k = 0; k < complete; ++k) {
      std::byte* p = row.data();
      for (std::size_t s = 0; s < logged_.size(); ++s) {
        const std::size_t bytes = logged_[s].bytes;
        if (bytes == 0) continue;
        std::memcpy(p, frames[s] + bytes * static_cast<std::size_t>(k), bytes);
        p += bytes;
      }
      sink.row(first + static_cast<std::uint64_t>(k), row.data());
    }
    if (failed) throw *failed;
  }
}

void Runner::end(Sink& sink) {
  try {
    model_.terminate();
  } catch (const simhost::Error& e) {
    throw runFailed(label_ + ": " + e.what());
  }
  sink.finish();
}

}  // namespace sfsim
