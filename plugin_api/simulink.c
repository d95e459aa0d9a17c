/* The glue built into every plug-in. A block's source includes this file after its
 * callbacks, having named itself with S_FUNCTION_NAME and announced each optional
 * callback it defines with its MDL_* macro (MDL_INITIALIZE_CONDITIONS, MDL_UPDATE,
 * MDL_SET_INPUT_PORT_WIDTH, MDL_SET_OUTPUT_PORT_WIDTH, MDL_SET_INPUT_PORT_FRAME_DATA,
 * MDL_SET_WORK_WIDTHS). mdlInitializeSizes, mdlInitializeSampleTimes, mdlOutputs and
 * mdlTerminate are required.
 *
 * Frames. A C++ block may offer to run many sample hits in one call by defining MDL_FRAME
 * and, instead of mdlOutputs and mdlUpdate, a class SampleHits:
 *
 *   class SampleHits {
 *    public:
 *     SampleHits(SimStruct* S, unsigned use);  // use: SFCN_HITS_OUTPUTS | SFCN_HITS_UPDATE
 *     void outputs(const SfcnHit& h);           // what mdlOutputs does, on h's ports
 *     void update(const SfcnHit& h);            // what mdlUpdate does (with MDL_UPDATE)
 *   };                                          // the destructor stores the state back
 *
 * The glue builds mdlOutputs, mdlUpdate and mdlFrame from it, so the per-sample body is
 * written once and both paths run it. A block whose frame gains from a loop of its own
 * (accum_clear's elements never meet, so it takes them element by element; a code generator
 * keeps its state in registers across the frame; phase_rotor forms several phases at a
 * time) may define MDL_FRAME_IN_ONE_CALL and a method
 *
 *     void frame(const SfcnHit& first, int_T n);  // n hits, port p's sample k at
 *                                                 // first.input<T>(p) / first.output<T>(p)
 *                                                 // + k widths
 *
 * that the glue calls for a whole frame instead of its loop: for each sample exactly what
 * outputs() then update() would do (a block without mdlUpdate may make its outputs()
 * frame(h, 1)). Such a block sets no error status in a frame. One SampleHits serves one call: a single outputs or
 * update request, or a whole frame, so that what only the parameters decide is derived once
 * a frame, and a parameter changed between calls takes effect at the next one.
 *
 * Requests the host makes through the plug-in entry:
 *   mexFunction(0, NULL, 2, {name, instance})
 *     name      char array: the S-function name the host wants; must be this plug-in's
 *     instance  1-by-1 uint64 array: the address of the instance's SimStruct
 *   registers the callbacks of the block in the instance's SimStruct. Anything else, a
 *   foreign name and a SimStruct of another interface version are refused with a MEX
 *   error, before the SimStruct is written. */

#ifndef S_FUNCTION_NAME
#error "define S_FUNCTION_NAME before including simulink.c"
#endif

#include <stdio.h>
#include <string.h>

#include "mex.h"
#include "simstruc.h"

#define SFCN_GLUE_STR2_(x) #x
#define SFCN_GLUE_STR_(x) SFCN_GLUE_STR2_(x)

#ifdef __cplusplus
extern "C" {
#endif

/* Unused in a block that defines every optional callback. */
__attribute__((unused)) static void sfcnGlueUnexpected_(SimStruct* S, const char* callback) {
  char msg[128];
  snprintf(msg, sizeof msg, "Unexpected call to %s", callback);
  ssSetErrorStatus(S, msg);
}

#ifdef MDL_FRAME
#ifndef __cplusplus
#error "MDL_FRAME needs a C++ block"
#endif
} /* extern "C" */

static size_t sfcnGlueElementBytes_(const SsPort* p) {
  const size_t one = p->dataType == SS_DOUBLE ? sizeof(real_T) : sizeof(real32_T);
  return one * (size_t)p->width * ((p->attributes & SS_PORT_COMPLEX) ? 2u : 1u);
}

static SfcnHit sfcnGlueHitOfPorts_(SimStruct* S) { return SfcnHit{S->inputPorts, S->outputPorts}; }

static void sfcnGlueOutputs_(SimStruct* S, int_T tid) {
  (void)tid;
  SampleHits hits(S, SFCN_HITS_OUTPUTS);
  hits.outputs(sfcnGlueHitOfPorts_(S));
}

#ifdef MDL_UPDATE
static void sfcnGlueUpdateHit_(SimStruct* S, int_T tid) {
  (void)tid;
  SampleHits hits(S, SFCN_HITS_UPDATE);
  hits.update(sfcnGlueHitOfPorts_(S));
}
#endif

/* The frame loop: sample after sample, outputs then update, on copies of the ports whose
 * buffers are moved on by one sample of their width. */
