// accum_clear: the integrate-and-dump correlator of a tracking channel as a Level-2
// S-function.
//
//   parameters  none
//   input 0     sample s (single, width 1)
//   input 1     replica vector r (single, width N, settled by width propagation)
//   input 2     dump strobe d (single, width 1): greater than zero ends the integration
//   output 0    the running sums y (single, width N, always the width of input 1)
//   RWork       N doubles; the N single-precision accumulators packed in the first 4N
//               bytes, the second half cleared with them and otherwise unused
//
// The sums advance inside mdlOutputs, so the block has no mdlUpdate: every output call is
// one sample. The block offers frames. The rate is inherited from the connected signals.
#define S_FUNCTION_NAME accum_clear
#define S_FUNCTION_LEVEL 2

#include <cstring>

#include "accum_clear.hpp"
#include "block_ports.hpp"
#include "block_support.hpp"
#include "simstruc.h"
#include "word_precision.hpp"

namespace {

constexpr galileo::WordPrecision kPrecision = galileo::kBuildPrecision;

namespace port = galileo::ports::accum_clear;

// The accumulators: n floats over the first 4n bytes of the RWork.
float* packedAccumulators(SimStruct* S, int_T n) {
  if (n <= 0) return nullptr;  // the engine reads nothing then, and RWork may be absent
  return blocks::rworkAs<float>(S, static_cast<size_t>(n));
}

// Whichever side the host settles first, and for whichever port it names, the replica
// input and the sums take the same width; the scalar inputs keep theirs.
void setVectorWidth(SimStruct* S, int_T width) {
  ssSetInputPortWidth(S, port::kReplica, width);
  ssSetOutputPortWidth(S, port::kSums, width);
}

}  // namespace

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 0);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;  // the host reports it

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);

  if (!ssSetNumInputPorts(S, port::kNumInputs)) return;
  const int_T inputWidths[port::kNumInputs] = {1, DYNAMICALLY_SIZED, 1};
  for (int_T port = 0; port < port::kNumInputs; ++port) blocks::declareInput(S, port, inputWidths[port]);

  if (!ssSetNumOutputPorts(S, port::kNumOutputs)) return;
  blocks::declareOutput(S, port::kSums, DYNAMICALLY_SIZED);

  blocks::declareWork(S, DYNAMICALLY_SIZED);
}

#define MDL_SET_INPUT_PORT_WIDTH
static void mdlSetInputPortWidth(SimStruct* S, int_T port, int_T width) {
  (void)port;
  setVectorWidth(S, width);
}

#define MDL_SET_OUTPUT_PORT_WIDTH
static void mdlSetOutputPortWidth(SimStruct* S, int_T port, int_T width) {
  (void)port;
  setVectorWidth(S, width);
}

// The engine works element by element, so frame-based and sample-based signals are alike:
// any proposal is accepted as it comes.
#define MDL_SET_INPUT_PORT_FRAME_DATA
static void mdlSetInputPortFrameData(SimStruct* S, int_T port, Frame_T frame) {
  ssSetInputPortFrameData(S, port, frame);
}

// One double slot per accumulator: twice the room the packed floats need.
#define MDL_SET_WORK_WIDTHS
static void mdlSetWorkWidths(SimStruct* S) { ssSetNumRWork(S, ssGetOutputPortWidth(S, port::kSums)); }

static void mdlInitializeSampleTimes(SimStruct* S) {
  ssSetSampleTime(S, 0, INHERITED_SAMPLE_TIME);
  ssSetOffsetTime(S, 0, 0.0);
}

// All 8N bytes to zero: every slot +0.0 as a double, and so every packed accumulator +0.0
// as a float, the engine's cleared state. Byte writes are valid whichever objects the
// storage holds at the time.
#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) {
  const int_T n = ssGetOutputPortWidth(S, port::kSums);
  if (n <= 0) return;
  std::memset(ssGetRWork(S), 0, sizeof(real_T) * static_cast<size_t>(n));
}

// The elements of the sums never meet, so a frame is taken element by element across all
// its samples (see AccumClear::run). One hit is one step: the frame's loops would only cost
// it their set-up.
#define MDL_FRAME
#define MDL_FRAME_IN_ONE_CALL
class SampleHits {
 public:
  SampleHits(SimStruct* S, unsigned)
      : n_(ssGetOutputPortWidth(S, port::kSums)), acc_(packedAccumulators(S, n_)) {}

  void outputs(const SfcnHit& h) {
    galileo::AccumClear::step<kPrecision>(acc_, n_, h.input<float>(port::kSample)[0], h.input<float>(port::kReplica),
                                          h.input<float>(port::kStrobe)[0], h.output<float>(port::kSums));
  }

  void frame(const SfcnHit& first, int_T n) {
    galileo::AccumClear::run<kPrecision>(acc_, n_, first.input<float>(port::kSample),
                                         first.input<float>(port::kReplica), first.input<float>(port::kStrobe),
                                         first.output<float>(port::kSums), n);
  }

 private:
  const int_T n_;
  float* const acc_;
};

static void mdlTerminate(SimStruct* S) { (void)S; }

#include "simulink.c"
