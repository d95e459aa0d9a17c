#include "simhost.hpp"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <system_error>

#include "elf_file.hpp"
#include "mex_host.h"

namespace simhost {

namespace {

std::string describePort(const Block& b, const char* dir, int port) {
  return b.name() + " (" + b.sfunction() + "): " + dir + " " + std::to_string(port);
}

}  // namespace

std::string_view pluginExtension(int bits) { return bits == 32 ? ".mexw32" : ".mexw64"; }

bool isValidSFunctionName(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(name.front())) return false;
  for (char c : name)
    if (!alpha(c) && !digit(c)) return false;
  return true;
}

// ---- arrays ---------------------------------------------------------------------------

namespace {
template <class T>
Array makeArray(std::span<const T> values, mxClassID cls) {
  Array a(mxCreateNumericMatrix(1, values.size(), cls, mxREAL));
  if (!a) throw Error("cannot allocate a parameter array of " + std::to_string(values.size()) + " elements");
  if (!values.empty()) std::memcpy(mxGetData(a.get()), values.data(), values.size_bytes());
  return a;
}
}  // namespace

Array makeSingle(std::span<const float> values) { return makeArray(values, mxSINGLE_CLASS); }
Array makeSingle(float value) { return makeSingle(std::span<const float>(&value, 1)); }
Array makeDouble(std::span<const double> values) { return makeArray(values, mxDOUBLE_CLASS); }
Array makeDouble(double value) { return makeDouble(std::span<const double>(&value, 1)); }

Array makeText(std::string_view text) {
  const std::string copy(text);
  Array a(mxCreateString(copy.c_str()));
  if (!a) throw Error("cannot allocate a text parameter of " + std::to_string(text.size()) + " characters");
  return a;
}

// ---- plug-ins -------------------------------------------------------------------------

std::shared_ptr<Plugin> Plugin::load(const std::filesystem::path& dir, std::string_view name) {
  if (!isValidSFunctionName(name)) {
    throw Error("'" + std::string(name) + "' is not an S-function name (a plain identifier)");
  }
  std::filesystem::path file = dir / (std::string(name) + std::string(pluginExtension()));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    throw Error("no plug-in '" + std::string(name) + "' for the " + std::to_string(kBuildBits) +
                "-bit host: " + file.string() + " not found");
  }
  if (const std::string defect = elfDefect(file, kBuildBits); !defect.empty()) {
    throw Error(file.string() + " is not a loadable plug-in: " + defect);
  }
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw Error(file.string() + " is not a loadable plug-in: " + (why ? why : "unknown reason"));
  }
  dlerror();
  void* entry = dlsym(handle, MEX_ENTRY_SYMBOL);
  if (!entry) {
    dlclose(handle);
    throw Error(file.string() + " has no plug-in entry " MEX_ENTRY_SYMBOL);
  }
  std::shared_ptr<Plugin> p(new Plugin());
  p->name_ = std::string(name);
  p->file_ = std::move(file);
  p->handle_ = handle;
  p->entry_ = entry;
  return p;
}

Plugin::~Plugin() {
  if (handle_) dlclose(handle_);
}

void Plugin::registerInstance(SimStruct* S) const {
  Array name(mxCreateString(name_.c_str()));
  Array instance(mxCreateNumericMatrix(1, 1, mxUINT64_CLASS, mxREAL));
  if (!name || !instance) throw Error(name_ + ": cannot allocate the registration request");
  const uint64_t address = reinterpret_cast<uintptr_t>(S);
  std::memcpy(mxGetData(instance.get()), &address, sizeof address);
  const mxArray* prhs[2] = {name.get(), instance.get()};
  char err[1024];
  auto entry = reinterpret_cast<MexFunctionEntry>(entry_);
  if (mexHostCall(entry, 0, nullptr, 2, prhs, err, sizeof err) != 0) {
    throw Error(file_.filename().string() + ": " + err);
  }
  const SsMethods& m = S->methods;
  if (!m.mdlInitializeSizes || !m.mdlInitializeSampleTimes || !m.mdlOutputs || !m.mdlTerminate) {
    throw Error(file_.filename().string() + ": the plug-in registered no callbacks");
  }
}

std::shared_ptr<Plugin> PluginCache::get(std::string_view name) {
  auto it = loaded_.find(name);
  if (it != loaded_.end()) return it->second;
  auto p = Plugin::load(dir_, name);
  loaded_.emplace(std::string(name), p);
  return p;
}

// ---- block instances --------------------------------------------------------------------

std::size_t dataTypeSize(int dataType) {
  switch (dataType) {
    case SS_DOUBLE: return sizeof(double);
    case SS_SINGLE: return sizeof(float);
    default: return 0;
  }
}