static void sfcnGlueFrame_(SimStruct* S, SsFrame* frame) {
  const int_T nIn = S->numInputPorts, nOut = S->numOutputPorts;
  size_t inBytes[SS_MAX_PORTS], outBytes[SS_MAX_PORTS];
  SsPort in[SS_MAX_PORTS], out[SS_MAX_PORTS];
  for (int_T p = 0; p < nIn; ++p) {
    inBytes[p] = sfcnGlueElementBytes_(&S->inputPorts[p]);
    in[p] = S->inputPorts[p];
    in[p].signal = const_cast<void*>(frame->inputs[p]);
  }
  for (int_T p = 0; p < nOut; ++p) {
    outBytes[p] = sfcnGlueElementBytes_(&S->outputPorts[p]);
    out[p] = S->outputPorts[p];
    out[p].signal = frame->outputs[p];
  }
  const SfcnHit h{in, out};
  SampleHits hits(S, SFCN_HITS_FRAME);
  const int_T n = frame->length;
#ifdef MDL_FRAME_IN_ONE_CALL
  hits.frame(h, n);
  frame->done = n;
  return;
#endif
  frame->done = 0;
  for (int_T k = 0; k < n; ++k) {
    hits.outputs(h);
    if (S->errorSet) return;
#ifdef MDL_UPDATE
    hits.update(h);
    if (S->errorSet) return;
#endif
    frame->done = k + 1;
    for (int_T p = 0; p < nIn; ++p) in[p].signal = static_cast<char*>(in[p].signal) + inBytes[p];
    for (int_T p = 0; p < nOut; ++p) out[p].signal = static_cast<char*>(out[p].signal) + outBytes[p];
  }
}

