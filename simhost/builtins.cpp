#include "builtins.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "block_support.hpp"
#include "word_precision.hpp"

namespace simhost {

namespace {

constexpr galileo::WordPrecision kPrecision = galileo::kBuildPrecision;
using Work = galileo::WorkT<kPrecision>;
using galileo::toDouble;
using galileo::toSingle;
using galileo::work;

// ---- descriptions --------------------------------------------------------------------------

constexpr std::string_view kInherited =
    "inherited from the connected signals; a model of built-ins alone gives its \"period\"";
constexpr std::string_view kElementwise =
    "single precision; 64-bit build: every operation rounded to single; 32-bit build: intermediates "
    "kept in double, rounded once to single when stored";
constexpr std::string_view kExact = "single precision; values are copied, not computed";

constexpr blocks::ParamDoc kConstantParams[] = {
    {"value", "the value, a number or a vector; {\"double\": ...} gives a double-precision signal"}};
constexpr blocks::PortDoc kConstantOutputs[] = {
    {"y", "elements of value", "single, or double for a double value", "the value at every step"}};

constexpr blocks::ParamDoc kGainParams[] = {{"k", "the gain, one number"}};
constexpr blocks::PortDoc kGainInputs[] = {{"u", "any (from the connected signal)", "single", "the signal"}};
constexpr blocks::PortDoc kGainOutputs[] = {{"y", "the width of u", "single", "k * u, element by element"}};

constexpr blocks::ParamDoc kSumParams[] = {
    {"signs", "one '+' or '-' per input, e.g. \"+-\"; the number of signs is the number of inputs"}};
constexpr blocks::PortDoc kSumInputs[] = {
    {"u0, u1, ...", "the output's width, or 1 (a scalar is added to every element)", "single",
     "the terms, each added or subtracted by its sign, from input 0 on"}};
constexpr blocks::PortDoc kSumOutputs[] = {{"y", "the widest input", "single", "the signed sum, element by element"}};

constexpr blocks::PortDoc kProductInputs[] = {
    {"u0, u1, ...", "the output's width, or 1 (a scalar multiplies every element)", "single",
     "the factors, two or more: as many as the model gives"}};
constexpr blocks::PortDoc kProductOutputs[] = {
    {"y", "the widest input", "single", "the product, element by element, from input 0 on"}};

constexpr blocks::ParamDoc kDelayParams[] = {
    {"initial", "the output of the first step, a number or a vector; its length is the signal's width"}};
constexpr blocks::PortDoc kDelayInputs[] = {
    {"u", "the length of initial", "single", "the signal; read after the step's outputs (no direct feedthrough)"}};
constexpr blocks::PortDoc kDelayOutputs[] = {{"y", "the length of initial", "single", "u of the step before"}};

constexpr blocks::ParamDoc kSelectorParams[] = {{"indices", "the elements to pick, counted from 0, e.g. [[0, 2]]"}};
constexpr blocks::PortDoc kSelectorInputs[] = {{"u", "any wider than the largest index", "single", "the vector"}};
constexpr blocks::PortDoc kSelectorOutputs[] = {{"y", "the number of indices", "single", "u at each index, in order"}};

constexpr blocks::BlockDoc kDocs[] = {
    {"constant", "a constant signal", kConstantParams, {}, kConstantOutputs, kInherited, kExact, blocks::kBlockOptions},
    {"gain", "multiplies a signal by a constant", kGainParams, kGainInputs, kGainOutputs, kInherited, kElementwise,
     blocks::kBlockOptions},
    {"sum", "adds and subtracts signals", kSumParams, kSumInputs, kSumOutputs, kInherited, kElementwise,
     blocks::kBlockOptions},
    {"product", "multiplies signals", {}, kProductInputs, kProductOutputs, kInherited, kElementwise,
     blocks::kBlockOptions},
    {"delay", "unit delay: the input of the step before; closes a loop", kDelayParams, kDelayInputs, kDelayOutputs,
     kInherited, kExact, blocks::kBlockOptions},
    {"selector", "picks elements of a vector", kSelectorParams, kSelectorInputs, kSelectorOutputs, kInherited, kExact,
     blocks::kBlockOptions},
};

// ---- what every built-in shares -------------------------------------------------------------------

class Builtin final : public BlockType {
 public:
  Builtin(std::string_view name, int inputs, const SsMethods& methods)
      : name_(name), inputs_(inputs), methods_(methods) {}
  const std::string& name() const override { return name_; }
  void registerInstance(SimStruct* S) const override { S->methods = methods_; }
  int inputs() const { return inputs_; }

