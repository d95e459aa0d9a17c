// The plug-ins' parameter path: one block of a shipped plug-in is built through the host
// from fuzzed parameter arrays (any count, class, length and values, with the lengths
// and values the blocks care about within easy reach), its inputs fed fuzzed values for
// a few steps. A block must refuse what it cannot run with one short line, and run what
// it accepts without a fault; the same case run twice must give the same bits.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "model.hpp"
#include "simhost.hpp"

namespace {

constexpr const char* kSFunctions[] = {"chipgen_boc", "chipgen_bpsk", "phase_rotor", "accum_clear"};
constexpr std::size_t kMaxMessage = 400;
constexpr int kMaxSteps = 8;

// Values where the blocks' checks and arithmetic change behaviour; a case picks one of
// these or takes raw bits.
constexpr double kTelling[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.25, 2.0, 3.0, 10.0, 16.0, 24.0, 31.0, 32.0, 33.0,
                               1023.0, 4092.0, 10230.0, 1.023e6, 1.023e7, 4.092e6, 1.6368e7, 4.092e7, 1e9,
                               2147483648.0, 4294967296.0, 1e-45, 1.17549435e-38, 3.4028234663852886e38,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 1e300};
constexpr unsigned kTellingCount = sizeof kTelling / sizeof kTelling[0];
// Lengths where the parameter checks draw their lines: the two code lengths and beside them.
constexpr std::size_t kLengths[] = {0, 1, 2, 3, 4091, 4092, 10229, 10230};

template <class T>
T pickValue(fuzzing::FuzzInput& in) {
  const std::uint8_t k = in.byte();
  if (k < 2 * kTellingCount) return static_cast<T>(kTelling[k % kTellingCount]);
  return in.value<T>();
}

template <class T>
void fill(fuzzing::FuzzInput& in, std::vector<T>& v) {
  // Long arrays repeat a short fuzzed pattern, or are a chip sequence of +1 and -1.
  const bool chips = in.below(2) == 1;
  const std::size_t pattern = std::min<std::size_t>(v.size(), 1 + in.below(16));
  const std::uint64_t bits = in.value<std::uint64_t>();
  for (std::size_t i = 0; i < pattern; ++i) v[i] = chips ? T(1) : pickValue<T>(in);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (chips) v[i] = (bits >> (i % 64)) & 1 ? T(1) : T(-1);
    else if (i >= pattern) v[i] = v[i % pattern];
  }
}

simhost::Array makeParam(fuzzing::FuzzInput& in) {
  const std::uint8_t k = in.byte();
  const std::size_t n = (k >> 1) % 9 == 8 ? 4 + in.below(60) : kLengths[(k >> 1) % 9];
  if (k & 1) {
    std::vector<double> v(n);
    fill(in, v);
    return simhost::makeDouble(v);
  }
  std::vector<float> v(n);
  fill(in, v);
  return simhost::makeSingle(v);
}

// Everything a run leaves to compare: each step's output bytes, or the error's message.
struct Outcome {
  std::vector<unsigned char> outputs;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

void checkMessage(const std::string& m) {
  if (m.empty() || m.size() > kMaxMessage || m.find('\n') != std::string::npos) {
    std::fprintf(stderr, "fault: a failure message of %zu characters: %.2000s\n", m.size(), m.c_str());
    std::abort();
  }
}

Outcome runCase(const std::uint8_t* data, std::size_t size) {
  static simhost::PluginCache cache(fuzzing::pluginDir());
  fuzzing::FuzzInput in(data, size);
  Outcome out;
  try {
    const unsigned which = in.below(4);
    const char* sfunction = kSFunctions[which];
    std::vector<simhost::Array> params;
    for (unsigned i = in.below(8); i > 0; --i) params.push_back(makeParam(in));
    simhost::Model model;
    const int b = model.add(std::make_unique<simhost::Block>(cache.get(sfunction), "blk", std::move(params)));
    simhost::Block& blk = model.block(b);

    // One buffer per input, of the declared width or, where the block takes any, a
    // fuzzed one; doubles are kept as doubles, singles as singles.
    std::vector<std::vector<double>> doubles(blk.numInputs());
    std::vector<std::vector<float>> singles(blk.numInputs());
    for (int i = 0; i < blk.numInputs(); ++i) {
      const simhost::PortInfo p = blk.input(i);
      const int width = p.width > 0 ? p.width : 1 + static_cast<int>(in.below(8));
      const bool isDouble = p.dataType == SS_DOUBLE;
      if (isDouble) doubles[i].resize(width);
      else singles[i].resize(width);
      model.connect(b, i, simhost::ExternalSignal{isDouble ? static_cast<const void*>(doubles[i].data()) : singles[i].data(),
                                                  width, p.dataType});
    }
    // accum_clear inherits its rate; alone in a model it needs one given.
    model.start(which == 3 ? std::optional<double>(1.0 / 4.092e6) : std::nullopt);
    const int steps = 1 + static_cast<int>(in.below(kMaxSteps));
    for (int s = 0; s < steps; ++s) {
      for (auto& d : doubles)
        for (double& x : d) x = pickValue<double>(in);
      for (auto& f : singles)
        for (float& x : f) x = pickValue<float>(in);
      model.step();
      for (int p = 0; p < blk.numOutputs(); ++p) {
        const simhost::PortInfo o = blk.output(p);
        const auto* bytes = static_cast<const unsigned char*>(model.signal({b, p}));
        out.outputs.insert(out.outputs.end(), bytes, bytes + o.width * simhost::dataTypeSize(o.dataType));
      }
    }
  } catch (const simhost::Error& e) {
    out.error = e.what();
    checkMessage(out.error);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::keepPluginsLoaded(fuzzing::pluginDir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!(runCase(data, size) == runCase(data, size))) {
    std::fprintf(stderr, "fault: the same case gave different results in two runs\n");
    std::abort();
  }
  return 0;
}
