/* The glue built into every plug-in. A block's source includes this file after its
 * callbacks, having named itself with S_FUNCTION_NAME and announced each optional
 * callback it defines with its MDL_* macro (MDL_INITIALIZE_CONDITIONS, MDL_UPDATE,
 * MDL_SET_INPUT_PORT_WIDTH, MDL_SET_OUTPUT_PORT_WIDTH, MDL_SET_INPUT_PORT_FRAME_DATA,
 * MDL_SET_WORK_WIDTHS). mdlInitializeSizes, mdlInitializeSampleTimes, mdlOutputs and
 * mdlTerminate are required.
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
  S->methods.mdlOutputs = mdlOutputs;
  S->methods.mdlUpdate = SFCN_GLUE_UPDATE_;
  S->methods.mdlTerminate = mdlTerminate;
  S->methods.provided = sfcnGlueProvided_;
}

#ifdef __cplusplus
}
#endif