 private:
  std::string name_;
  int inputs_;
  SsMethods methods_;
};

const char* nameOf(const SimStruct* S) { return S->sfunctionName; }

// The number of sources the model gives the instance.
int inputsGiven(const SimStruct* S) {
  return static_cast<const Builtin&>(static_cast<const Block*>(S->hostData)->type()).inputs();
}

const char* paramName(const SimStruct* S, int_T i) {
  const blocks::BlockDoc* d = findBuiltinDoc(nameOf(S));
  return d && i < static_cast<int_T>(d->params.size()) ? d->params[i].name.data() : "?";
}

bool checkParam(SimStruct* S, int_T i, size_t minCount) {
  return blocks::checkSingle(S, nameOf(S), i, paramName(S, i), minCount);
}

// One sample time, inherited; the declarations closing every built-in's sizes.
void inheritSampleTime(SimStruct* S) {
  ssSetSampleTime(S, 0, INHERITED_SAMPLE_TIME);
  ssSetOffsetTime(S, 0, 0.0);
}

void finishSizes(SimStruct* S, int_T numRWork, int_T numIWork) {
  blocks::declareWork(S, numRWork);
  ssSetNumIWork(S, numIWork);
}

bool declarePorts(SimStruct* S, int_T inputs, int_T inputWidth, int_T outputWidth) {
  if (!ssSetNumInputPorts(S, inputs)) return false;
  for (int_T i = 0; i < inputs; ++i) blocks::declareInput(S, i, inputWidth);
  if (!ssSetNumOutputPorts(S, 1)) return false;
  blocks::declareOutput(S, 0, outputWidth);
  return true;
}

void terminateNothing(SimStruct*) {}

// ---- elementwise widths: every input is as wide as the output, or a scalar ----------------------

bool inputFits(SimStruct* S, int_T port, int_T width) {
  const int_T w = ssGetInputPortWidth(S, port);
  if (w < 0 || w == 1 || w == width) return true;
  blocks::refuse(S, "%s: input %d has width %d where the output has %d (each input is as wide as the output, or 1)", nameOf(S),
                 port, w, width);
  return false;
}

void setElementwiseInputWidth(SimStruct* S, int_T port, int_T width) {
  if (width < 1) {
    blocks::refuse(S, "%s: input %d offered width %d: there is nothing to compute on", nameOf(S), port, width);
    return;
  }
  ssSetInputPortWidth(S, port, width);
  const int_T out = ssGetOutputPortWidth(S, 0);
  if (out >= 0) {
    inputFits(S, port, out);
    return;
  }
  // The output follows once every input is known, so that a scalar met first cannot fix it.
  int_T widest = 0;
  for (int_T i = 0; i < ssGetNumInputPorts(S); ++i) {
    const int_T w = ssGetInputPortWidth(S, i);
    if (w < 0) return;
    widest = std::max(widest, w);
  }
  for (int_T i = 0; i < ssGetNumInputPorts(S); ++i)
    if (!inputFits(S, i, widest)) return;
  ssSetOutputPortWidth(S, 0, widest);
}

void setElementwiseOutputWidth(SimStruct* S, int_T port, int_T width) {
  ssSetOutputPortWidth(S, port, width);
  for (int_T i = 0; i < ssGetNumInputPorts(S); ++i)
    if (!inputFits(S, i, width)) return;
}

void checkElementwiseWidths(SimStruct* S) {
  const int_T out = ssGetOutputPortWidth(S, 0);
  for (int_T i = 0; i < ssGetNumInputPorts(S); ++i)
    if (!inputFits(S, i, out)) return;
}

// Up to SS_MAX_PORTS operands, each read at element j * stride: a scalar has stride 0.
struct Operands {
  const float* data[SS_MAX_PORTS];
  int_T stride[SS_MAX_PORTS];
  int_T count;
};

Operands operands(const SimStruct* S, const void* const* in) {
  Operands o;
  o.count = ssGetNumInputPorts(S);
  for (int_T i = 0; i < o.count; ++i) {
    o.data[i] = static_cast<const float*>(in[i]);
    o.stride[i] = ssGetInputPortWidth(S, i) == 1 ? 0 : 1;
  }
  return o;
}

// ---- one body for a single hit and for a frame ---------------------------------------------------
// Each built-in computes a sample from buffers it is handed: the ports' own for a single
// hit, the frame's for each sample of a frame, so both run the same arithmetic.
using Body = void (*)(SimStruct* S, const void* const* in, void* const* out);

void noUpdate(SimStruct*, const void* const*, void* const*) {}

template <Body B>
void hitOf(SimStruct* S, int_T) {
  const void* in[SS_MAX_PORTS];
  void* out[SS_MAX_PORTS];
  for (int_T i = 0; i < ssGetNumInputPorts(S); ++i) in[i] = ssGetInputPortSignal(S, i);
  for (int_T i = 0; i < ssGetNumOutputPorts(S); ++i) out[i] = ssGetOutputPortSignal(S, i);
  B(S, in, out);
}

std::size_t sampleBytes(int_T width, DTypeId type) {
  return static_cast<std::size_t>(width) * (type == SS_DOUBLE ? sizeof(double) : sizeof(float));
}

template <Body Outputs, Body Update>
void frameOf(SimStruct* S, SsFrame* f) {
  const int_T nIn = ssGetNumInputPorts(S), nOut = ssGetNumOutputPorts(S);
  std::size_t inBytes[SS_MAX_PORTS], outBytes[SS_MAX_PORTS];
  for (int_T i = 0; i < nIn; ++i) inBytes[i] = sampleBytes(ssGetInputPortWidth(S, i), ssGetInputPortDataType(S, i));
  for (int_T i = 0; i < nOut; ++i) outBytes[i] = sampleBytes(ssGetOutputPortWidth(S, i), ssGetOutputPortDataType(S, i));
  const void* in[SS_MAX_PORTS];
  void* out[SS_MAX_PORTS];
  for (int_T k = 0; k < f->length; ++k) {
    const std::size_t at = static_cast<std::size_t>(k);
    for (int_T i = 0; i < nIn; ++i) in[i] = static_cast<const std::byte*>(f->inputs[i]) + at * inBytes[i];
    for (int_T i = 0; i < nOut; ++i) out[i] = static_cast<std::byte*>(f->outputs[i]) + at * outBytes[i];
    Outputs(S, in, out);
    Update(S, in, out);
  }
  f->done = f->length;
}

// The callbacks of a sample body (and an update body, for a block with state), as one hit
// and as a frame.
template <Body Outputs, Body Update = noUpdate>
void setSampleMethods(SsMethods& m) {
  m.mdlOutputs = hitOf<Outputs>;
  if (Update != noUpdate) {
    m.mdlUpdate = hitOf<Update>;
    m.provided |= SS_HAS_UPDATE;
  }
  m.mdlFrame = frameOf<Outputs, Update>;
  m.frameVersion = SS_FRAME_VERSION;
  m.provided |= SS_HAS_FRAME;
}

SsMethods elementwiseMethods() {
  SsMethods m{};
  m.mdlInitializeSampleTimes = inheritSampleTime;
  m.mdlSetInputPortWidth = setElementwiseInputWidth;
  m.mdlSetOutputPortWidth = setElementwiseOutputWidth;
  m.mdlSetWorkWidths = checkElementwiseWidths;
  m.mdlTerminate = terminateNothing;
  m.provided = SS_HAS_SET_INPUT_PORT_WIDTH | SS_HAS_SET_OUTPUT_PORT_WIDTH | SS_HAS_SET_WORK_WIDTHS;
  return m;
}

// ---- constant: [value] ---------------------------------------------------------------------------

void constantSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  const mxArray* v = ssGetSFcnParam(S, 0);
  if (!(mxIsSingle(v) || mxIsDouble(v)) || mxIsComplex(v) || mxGetNumberOfElements(v) < 1) {
    blocks::refuse(S, "constant: parameter 1 (value) must be one or more real numbers, got %zu %s%s",
                   mxGetNumberOfElements(v), mxIsComplex(v) ? "complex " : "", mxGetClassName(v));
    return;
  }
  if (!ssSetNumInputPorts(S, 0) || !ssSetNumOutputPorts(S, 1)) return;
  blocks::declareOutput(S, 0, static_cast<int_T>(mxGetNumberOfElements(v)), mxIsDouble(v) ? SS_DOUBLE : SS_SINGLE);
  finishSizes(S, 0, 0);
}

void constantOutputs(SimStruct* S, const void* const*, void* const* out) {
  const mxArray* v = ssGetSFcnParam(S, 0);
  std::memcpy(out[0], mxGetData(v), mxGetNumberOfElements(v) * mxGetElementSize(v));
}

// ---- gain: [k] -------------------------------------------------------------------------------------

void gainSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (!checkParam(S, 0, 1)) return;
  if (!declarePorts(S, 1, DYNAMICALLY_SIZED, DYNAMICALLY_SIZED)) return;
  finishSizes(S, 1, 0);
}

