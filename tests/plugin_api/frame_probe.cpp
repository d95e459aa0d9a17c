// A block that offers frames through the glue's own frame loop (a SampleHits without a
// frame() of its own), on ports of three widths and two types: an input of three singles;
// out, the first and last of them plus the block's hit count, and the count as a double.
// Its parameter is the hit at which outputs() sets an error status (0: never).
#define S_FUNCTION_LEVEL 2
#include "simstruc.h"

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, 1);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);
  if (!ssSetNumInputPorts(S, 1)) return;
  ssSetInputPortWidth(S, 0, 3);
  ssSetInputPortDataType(S, 0, SS_SINGLE);
  ssSetInputPortComplexSignal(S, 0, COMPLEX_NO);
  ssSetInputPortDirectFeedThrough(S, 0, 1);
  ssSetInputPortRequiredContiguous(S, 0, 1);
  if (!ssSetNumOutputPorts(S, 2)) return;
  ssSetOutputPortWidth(S, 0, 2);
  ssSetOutputPortDataType(S, 0, SS_SINGLE);
  ssSetOutputPortComplexSignal(S, 0, COMPLEX_NO);
  ssSetOutputPortWidth(S, 1, 1);
  ssSetOutputPortDataType(S, 1, SS_DOUBLE);
  ssSetOutputPortComplexSignal(S, 1, COMPLEX_NO);
  ssSetNumSampleTimes(S, 1);
  ssSetNumRWork(S, 1);
  ssSetNumIWork(S, 0);
  ssSetNumPWork(S, 0);
  ssSetNumModes(S, 0);
  ssSetNumNonsampledZCs(S, 0);
  ssSetOptions(S, 0);
}

static void mdlInitializeSampleTimes(SimStruct* S) {
  ssSetSampleTime(S, 0, 0.5);
  ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_UPDATE
#define MDL_FRAME
class SampleHits {
 public:
  SampleHits(SimStruct* S, unsigned)
      : S_(S), failAt_(*static_cast<const float*>(mxGetData(ssGetSFcnParam(S, 0)))), count_(ssGetRWork(S)[0]) {}

  void outputs(const SfcnHit& h) {
    if (failAt_ > 0.0f && count_ == static_cast<double>(failAt_)) {
      ssSetErrorStatus(S_, "frame_probe: asked to fail");
      return;
    }
    const float* u = h.input<float>(0);
    float* y = h.output<float>(0);
    y[0] = u[0] + static_cast<float>(count_);
    y[1] = u[2] + static_cast<float>(count_);
    h.output<real_T>(1)[0] = count_;
  }
  void update(const SfcnHit&) { count_ += 1.0; }

 private:
  SimStruct* const S_;
  const float failAt_;
  real_T& count_;
};

static void mdlTerminate(SimStruct* S) { (void)S; }

#include "simulink.c"