Block::Block(std::shared_ptr<const BlockType> type, std::string instanceName, std::vector<Array> params)
    : type_(std::move(type)), name_(std::move(instanceName)), params_(std::move(params)),
      S_(std::make_unique<SimStruct>()) {
  std::memset(S_.get(), 0, sizeof(SimStruct));
  for (const auto& p : params_) paramPtrs_.push_back(p.get());
  S_->abiVersion = SFCN_ABI_VERSION;
  S_->structSize = sizeof(SimStruct);
  S_->sfunctionName = type_->name().c_str();
  S_->path = name_.c_str();
  S_->sfcnParamsCount = static_cast<int_T>(paramPtrs_.size());
  S_->sfcnParams = paramPtrs_.data();
  S_->maxPorts = SS_MAX_PORTS;
  S_->hostData = this;
  type_->registerInstance(S_.get());
  hasUpdate_ = (S_->methods.provided & SS_HAS_UPDATE) != 0;
  const SsMethods& m = S_->methods;
  if ((m.provided & SS_HAS_FRAME) && m.mdlFrame && m.frameVersion == SS_FRAME_VERSION) frameMethod_ = m.mdlFrame;
}

Block::~Block() {
  if (started_ && !terminated_) {
    // A destructor must not throw; an error status set by mdlTerminate is dropped here.
    S_->methods.mdlTerminate(S_.get());
  }
}

void Block::raiseStatus() {
  std::string msg = S_->errorStatus;
  S_->errorSet = 0;
  S_->errorStatus[0] = '\0';
  throw Error(name_ + ": " + msg);
}

void Block::checkStatus() {
  if (S_->errorSet) raiseStatus();
}

template <class F>
void Block::invoke(const char* callback, F&& f) {
  char err[1024];
  using Fn = std::remove_reference_t<F>;
  auto trampoline = [](void* ctx) { (*static_cast<Fn*>(ctx))(); };
  if (mexHostGuard(trampoline, &f, err, sizeof err) != 0) {
    throw Error(name_ + ": " + sfunction() + ": error in " + callback + ": " + err);
  }
  checkStatus();
}

void Block::guardedHit(bool update) {
  SimStruct* S = S_.get();
  if (update) {
    invoke("mdlUpdate", [S] { S->methods.mdlUpdate(S, 0); });
  } else {
    invoke("mdlOutputs", [S] { S->methods.mdlOutputs(S, 0); });
  }
}

void Block::initializeSizes() {
  SimStruct* S = S_.get();
  started_ = true;
  invoke("mdlInitializeSizes", [S] { S->methods.mdlInitializeSizes(S); });
  if (S_->numSFcnParams != S_->sfcnParamsCount) {
    // The block stops after its count; the report of the mismatch is the host's.
    throw Error(name_ + ": " + sfunction() + ": expected " + std::to_string(S_->numSFcnParams) +
                (S_->numSFcnParams == 1 ? " parameter, got " : " parameters, got ") +
                std::to_string(S_->sfcnParamsCount));
  }
  guarded_ = (S_->options & SS_OPTION_EXCEPTION_FREE_CODE) == 0;
}

int Block::expectedParams() const { return S_->numSFcnParams; }
int Block::numInputs() const { return S_->numInputPorts; }
int Block::numOutputs() const { return S_->numOutputPorts; }

namespace {
PortInfo portInfo(const SsPort& p, bool input) {
  PortInfo info;
  info.width = p.width;
  info.dataType = p.dataType;
  info.complex = (p.attributes & SS_PORT_COMPLEX) != 0;
  info.frame = ssPortFrame_(&p);
  if (input) {
    info.directFeedthrough = (p.attributes & SS_PORT_DIRECT_FEEDTHROUGH) != 0;
    info.contiguous = (p.attributes & SS_PORT_REQUIRED_CONTIGUOUS) != 0;
  }
  return info;
}
}  // namespace

PortInfo Block::input(int port) const {
  if (port < 0 || port >= S_->numInputPorts) throw Error(describePort(*this, "no input", port));
  return portInfo(S_->inputPorts[port], true);
}

PortInfo Block::output(int port) const {
  if (port < 0 || port >= S_->numOutputPorts) throw Error(describePort(*this, "no output", port));
  return portInfo(S_->outputPorts[port], false);
}

bool Block::has(uint32_t bit) const { return (S_->methods.provided & bit) != 0; }

Declarations Block::declarations() const {
  return {S_->numContStates, S_->numDiscStates, S_->numRWork,         S_->numIWork,
          S_->numPWork,      S_->numModes,      S_->numNonsampledZCs, S_->options};
}

void Block::offerInputWidth(int port, int width) {
  if (port < 0 || port >= S_->numInputPorts) throw Error(describePort(*this, "no input", port));
  if (has(SS_HAS_SET_INPUT_PORT_WIDTH)) return setInputPortWidth(port, width);
  S_->inputPorts[port].width = width;
}

