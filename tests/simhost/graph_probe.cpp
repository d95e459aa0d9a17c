// A block whose shape is set by its parameters, for tests of the model graph: any number
// of ports, dynamically sized or fixed, with or without direct feedthrough, at any period,
// single or double, and a fault on request. Every optional callback is there.
//
// Parameters (single arrays unless said otherwise):
//   1 period       scalar, single or double; -1 inherits
//   2 inWidths     one width per input port (-1: dynamically sized)
//   3 outWidths    one width per output port (-1: dynamically sized)
//   4 feedthrough  one flag per input port
//   5 fault        -1 none; -2 an error status in mdlInitializeSizes; k >= 0 an error status
//                  in mdlOutputs at hit k
//   6 dataType     0 double, 1 single: every port
//
// Output p, element j, at a hit: j + (sum of the first element of every input) + the
// number of mdlUpdate calls so far. IWork: [hits, updates]. RWork: set to the width of
// output 0 by mdlSetWorkWidths.
#define S_FUNCTION_LEVEL 2
#include <stdio.h>

#include "mex.h"
#include "simstruc.h"

static const float* pf(SimStruct* S, int i) { return (const float*)mxGetData(ssGetSFcnParam(S, i)); }
static int pn(SimStruct* S, int i) { return (int)mxGetNumberOfElements(ssGetSFcnParam(S, i)); }

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 6);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (pf(S, 4)[0] == -2.0f) {
    ssSetErrorStatus(S, "graph_probe: refused in mdlInitializeSizes");
    return;
  }
  const int type = (int)pf(S, 5)[0];
  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);
  if (!ssSetNumInputPorts(S, pn(S, 1))) return;
  for (int i = 0; i < pn(S, 1); ++i) {
    ssSetInputPortWidth(S, i, (int)pf(S, 1)[i]);
    ssSetInputPortDataType(S, i, type);
    ssSetInputPortComplexSignal(S, i, COMPLEX_NO);
    ssSetInputPortDirectFeedThrough(S, i, pf(S, 3)[i] != 0.0f);
    ssSetInputPortRequiredContiguous(S, i, 1);
  }
  if (!ssSetNumOutputPorts(S, pn(S, 2))) return;
  for (int p = 0; p < pn(S, 2); ++p) {
    ssSetOutputPortWidth(S, p, (int)pf(S, 2)[p]);
    ssSetOutputPortDataType(S, p, type);
    ssSetOutputPortComplexSignal(S, p, COMPLEX_NO);
  }
  ssSetNumSampleTimes(S, 1);
  ssSetNumRWork(S, DYNAMICALLY_SIZED);
  ssSetNumIWork(S, 2);
  ssSetNumPWork(S, 0);
  ssSetNumModes(S, 0);
  ssSetNumNonsampledZCs(S, 0);
  ssSetOptions(S, SS_OPTION_EXCEPTION_FREE_CODE);
}

// A width settles every dynamically sized port of the block at once, as accum_clear does.
static void settleAll(SimStruct* S, int width) {
  for (int i = 0; i < ssGetNumInputPorts(S); ++i)
    if (ssGetInputPortWidth(S, i) == DYNAMICALLY_SIZED) ssSetInputPortWidth(S, i, width);
  for (int p = 0; p < ssGetNumOutputPorts(S); ++p)
    if (ssGetOutputPortWidth(S, p) == DYNAMICALLY_SIZED) ssSetOutputPortWidth(S, p, width);
}

#define MDL_SET_INPUT_PORT_WIDTH
static void mdlSetInputPortWidth(SimStruct* S, int_T port, int_T width) {
  ssSetInputPortWidth(S, port, width);
  settleAll(S, width);
}

#define MDL_SET_OUTPUT_PORT_WIDTH
static void mdlSetOutputPortWidth(SimStruct* S, int_T port, int_T width) {
  ssSetOutputPortWidth(S, port, width);
  settleAll(S, width);
}

#define MDL_SET_INPUT_PORT_FRAME_DATA
static void mdlSetInputPortFrameData(SimStruct* S, int_T port, Frame_T frame) {
  ssSetInputPortFrameData(S, port, frame);
}

#define MDL_SET_WORK_WIDTHS
static void mdlSetWorkWidths(SimStruct* S) {
  ssSetNumRWork(S, ssGetNumOutputPorts(S) > 0 ? ssGetOutputPortWidth(S, 0) : 0);
}

static void mdlInitializeSampleTimes(SimStruct* S) {
  const mxArray* a = ssGetSFcnParam(S, 0);
  ssSetSampleTime(S, 0, mxIsDouble(a) ? *(const double*)mxGetData(a) : (double)pf(S, 0)[0]);
  ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) {
  ssGetIWork(S)[0] = 0;
  ssGetIWork(S)[1] = 0;
}

static void mdlOutputs(SimStruct* S, int_T tid) {
  (void)tid;
  int_T* iw = ssGetIWork(S);
  if (pf(S, 4)[0] == (float)iw[0]) {
    char msg[64];
    snprintf(msg, sizeof msg, "graph_probe: asked to fail at hit %d", iw[0]);
    ssSetErrorStatus(S, msg);
    return;
  }
  const int dbl = (int)pf(S, 5)[0] == SS_DOUBLE;
  double sum = 0.0;
  for (int i = 0; i < ssGetNumInputPorts(S); ++i) {
    const void* u = ssGetInputPortSignal(S, i);
    const double x = dbl ? *(const double*)u : (double)*(const float*)u;
    sum = i == 0 ? x : sum + x;  // not 0 + x, which would turn -0 into +0
  }
  for (int p = 0; p < ssGetNumOutputPorts(S); ++p) {
    for (int j = 0; j < ssGetOutputPortWidth(S, p); ++j) {
      // Added only when non-zero, so that at the first hit an input comes out bit for bit
      // (-0 included).
      double y = sum;
      if (j + iw[1] != 0) y += j + iw[1];
      if (dbl) {
        ((double*)ssGetOutputPortSignal(S, p))[j] = y;
      } else {
        ((float*)ssGetOutputPortSignal(S, p))[j] = (float)y;
      }
    }
  }
  ++iw[0];
}

#define MDL_UPDATE
static void mdlUpdate(SimStruct* S, int_T tid) {
  (void)tid;
  ++ssGetIWork(S)[1];
}

static void mdlTerminate(SimStruct* S) { (void)S; }

#include "simulink.c"
