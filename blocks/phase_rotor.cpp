// phase_rotor: the carrier-phase NCO of a tracking channel as a Level-2 S-function.
//
//   parameters  1 accBits (NCO word length N), 2 sampleRate (Hz); single-precision arrays,
//               the first element of each is used, both read afresh at every call (a frame
//               reads them once)
//   input 0     carrier frequency in Hz (single, width 1)
//   outputs     0 cosine, 1 negSine of the phase before this sample's advance (single)
//   RWork[0]    the phase in counts, 2^N per carrier cycle
//
// The phase advances inside mdlOutputs, so the block has no mdlUpdate: every output call
// is one sample. The block offers frames.
#define S_FUNCTION_NAME phase_rotor
#define S_FUNCTION_LEVEL 2

#include <cmath>

#include "block_ports.hpp"
#include "block_support.hpp"
#include "phase_rotor.hpp"
#include "simstruc.h"
#include "word_precision.hpp"

namespace {

constexpr galileo::WordPrecision kPrecision = galileo::kBuildPrecision;
constexpr const char* kBlockName = "phase_rotor";

namespace port = galileo::ports::phase_rotor;

// The largest word length at which the double-precision phase still counts exactly.
constexpr float kMaxAccBits = 52.0f;

// Parameter i, named as the catalog names it, must hold at least minCount single values.
bool checkParam(SimStruct* S, int_T i, size_t minCount) {
  return blocks::checkSingle(S, kBlockName, i, blocks::paramName(blocks::doc::kPhaseRotorParams, i), minCount);
}

bool checkParameters(SimStruct* S) {
  if (!checkParam(S, port::kAccBits, 1) ||
      !checkParam(S, port::kSampleRate, 1)) {
    return false;
  }
  const float accBits = blocks::paramScalar(S, port::kAccBits);
  if (!(blocks::isWhole(accBits) && accBits >= 0.0f && accBits <= kMaxAccBits)) {
    blocks::refuse(S, "%s: parameter 1 (accBits) must be a whole number from 0 to 52, got %.9g", kBlockName,
                   galileo::toDouble(accBits));
    return false;
  }
  const float sampleRate = blocks::paramScalar(S, port::kSampleRate);
  if (!(sampleRate > 0.0f && std::isfinite(sampleRate))) {
    blocks::refuse(S, "%s: parameter 2 (sampleRate) must be a positive finite number, got %.9g", kBlockName,
                   galileo::toDouble(sampleRate));
    return false;
  }
  return true;
}

}  // namespace

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, port::kNumParams);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;  // the host reports it
  if (!checkParameters(S)) return;

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);

  if (!ssSetNumInputPorts(S, port::kNumInputs)) return;
  blocks::declareInput(S, port::kFrequency, 1);

  if (!ssSetNumOutputPorts(S, port::kNumOutputs)) return;
  blocks::declareOutput(S, port::kCosine, 1);
  blocks::declareOutput(S, port::kNegSine, 1);

  blocks::declareWork(S, 1);
}

static void mdlInitializeSampleTimes(SimStruct* S) {
  ssSetSampleTime(S, 0, galileo::samplePeriod<kPrecision>(blocks::paramScalar(S, port::kSampleRate)));
  ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) {
  galileo::PhaseRotor<kPrecision>(ssGetRWork(S)[0]).reset();
}

// A frame is taken as a whole (see PhaseRotor::run): its phases in lanes where the
// frequency holds, then their pairs.
#define MDL_FRAME
#define MDL_FRAME_IN_ONE_CALL
class SampleHits {
 public:
  SampleHits(SimStruct* S, unsigned)
      : plan_(Rotor::plan(blocks::paramScalar(S, port::kAccBits))),
        sampleRate_(blocks::paramScalar(S, port::kSampleRate)), phase_(ssGetRWork(S)[0]) {}

  // One hit is one step: the frame's passes would only cost it their set-up.
  void outputs(const SfcnHit& h) {
    const galileo::PhaseAmplitude out = Rotor(phase_).step(h.input<float>(port::kFrequency)[0], plan_, sampleRate_);
    h.output<float>(port::kCosine)[0] = out.cosine;
    h.output<float>(port::kNegSine)[0] = out.negSine;
  }

  void frame(const SfcnHit& first, int_T n) {
    Rotor(phase_).run(first.input<float>(port::kFrequency), plan_, sampleRate_, first.output<float>(port::kCosine),
                     first.output<float>(port::kNegSine), n);
  }

 private:
  using Rotor = galileo::PhaseRotor<kPrecision>;
  const Rotor::Plan plan_;
  const float sampleRate_;
  double& phase_;
};

static void mdlTerminate(SimStruct* S) { (void)S; }

#include "simulink.c"