void Block::offerOutputWidth(int port, int width) {
  if (port < 0 || port >= S_->numOutputPorts) throw Error(describePort(*this, "no output", port));
  if (has(SS_HAS_SET_OUTPUT_PORT_WIDTH)) return setOutputPortWidth(port, width);
  S_->outputPorts[port].width = width;
}

void Block::setInputPortWidth(int port, int width) {
  SimStruct* S = S_.get();
  invoke("mdlSetInputPortWidth", [S, port, width] { S->methods.mdlSetInputPortWidth(S, port, width); });
}

void Block::setOutputPortWidth(int port, int width) {
  SimStruct* S = S_.get();
  invoke("mdlSetOutputPortWidth", [S, port, width] { S->methods.mdlSetOutputPortWidth(S, port, width); });
}

void Block::setInputPortFrameData(int port, int frame) {
  SimStruct* S = S_.get();
  invoke("mdlSetInputPortFrameData", [S, port, frame] { S->methods.mdlSetInputPortFrameData(S, port, frame); });
}

void Block::setWorkWidths() {
  SimStruct* S = S_.get();
  invoke("mdlSetWorkWidths", [S] { S->methods.mdlSetWorkWidths(S); });
}

void Block::initializeSampleTimes() {
  SimStruct* S = S_.get();
  invoke("mdlInitializeSampleTimes", [S] { S->methods.mdlInitializeSampleTimes(S); });
  if (S_->numSampleTimes < 0 || S_->numSampleTimes > SS_MAX_SAMPLE_TIMES) {
    throw Error(name_ + ": " + sfunction() + " declared " + std::to_string(S_->numSampleTimes) +
                " sample times; this host supports up to " + std::to_string(SS_MAX_SAMPLE_TIMES));
  }
}

int Block::numSampleTimes() const { return S_->numSampleTimes; }
double Block::samplePeriod(int i) const { return S_->sampleTimes[i]; }
double Block::sampleOffset(int i) const { return S_->offsetTimes[i]; }

void Block::allocate() {
  auto count = [&](int n, const char* what) {
    if (n < 0) {
      throw Error(name_ + ": " + sfunction() + ": " + what + " is still dynamically sized (" +
                  std::to_string(n) + ") when the run starts");
    }
    return static_cast<std::size_t>(n);
  };
  rwork_.assign(count(S_->numRWork, "RWork"), 0.0);
  iwork_.assign(count(S_->numIWork, "IWork"), 0);
  pwork_.assign(count(S_->numPWork, "PWork"), nullptr);
  modes_.assign(count(S_->numModes, "the mode vector"), 0);
  S_->rwork = rwork_.empty() ? nullptr : rwork_.data();
  S_->iwork = iwork_.empty() ? nullptr : iwork_.data();
  S_->pwork = pwork_.empty() ? nullptr : pwork_.data();
  S_->modes = modes_.empty() ? nullptr : modes_.data();

  outputs_.clear();
  outputBytes_.clear();
  inputBytes_.clear();
  for (int i = 0; i < S_->numOutputPorts; ++i) {
    SsPort& p = S_->outputPorts[i];
    if (p.width < 0) {
      throw Error(describePort(*this, "output", i) + " has no settled width (still " +
                  std::to_string(p.width) + ") when the run starts");
    }
    const std::size_t size = dataTypeSize(p.dataType);
    if (size == 0) {
      throw Error(describePort(*this, "output", i) + " has data type " + std::to_string(p.dataType) +
                  ", which this host does not support");
    }
    // Plain zeroed storage from new[], aligned for either data type, in which the block's
    // writes create its values; a complex port holds its real and imaginary parts.
    const std::size_t bytes = size * static_cast<std::size_t>(p.width) *
                              ((p.attributes & SS_PORT_COMPLEX) ? 2 : 1);
    outputs_.push_back(std::make_unique<std::byte[]>(bytes > 0 ? bytes : 1));
    p.signal = outputs_.back().get();
    outputBytes_.push_back(bytes);
  }
  for (int i = 0; i < S_->numInputPorts; ++i) {
    const SsPort& p = S_->inputPorts[i];
    if (p.width < 0) {
      throw Error(describePort(*this, "input", i) + " has no settled width (still " +
                  std::to_string(p.width) + ") when the run starts");
    }
    if (dataTypeSize(p.dataType) == 0) {
      throw Error(describePort(*this, "input", i) + " has data type " + std::to_string(p.dataType) +
                  ", which this host does not support");
    }
    inputBytes_.push_back(dataTypeSize(p.dataType) * static_cast<std::size_t>(p.width) *
                          ((p.attributes & SS_PORT_COMPLEX) ? 2 : 1));
  }
}