// k is kept in the RWork, widened exactly, so that no sample reads the parameter array.
void gainConditions(SimStruct* S) { ssGetRWork(S)[0] = toDouble(blocks::paramScalar(S, 0)); }

void gainOutputs(SimStruct* S, const void* const* in, void* const* out) {
  const Work k = work<kPrecision>(toSingle(ssGetRWork(S)[0]));
  const float* u = static_cast<const float*>(in[0]);
  const int_T stride = ssGetInputPortWidth(S, 0) == 1 ? 0 : 1;
  float* y = static_cast<float*>(out[0]);
  const int_T n = ssGetOutputPortWidth(S, 0);
  for (int_T j = 0; j < n; ++j) y[j] = toSingle(k * work<kPrecision>(u[j * stride]));
}

// ---- sum: [signs] ------------------------------------------------------------------------------------

void sumSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  const mxArray* p = ssGetSFcnParam(S, 0);
  char signs[SS_MAX_PORTS + 2] = {};
  const bool text = mxIsChar(p) && mxGetString(p, signs, sizeof signs) == 0;
  const size_t n = std::strlen(signs);
  if (!text || n < 1 || n > SS_MAX_PORTS || std::strspn(signs, "+-") != n) {
    blocks::refuse(S, "sum: parameter 1 (signs) must be text of 1 to %d signs '+' or '-', one per input, e.g. \"+-\"",
                   SS_MAX_PORTS);
    return;
  }
  if (!declarePorts(S, static_cast<int_T>(n), DYNAMICALLY_SIZED, DYNAMICALLY_SIZED)) return;
  finishSizes(S, 0, static_cast<int_T>(n));
}

