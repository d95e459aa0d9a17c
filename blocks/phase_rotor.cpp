// phase_rotor: the carrier-phase NCO of a tracking channel as a Level-2 S-function.
//
//   parameters  1 accBits (NCO word length N), 2 sampleRate (Hz); single-precision arrays,
//               the first element of each is used, both read afresh at every output call
//   input 0     carrier frequency in Hz (single, width 1)
//   outputs     0 cosine, 1 negSine of the phase before this sample's advance (single)
//   RWork[0]    the phase in counts, 2^N per carrier cycle
//
// The phase advances inside mdlOutputs, so the block has no mdlUpdate: every output call
// is one sample.
#define S_FUNCTION_NAME phase_rotor
#define S_FUNCTION_LEVEL 2

#include <cmath>
#include <cstdio>

#include "phase_rotor.hpp"
#include "simstruc.h"
#include "word_precision.hpp"

namespace {

constexpr galileo::WordPrecision kPrecision = galileo::kBuildPrecision;

constexpr uint32_T kOptions =
    SS_OPTION_EXCEPTION_FREE_CODE | SS_OPTION_WORKS_WITH_CODE_REUSE | SS_OPTION_CALL_TERMINATE_ON_EXIT;
static_assert(kOptions == 0x20080002u, "every block of the system declares the same options word");

enum : int_T { kAccBitsParam = 0, kSampleRateParam = 1, kNumParams = 2 };

// The largest word length at which the double-precision phase still counts exactly.
constexpr float kMaxAccBits = 52.0f;

// Only called on parameters that passed checkParameters.
float paramValue(const SimStruct* S, int_T i) {
  return static_cast<const float*>(mxGetData(ssGetSFcnParam(S, i)))[0];
}

void refuse(SimStruct* S, const char* fmt, int_T param, const char* name, const char* got) {
  char msg[256];  // the longest message is well under this; the host keeps its own copy
  std::snprintf(msg, sizeof msg, fmt, static_cast<int>(param) + 1, name, got);
  ssSetErrorStatus(S, msg);
}

void refuse(SimStruct* S, const char* fmt, int_T param, const char* name, float got) {
  char value[32];
  std::snprintf(value, sizeof value, "%.9g", static_cast<double>(got));
  refuse(S, fmt, param, name, value);
}

// Every later read takes the first element of the raw data as a float, so the array must
// be real single precision and hold at least one element.
bool isReadableSingle(SimStruct* S, int_T i, const char* name) {
  const mxArray* a = ssGetSFcnParam(S, i);
  if (a && mxIsSingle(a) && !mxIsComplex(a) && mxGetNumberOfElements(a) >= 1) return true;
  char got[64];
  if (!a) {
    std::snprintf(got, sizeof got, "no array");
  } else {
    std::snprintf(got, sizeof got, "%s%s%s", mxGetNumberOfElements(a) == 0 ? "empty " : "",
                  mxIsComplex(a) ? "complex " : "", mxGetClassName(a));
  }
  refuse(S,
         "phase_rotor: parameter %d (%s) must be a real single-precision array with at least "
         "one element, got %s",
         i, name, got);
  return false;
}

bool checkParameters(SimStruct* S) {
  if (!isReadableSingle(S, kAccBitsParam, "accBits")) return false;
  if (!isReadableSingle(S, kSampleRateParam, "sampleRate")) return false;

  const float accBits = paramValue(S, kAccBitsParam);
  if (!(accBits >= 0.0f && accBits <= kMaxAccBits && std::floor(accBits) == accBits)) {
    refuse(S, "phase_rotor: parameter %d (%s) must be a whole number from 0 to 52, got %s",
           kAccBitsParam, "accBits", accBits);
    return false;
  }
  const float sampleRate = paramValue(S, kSampleRateParam);
  if (!(sampleRate > 0.0f && std::isfinite(sampleRate))) {
    refuse(S, "phase_rotor: parameter %d (%s) must be a positive finite number, got %s",
           kSampleRateParam, "sampleRate", sampleRate);
    return false;
  }
  return true;
}

}  // namespace

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, kNumParams);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;  // the host reports it
  if (!checkParameters(S)) return;

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);

  if (!ssSetNumInputPorts(S, 1)) return;
  ssSetInputPortWidth(S, 0, 1);
  ssSetInputPortDataType(S, 0, SS_SINGLE);
  ssSetInputPortComplexSignal(S, 0, COMPLEX_NO);
  ssSetInputPortDirectFeedThrough(S, 0, 1);
  ssSetInputPortRequiredContiguous(S, 0, 1);

  if (!ssSetNumOutputPorts(S, 2)) return;
  for (int_T port = 0; port < 2; ++port) {
    ssSetOutputPortWidth(S, port, 1);
    ssSetOutputPortDataType(S, port, SS_SINGLE);
    ssSetOutputPortComplexSignal(S, port, COMPLEX_NO);
  }

  ssSetNumSampleTimes(S, 1);
  ssSetNumRWork(S, 1);
  ssSetNumIWork(S, 0);
  ssSetNumPWork(S, 0);
  ssSetNumModes(S, 0);
  ssSetNumNonsampledZCs(S, 0);
  ssSetOptions(S, kOptions);
}

static void mdlInitializeSampleTimes(SimStruct* S) {
  ssSetSampleTime(S, 0, galileo::samplePeriod<kPrecision>(paramValue(S, kSampleRateParam)));
  ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) {
  galileo::PhaseRotor<kPrecision>(ssGetRWork(S)[0]).reset();
}

static void mdlOutputs(SimStruct* S, int_T tid) {
  (void)tid;
  const float f = static_cast<const float*>(ssGetInputPortSignal(S, 0))[0];
  float* cosine = static_cast<float*>(ssGetOutputPortSignal(S, 0));
  float* negSine = static_cast<float*>(ssGetOutputPortSignal(S, 1));
  const galileo::PhaseAmplitude out = galileo::PhaseRotor<kPrecision>(ssGetRWork(S)[0])
      .step(f, paramValue(S, kAccBitsParam), paramValue(S, kSampleRateParam));
  cosine[0] = out.cosine;
  negSine[0] = out.negSine;
}

static void mdlTerminate(SimStruct* S) { (void)S; }

#include "simulink.c"
