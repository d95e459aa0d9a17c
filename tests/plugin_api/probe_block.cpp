// A block with none of the optional callbacks, one parameter, and outputs that echo what
// the host hands it. Its parameter selects a fault to show in mdlOutputs:
//   0 none, 1 an error status, 2 a MEX error raised from the callback.
#define S_FUNCTION_LEVEL 2
#include "mex.h"
#include "simstruc.h"

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);
  if (!ssSetNumInputPorts(S, 1)) return;
  ssSetInputPortWidth(S, 0, 1);
  ssSetInputPortDataType(S, 0, SS_SINGLE);
  ssSetInputPortComplexSignal(S, 0, COMPLEX_NO);
  ssSetInputPortDirectFeedThrough(S, 0, 1);
  ssSetInputPortRequiredContiguous(S, 0, 1);
  if (!ssSetNumOutputPorts(S, 1)) return;
  ssSetOutputPortWidth(S, 0, 1);
  ssSetOutputPortDataType(S, 0, SS_SINGLE);
  ssSetOutputPortComplexSignal(S, 0, COMPLEX_NO);
  ssSetNumSampleTimes(S, 1);
  ssSetNumRWork(S, 1);
  ssSetNumIWork(S, 0);
  ssSetNumPWork(S, 0);
  ssSetNumModes(S, 0);
  ssSetNumNonsampledZCs(S, 0);
  ssSetOptions(S, 0);  // not exception-free: the host guards every call
}

static void mdlInitializeSampleTimes(SimStruct* S) {
  ssSetSampleTime(S, 0, 0.5);
  ssSetOffsetTime(S, 0, 0.0);
}

static float fault(SimStruct* S) { return *static_cast<const float*>(mxGetData(ssGetSFcnParam(S, 0))); }

static void mdlOutputs(SimStruct* S, int_T tid) {
  (void)tid;
  const float f = fault(S);
  if (f == 1.0f) {
    ssSetErrorStatus(S, "probe: asked to fail");
    return;
  }
  if (f == 2.0f) mexErrMsgTxt("probe: raised an error");
  const float in = *static_cast<const float*>(ssGetInputPortSignal(S, 0));
  real_T* rw = ssGetRWork(S);
  rw[0] += 1.0;  // hits seen by this instance
  *static_cast<float*>(ssGetOutputPortSignal(S, 0)) = in + static_cast<float>(rw[0]);
}

static void mdlTerminate(SimStruct* S) { (void)S; }

#include "simulink.c"