// IWork[i] is 1 where input i is subtracted.
void sumConditions(SimStruct* S) {
  char signs[SS_MAX_PORTS + 2] = {};
  mxGetString(ssGetSFcnParam(S, 0), signs, sizeof signs);
  for (int_T i = 0; i < ssGetNumInputPorts(S); ++i) ssGetIWork(S)[i] = signs[i] == '-';
}

void sumOutputs(SimStruct* S, const void* const* in, void* const* out) {
  const Operands u = operands(S, in);
  const int_T* minus = ssGetIWork(S);
  float* y = static_cast<float*>(out[0]);
  const int_T n = ssGetOutputPortWidth(S, 0);
  for (int_T j = 0; j < n; ++j) {
    const Work first = work<kPrecision>(u.data[0][j * u.stride[0]]);
    Work acc = minus[0] ? -first : first;
    for (int_T i = 1; i < u.count; ++i) {
      const Work term = work<kPrecision>(u.data[i][j * u.stride[i]]);
      acc = minus[i] ? acc - term : acc + term;
    }
    y[j] = toSingle(acc);
  }
}

// ---- product: no parameters, two or more inputs ----------------------------------------------------

void productSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 0);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  const int inputs = inputsGiven(S);
  if (inputs < 2 || inputs > SS_MAX_PORTS) {
    blocks::refuse(S, "product: takes 2 to %d inputs, the model gives %d", SS_MAX_PORTS, inputs);
    return;
  }
  if (!declarePorts(S, inputs, DYNAMICALLY_SIZED, DYNAMICALLY_SIZED)) return;
  finishSizes(S, 0, 0);
}

void productOutputs(SimStruct* S, const void* const* in, void* const* out) {
  const Operands u = operands(S, in);
  float* y = static_cast<float*>(out[0]);
  const int_T n = ssGetOutputPortWidth(S, 0);
  for (int_T j = 0; j < n; ++j) {
    Work acc = work<kPrecision>(u.data[0][j * u.stride[0]]);
    for (int_T i = 1; i < u.count; ++i) acc = acc * work<kPrecision>(u.data[i][j * u.stride[i]]);
    y[j] = toSingle(acc);
  }
}

// ---- delay: [initial] ------------------------------------------------------------------------------------

// The state is the RWork, one widened single value per element: the output reads it
// before the step's update overwrites it with the input.
void delaySizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (!checkParam(S, 0, 1)) return;
  const int_T width = static_cast<int_T>(blocks::paramCount(S, 0));
  if (!declarePorts(S, 1, width, width)) return;
  ssSetInputPortDirectFeedThrough(S, 0, 0);
  finishSizes(S, width, 0);
}

void delayConditions(SimStruct* S) {
  const float* initial = blocks::paramData(S, 0);
  for (int_T j = 0; j < ssGetNumRWork(S); ++j) ssGetRWork(S)[j] = toDouble(initial[j]);
}

void delayOutputs(SimStruct* S, const void* const*, void* const* out) {
  float* y = static_cast<float*>(out[0]);
  for (int_T j = 0; j < ssGetNumRWork(S); ++j) y[j] = toSingle(ssGetRWork(S)[j]);
}