void Block::frame(int n, const void* const* inputs, void* const* outputs) {
  framesDone_ = 0;
  if (n <= 0) return;
  if (!frameMethod_) return frameByHits(n, inputs, outputs);
  SsFrame f{n, inputs, outputs, 0};
  SimStruct* S = S_.get();
  if (guarded_) {
    auto call = [S, &f, this] { frameMethod_(S, &f); };
    try {
      invoke("mdlFrame", call);
    } catch (const Error&) {
      framesDone_ = f.done;
      throw;
    }
  } else {
    frameMethod_(S, &f);
    if (S->errorSet) {
      framesDone_ = f.done;
      raiseStatus();
    }
  }
  framesDone_ = n;
  keepLastOutputs(n, outputs);
}

// The port buffers point at each sample of the frame in turn; the outputs of a hit are
// copied out before the next one.
void Block::frameByHits(int n, const void* const* in, void* const* out) {
  const int nIn = S_->numInputPorts, nOut = S_->numOutputPorts;
  std::array<void*, SS_MAX_PORTS> connected{};
  for (int p = 0; p < nIn; ++p) connected[p] = S_->inputPorts[p].signal;
  struct Restore {
    SimStruct* S;
    const std::array<void*, SS_MAX_PORTS>& saved;
    int count;
    ~Restore() {
      for (int p = 0; p < count; ++p) S->inputPorts[p].signal = saved[p];
    }
  } restore{S_.get(), connected, nIn};
  for (int k = 0; k < n; ++k) {
    for (int p = 0; p < nIn; ++p) {
      S_->inputPorts[p].signal =
          const_cast<std::byte*>(static_cast<const std::byte*>(in[p]) + inputBytes_[p] * static_cast<std::size_t>(k));
    }
    outputs();
    for (int p = 0; p < nOut; ++p) {
      std::memcpy(static_cast<std::byte*>(out[p]) + outputBytes_[p] * static_cast<std::size_t>(k),
                  S_->outputPorts[p].signal, outputBytes_[p]);
    }
    update();
    framesDone_ = k + 1;
  }
}

void Block::keepLastOutputs(int n, void* const* outputs) {
  for (int p = 0; p < S_->numOutputPorts; ++p) {
    std::memcpy(S_->outputPorts[p].signal,
                static_cast<const std::byte*>(outputs[p]) + outputBytes_[p] * static_cast<std::size_t>(n - 1),
                outputBytes_[p]);
  }
}

void Block::connectInput(int port, const void* signal) {
  if (port < 0 || port >= S_->numInputPorts) throw Error(describePort(*this, "no input", port));
  S_->inputPorts[port].signal = const_cast<void*>(signal);
}

void Block::checkConnected() const {
  for (int i = 0; i < S_->numInputPorts; ++i) {
    const SsPort& p = S_->inputPorts[i];
    if (p.width > 0 && !p.signal) throw Error(describePort(*this, "input", i) + " is not connected");
  }
}

void Block::initializeConditions() {
  if (!has(SS_HAS_INITIALIZE_CONDITIONS)) return;
  SimStruct* S = S_.get();
  invoke("mdlInitializeConditions", [S] { S->methods.mdlInitializeConditions(S); });
}

void Block::start(std::initializer_list<InputWiring> inputs) {
  if (!started_) initializeSizes();
  if (has(SS_HAS_SET_INPUT_PORT_FRAME_DATA)) {
    for (int port = 0; port < numInputs(); ++port) setInputPortFrameData(port, FRAME_NO);
  }
  for (const InputWiring& w : inputs) {
    const int declared = input(w.port).width;
    if (w.width < 0 || declared == w.width) continue;
    if (declared >= 0) {
      throw Error(describePort(*this, "input", w.port) + " has width " + std::to_string(declared) +
                  ", the signal offered " + std::to_string(w.width));
    }
    if (has(SS_HAS_SET_INPUT_PORT_WIDTH)) {
      setInputPortWidth(w.port, w.width);
    } else {
      S_->inputPorts[w.port].width = w.width;
    }
    if (input(w.port).width != w.width) {
      throw Error(describePort(*this, "input", w.port) + ": offered width " + std::to_string(w.width) +
                  ", the block set " + std::to_string(input(w.port).width));
    }
  }
  if (has(SS_HAS_SET_WORK_WIDTHS)) setWorkWidths();
  initializeSampleTimes();
  allocate();
  for (const InputWiring& w : inputs) connectInput(w.port, w.signal);
  checkConnected();
  initializeConditions();
}

void Block::terminate() {
  if (!started_ || terminated_) return;
  terminated_ = true;
  SimStruct* S = S_.get();
  invoke("mdlTerminate", [S] { S->methods.mdlTerminate(S); });
}

}  // namespace simhost