extern "C" {
#define SFCN_GLUE_OUTPUTS_ sfcnGlueOutputs_
#define SFCN_GLUE_FRAME_ sfcnGlueFrame_
#define SFCN_GLUE_FRAME_VERSION_ SS_FRAME_VERSION
#else
#define SFCN_GLUE_OUTPUTS_ mdlOutputs
#define SFCN_GLUE_FRAME_ 0
#define SFCN_GLUE_FRAME_VERSION_ 0u
#endif

#ifndef MDL_INITIALIZE_CONDITIONS
static void sfcnGlueInitializeConditions_(SimStruct* S) { sfcnGlueUnexpected_(S, "mdlInitializeConditions"); }
#define SFCN_GLUE_INITIALIZE_CONDITIONS_ sfcnGlueInitializeConditions_
#else
#define SFCN_GLUE_INITIALIZE_CONDITIONS_ mdlInitializeConditions
#endif

#ifndef MDL_SET_INPUT_PORT_WIDTH
static void sfcnGlueSetInputPortWidth_(SimStruct* S, int_T port, int_T width) {
  (void)port;
  (void)width;
  sfcnGlueUnexpected_(S, "mdlSetInputPortWidth");
}
#define SFCN_GLUE_SET_INPUT_PORT_WIDTH_ sfcnGlueSetInputPortWidth_
#else
#define SFCN_GLUE_SET_INPUT_PORT_WIDTH_ mdlSetInputPortWidth
#endif

#ifndef MDL_SET_OUTPUT_PORT_WIDTH
static void sfcnGlueSetOutputPortWidth_(SimStruct* S, int_T port, int_T width) {
  (void)port;
  (void)width;
  sfcnGlueUnexpected_(S, "mdlSetOutputPortWidth");
}
#define SFCN_GLUE_SET_OUTPUT_PORT_WIDTH_ sfcnGlueSetOutputPortWidth_
#else
#define SFCN_GLUE_SET_OUTPUT_PORT_WIDTH_ mdlSetOutputPortWidth
#endif

#ifndef MDL_SET_INPUT_PORT_FRAME_DATA
static void sfcnGlueSetInputPortFrameData_(SimStruct* S, int_T port, Frame_T frame) {
  (void)port;
  (void)frame;
  sfcnGlueUnexpected_(S, "mdlSetInputPortFrameData");
}
#define SFCN_GLUE_SET_INPUT_PORT_FRAME_DATA_ sfcnGlueSetInputPortFrameData_
#else
#define SFCN_GLUE_SET_INPUT_PORT_FRAME_DATA_ mdlSetInputPortFrameData
#endif

#ifndef MDL_SET_WORK_WIDTHS
static void sfcnGlueSetWorkWidths_(SimStruct* S) { sfcnGlueUnexpected_(S, "mdlSetWorkWidths"); }
#define SFCN_GLUE_SET_WORK_WIDTHS_ sfcnGlueSetWorkWidths_
#else
#define SFCN_GLUE_SET_WORK_WIDTHS_ mdlSetWorkWidths
#endif

/* An update request reaches a block without mdlUpdate only through a host that ignores
 * SS_HAS_UPDATE; it is answered as an unknown request. */
#ifndef MDL_UPDATE
static void sfcnGlueUpdate_(SimStruct* S, int_T tid) {
  (void)tid;
  ssSetErrorStatus(S, "Invalid flag encountered in simulink.c");
}
#define SFCN_GLUE_UPDATE_ sfcnGlueUpdate_
#elif defined(MDL_FRAME)
#define SFCN_GLUE_UPDATE_ sfcnGlueUpdateHit_
#else
#define SFCN_GLUE_UPDATE_ mdlUpdate
#endif

static const uint32_T sfcnGlueProvided_ = 0u
#ifdef MDL_INITIALIZE_CONDITIONS
    | SS_HAS_INITIALIZE_CONDITIONS
#endif
#ifdef MDL_SET_INPUT_PORT_WIDTH
    | SS_HAS_SET_INPUT_PORT_WIDTH
#endif
#ifdef MDL_SET_OUTPUT_PORT_WIDTH
    | SS_HAS_SET_OUTPUT_PORT_WIDTH
#endif
#ifdef MDL_SET_INPUT_PORT_FRAME_DATA
    | SS_HAS_SET_INPUT_PORT_FRAME_DATA
#endif
#ifdef MDL_SET_WORK_WIDTHS
    | SS_HAS_SET_WORK_WIDTHS
#endif
#ifdef MDL_UPDATE
    | SS_HAS_UPDATE
#endif
#ifdef MDL_FRAME
    | SS_HAS_FRAME
#endif
    ;

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  static const char ownName[] = SFCN_GLUE_STR_(S_FUNCTION_NAME);
  char asked[128];
  SimStruct* S;
  uint64_t address;
  (void)nlhs;
  (void)plhs;

  if (nrhs != 2 || !prhs[0] || !prhs[1]) {
    mexErrMsgIdAndTxt("Simulink:SFunctions:BadRequest",
                      "%s: not a request this S-function understands", ownName);
  }
  if (mxGetString(prhs[0], asked, sizeof asked) != 0 || strcmp(asked, ownName) != 0) {
    mexErrMsgIdAndTxt("Simulink:SFunctions:NameMismatch",
                      "S-function name mismatch: the host asked for '%s', this plug-in is '%s'",
                      mxIsChar(prhs[0]) ? asked : "?", ownName);
  }
  if (mxGetClassID(prhs[1]) != mxUINT64_CLASS || mxGetNumberOfElements(prhs[1]) != 1) {
    mexErrMsgIdAndTxt("Simulink:SFunctions:BadRequest", "%s: the instance argument is not an address",
                      ownName);
  }
  memcpy(&address, mxGetData(prhs[1]), sizeof address);
  S = (SimStruct*)(uintptr_t)address;
  if (!S) {
    mexErrMsgIdAndTxt("Simulink:SFunctions:BadRequest", "%s: no instance given", ownName);
  }
  if (S->abiVersion != SFCN_ABI_VERSION || S->structSize != (uint32_T)sizeof(SimStruct)) {
    mexErrMsgIdAndTxt("Simulink:SFunctions:Version",
                      "%s: built for host interface version %u (SimStruct of %u bytes), "
                      "the host speaks version %u (%u bytes)",
                      ownName, (unsigned)SFCN_ABI_VERSION, (unsigned)sizeof(SimStruct),
                      (unsigned)S->abiVersion, (unsigned)S->structSize);
  }

  S->methods.mdlInitializeSizes = mdlInitializeSizes;
  S->methods.mdlInitializeSampleTimes = mdlInitializeSampleTimes;
  S->methods.mdlInitializeConditions = SFCN_GLUE_INITIALIZE_CONDITIONS_;
  S->methods.mdlSetInputPortWidth = SFCN_GLUE_SET_INPUT_PORT_WIDTH_;
  S->methods.mdlSetOutputPortWidth = SFCN_GLUE_SET_OUTPUT_PORT_WIDTH_;
  S->methods.mdlSetInputPortFrameData = SFCN_GLUE_SET_INPUT_PORT_FRAME_DATA_;
  S->methods.mdlSetWorkWidths = SFCN_GLUE_SET_WORK_WIDTHS_;
  S->methods.mdlOutputs = SFCN_GLUE_OUTPUTS_;
  S->methods.mdlUpdate = SFCN_GLUE_UPDATE_;
  S->methods.mdlTerminate = mdlTerminate;
  S->methods.provided = sfcnGlueProvided_;
  S->methods.mdlFrame = SFCN_GLUE_FRAME_;
  S->methods.frameVersion = SFCN_GLUE_FRAME_VERSION_;
}

#ifdef __cplusplus
}
#endif