void delayUpdate(SimStruct* S, const void* const* in, void* const*) {
  const float* u = static_cast<const float*>(in[0]);
  for (int_T j = 0; j < ssGetNumRWork(S); ++j) ssGetRWork(S)[j] = toDouble(u[j]);
}

// ---- selector: [[indices]] ---------------------------------------------------------------------------

void selectorSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (!checkParam(S, 0, 1)) return;
  const float* idx = blocks::paramData(S, 0);
  const size_t n = blocks::paramCount(S, 0);
  for (size_t k = 0; k < n; ++k) {
    if (!blocks::isWhole(idx[k]) || idx[k] < 0.0f || idx[k] >= 16777216.0f) {
      blocks::refuse(S, "selector: parameter 1 (indices): element %zu is %.9g, not an index from 0", k,
                     toDouble(idx[k]));
      return;
    }
  }
  if (!declarePorts(S, 1, DYNAMICALLY_SIZED, static_cast<int_T>(n))) return;
  finishSizes(S, 0, static_cast<int_T>(n));
}

void selectorInputWidth(SimStruct* S, int_T port, int_T width) {
  const float* idx = blocks::paramData(S, 0);
  const size_t n = blocks::paramCount(S, 0);
  for (size_t k = 0; k < n; ++k) {
    if (idx[k] >= static_cast<float>(width)) {
      blocks::refuse(S, "selector: index %.9g is beyond the input's %d elements", toDouble(idx[k]), width);
      return;
    }
  }
  ssSetInputPortWidth(S, port, width);
}

void selectorConditions(SimStruct* S) {
  const float* idx = blocks::paramData(S, 0);
  for (int_T k = 0; k < ssGetOutputPortWidth(S, 0); ++k) ssGetIWork(S)[k] = static_cast<int_T>(idx[k]);
}

void selectorOutputs(SimStruct* S, const void* const* in, void* const* out) {
  const float* u = static_cast<const float*>(in[0]);
  const int_T* idx = ssGetIWork(S);
  float* y = static_cast<float*>(out[0]);
  for (int_T k = 0; k < ssGetOutputPortWidth(S, 0); ++k) y[k] = u[idx[k]];
}

// ---- the table -------------------------------------------------------------------------------------------

SsMethods methodsOf(std::string_view name) {
  SsMethods m{};
  m.mdlInitializeSampleTimes = inheritSampleTime;
  m.mdlTerminate = terminateNothing;
  if (name == "constant") {
    m.mdlInitializeSizes = constantSizes;
    setSampleMethods<constantOutputs>(m);
  } else if (name == "gain") {
    m = elementwiseMethods();
    m.mdlInitializeSizes = gainSizes;
    m.mdlInitializeConditions = gainConditions;
    m.provided |= SS_HAS_INITIALIZE_CONDITIONS;
    setSampleMethods<gainOutputs>(m);
  } else if (name == "sum") {
    m = elementwiseMethods();
    m.mdlInitializeSizes = sumSizes;
    m.mdlInitializeConditions = sumConditions;
    m.provided |= SS_HAS_INITIALIZE_CONDITIONS;
    setSampleMethods<sumOutputs>(m);
  } else if (name == "product") {
    m = elementwiseMethods();
    m.mdlInitializeSizes = productSizes;
    setSampleMethods<productOutputs>(m);
  } else if (name == "delay") {
    m.mdlInitializeSizes = delaySizes;
    m.mdlInitializeConditions = delayConditions;
    m.provided = SS_HAS_INITIALIZE_CONDITIONS;
    setSampleMethods<delayOutputs, delayUpdate>(m);
  } else if (name == "selector") {
    m.mdlInitializeSizes = selectorSizes;
    m.mdlSetInputPortWidth = selectorInputWidth;
    m.mdlInitializeConditions = selectorConditions;
    m.provided = SS_HAS_SET_INPUT_PORT_WIDTH | SS_HAS_INITIALIZE_CONDITIONS;
    setSampleMethods<selectorOutputs>(m);
  }
  return m;
}

}  // namespace

std::span<const blocks::BlockDoc> builtinDocs() { return kDocs; }

const blocks::BlockDoc* findBuiltinDoc(std::string_view name) {
  for (const blocks::BlockDoc& d : kDocs)
    if (d.name == name) return &d;
  return nullptr;
}

std::shared_ptr<const BlockType> findBuiltin(std::string_view name, int inputs) {
  if (!findBuiltinDoc(name)) return nullptr;
  return std::make_shared<Builtin>(name, inputs, methodsOf(name));
}

}  // namespace simhost
