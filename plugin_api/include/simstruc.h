/* The Level-2 S-function interface of this host: the SimStruct of one block instance and
 * the declaration and access operations a block uses on it.
 *
 * Lifecycle of an instance, as the host drives it:
 *   mdlInitializeSizes
 *   [mdlSetInputPortFrameData, mdlSetInputPortWidth / mdlSetOutputPortWidth]  while ports settle
 *   [mdlSetWorkWidths]                                                          once they have
 *   mdlInitializeSampleTimes
 *   (the host allocates RWork, IWork, PWork and the output buffers)
 *   mdlInitializeConditions
 *   per sample hit: mdlOutputs, then mdlUpdate where the block has one
 *     or, for a block that offers frames and a host that asks: mdlFrame, n hits at once
 *   mdlTerminate
 * Calls on one instance never overlap.
 *
 * The SimStruct belongs to the host. The first two fields are the same in every version
 * of this interface, so that a plug-in can tell before touching anything else whether it
 * was built for the host that calls it. */
#ifndef GALILEO_SIMSTRUC_H
#define GALILEO_SIMSTRUC_H

#include <stdint.h>
#include <string.h>

#include "matrix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the layout of SimStruct or the meaning of a request changes. A plug-in
 * of another version is refused by its own glue before it writes anything. */
#ifndef SFCN_ABI_VERSION
#define SFCN_ABI_VERSION 2u
#endif

/* The meaning of a frame request (SsMethods.mdlFrame). A block that offers frames states
 * this number in SsMethods.frameVersion; a host uses frames only of a version it knows. */
#define SS_FRAME_VERSION 1u

typedef double real_T;
typedef float real32_T;
typedef int int_T;
typedef unsigned int uint_T;
typedef int32_t int32_T;
typedef uint32_t uint32_T;
typedef unsigned char boolean_T;
typedef int_T DTypeId;
typedef int_T Frame_T;
typedef int_T CSignal_T;

#define SS_MAX_PORTS 16
#define SS_MAX_SAMPLE_TIMES 4
#define SS_ERROR_STATUS_SIZE 512

#define DYNAMICALLY_SIZED (-1)
#define INHERITED_SAMPLE_TIME (-1.0)

/* Built-in data type ids. */
#define SS_DOUBLE 0
#define SS_SINGLE 1

#define COMPLEX_INHERITED (-1)
#define COMPLEX_NO 0
#define COMPLEX_YES 1

#define FRAME_INHERITED (-1)
#define FRAME_NO 0
#define FRAME_YES 1

/* Attribute word of a port. Bits 0-1 are the frame field: 0 sample-based, 1 frame-based,
 * 3 inherited (not yet settled). */
#define SS_PORT_FRAME_MASK 0x3u
#define SS_PORT_FRAME_FIELD_INHERITED 0x3u
#define SS_PORT_COMPLEX (1u << 2)
#define SS_PORT_DIRECT_FEEDTHROUGH (1u << 3)
#define SS_PORT_REQUIRED_CONTIGUOUS (1u << 4)

/* Option bits a block may declare. */
/* The block never raises a MEX error from a callback, so the host calls it unguarded. */
#define SS_OPTION_EXCEPTION_FREE_CODE 0x00000002u
/* Instances share the plug-in's code and keep all their state in their work vectors. */
#define SS_OPTION_WORKS_WITH_CODE_REUSE 0x00080000u
/* The block wants mdlTerminate even when a run ends on an error. */
#define SS_OPTION_CALL_TERMINATE_ON_EXIT 0x20000000u

typedef struct SimStruct_tag SimStruct;

typedef struct SsPort {
  int_T width;
  DTypeId dataType;
  uint32_T attributes;
  /* Inputs: the contiguous buffer of the connected signal, set by the host.
   * Outputs: the buffer the host allocated for the port. */
  void* signal;
} SsPort;

/* Bits of SsMethods.provided: the optional callbacks a block defines itself. */
#define SS_HAS_INITIALIZE_CONDITIONS (1u << 0)
#define SS_HAS_SET_INPUT_PORT_WIDTH (1u << 1)
#define SS_HAS_SET_OUTPUT_PORT_WIDTH (1u << 2)
#define SS_HAS_SET_INPUT_PORT_FRAME_DATA (1u << 3)
#define SS_HAS_SET_WORK_WIDTHS (1u << 4)
#define SS_HAS_UPDATE (1u << 5)
#define SS_HAS_FRAME (1u << 6)

/* A frame: n consecutive sample hits in one call. For each sample k in 0 ... n-1, in order,
 * the block does exactly what mdlOutputs then mdlUpdate would do, reading input port p at
 * inputs[p] + k * (its width) elements and writing output port p at outputs[p] + k * (its
 * width) elements. The port buffers of the SimStruct are neither read nor written, so a
 * host may mix frames and single hits on one instance. Parameters do not change during a
 * frame. An error status set at sample k ends the frame after that sample's callback;
 * `done` then tells how many hits completed (n when none failed). */
typedef struct SsFrame {
  int_T length;
  const void* const* inputs;
  void* const* outputs;
  int_T done;
} SsFrame;

/* Filled by the plug-in's glue when the host registers an instance. Every entry is set:
 * a callback the block lacks is answered by the glue with an error status. */
typedef struct SsMethods {
  void (*mdlInitializeSizes)(SimStruct* S);
  void (*mdlInitializeSampleTimes)(SimStruct* S);
  void (*mdlInitializeConditions)(SimStruct* S);
  void (*mdlSetInputPortWidth)(SimStruct* S, int_T port, int_T width);
  void (*mdlSetOutputPortWidth)(SimStruct* S, int_T port, int_T width);
  void (*mdlSetInputPortFrameData)(SimStruct* S, int_T port, Frame_T frame);
  void (*mdlSetWorkWidths)(SimStruct* S);
  void (*mdlOutputs)(SimStruct* S, int_T tid);
  void (*mdlUpdate)(SimStruct* S, int_T tid);
  void (*mdlTerminate)(SimStruct* S);
  uint32_T provided;
  /* Frames: set only by a block that offers them (SS_HAS_FRAME), else NULL and 0. */
  void (*mdlFrame)(SimStruct* S, SsFrame* frame);
  uint32_T frameVersion;
} SsMethods;

struct SimStruct_tag {
  uint32_T abiVersion; /* the host's SFCN_ABI_VERSION */
  uint32_T structSize; /* the host's sizeof(SimStruct) */

  const char* sfunctionName; /* the plug-in the instance runs */
  const char* path;          /* the instance's name in the model */

  int_T numSFcnParams;   /* expected, as the block declares it */
  int_T sfcnParamsCount; /* given by the model */
  const mxArray* const* sfcnParams;

  int_T numContStates;
  int_T numDiscStates;

  int_T maxPorts; /* the most ports of each direction this host grants */
  int_T numInputPorts;
  int_T numOutputPorts;
  SsPort inputPorts[SS_MAX_PORTS];
  SsPort outputPorts[SS_MAX_PORTS];

  int_T numSampleTimes;
  real_T sampleTimes[SS_MAX_SAMPLE_TIMES];
  real_T offsetTimes[SS_MAX_SAMPLE_TIMES];

  int_T numRWork;
  int_T numIWork;
  int_T numPWork;
  int_T numModes;
  int_T numNonsampledZCs;
  uint32_T options;

  real_T* rwork;
  int_T* iwork;
  void** pwork;
  int_T* modes;

  int_T errorSet;
  char errorStatus[SS_ERROR_STATUS_SIZE];

  SsMethods methods;
  void* hostData;
};

/* ---- parameters ---- */
static inline void ssSetNumSFcnParams(SimStruct* S, int_T n) { S->numSFcnParams = n; }
static inline int_T ssGetNumSFcnParams(const SimStruct* S) { return S->numSFcnParams; }
static inline int_T ssGetSFcnParamsCount(const SimStruct* S) { return S->sfcnParamsCount; }
static inline const mxArray* ssGetSFcnParam(const SimStruct* S, int_T i) {
  return (i >= 0 && i < S->sfcnParamsCount) ? S->sfcnParams[i] : (const mxArray*)0;
}

/* ---- states ---- */
static inline void ssSetNumContStates(SimStruct* S, int_T n) { S->numContStates = n; }
static inline void ssSetNumDiscStates(SimStruct* S, int_T n) { S->numDiscStates = n; }

/* ---- ports ---- */
static inline void ssInitPorts_(SsPort* ports, int_T n) {
  int_T i;
  for (i = 0; i < n; ++i) {
    ports[i].width = 0;
    ports[i].dataType = SS_DOUBLE;
    ports[i].attributes = SS_PORT_FRAME_FIELD_INHERITED;
    ports[i].signal = 0;
  }
}
/* Returns 0 when the host refuses the count. */
static inline int_T ssSetNumInputPorts(SimStruct* S, int_T n) {
  if (n < 0 || n > S->maxPorts || n > SS_MAX_PORTS) return 0;
  S->numInputPorts = n;
  ssInitPorts_(S->inputPorts, n);
  return 1;
}
static inline int_T ssSetNumOutputPorts(SimStruct* S, int_T n) {
  if (n < 0 || n > S->maxPorts || n > SS_MAX_PORTS) return 0;
  S->numOutputPorts = n;
  ssInitPorts_(S->outputPorts, n);
  return 1;
}
static inline int_T ssGetNumInputPorts(const SimStruct* S) { return S->numInputPorts; }
static inline int_T ssGetNumOutputPorts(const SimStruct* S) { return S->numOutputPorts; }

static inline void ssSetPortFlag_(SsPort* p, uint32_T bit, int_T on) {
  p->attributes = on ? (p->attributes | bit) : (p->attributes & ~bit);
}

static inline void ssSetInputPortWidth(SimStruct* S, int_T port, int_T w) { S->inputPorts[port].width = w; }
static inline int_T ssGetInputPortWidth(const SimStruct* S, int_T port) { return S->inputPorts[port].width; }
static inline void ssSetInputPortDataType(SimStruct* S, int_T port, DTypeId t) { S->inputPorts[port].dataType = t; }
static inline DTypeId ssGetInputPortDataType(const SimStruct* S, int_T port) { return S->inputPorts[port].dataType; }
static inline void ssSetInputPortComplexSignal(SimStruct* S, int_T port, CSignal_T c) {
  ssSetPortFlag_(&S->inputPorts[port], SS_PORT_COMPLEX, c == COMPLEX_YES);
}
static inline void ssSetInputPortDirectFeedThrough(SimStruct* S, int_T port, int_T on) {
  ssSetPortFlag_(&S->inputPorts[port], SS_PORT_DIRECT_FEEDTHROUGH, on);
}
static inline void ssSetInputPortRequiredContiguous(SimStruct* S, int_T port, int_T on) {
  ssSetPortFlag_(&S->inputPorts[port], SS_PORT_REQUIRED_CONTIGUOUS, on);
}
/* -1 (inherited) stores the field value 3; any other proposal its lowest bit. */
static inline void ssSetInputPortFrameData(SimStruct* S, int_T port, Frame_T frame) {
  uint32_T field = (frame == FRAME_INHERITED) ? SS_PORT_FRAME_FIELD_INHERITED : ((uint32_T)frame & 1u);
  S->inputPorts[port].attributes = (S->inputPorts[port].attributes & ~SS_PORT_FRAME_MASK) | field;
}
/* The frame setting of a port, decoded from its attributes. */
static inline Frame_T ssPortFrame_(const SsPort* p) {
  uint32_T field = p->attributes & SS_PORT_FRAME_MASK;
  return field == SS_PORT_FRAME_FIELD_INHERITED ? FRAME_INHERITED : (Frame_T)(field & 1u);
}
static inline Frame_T ssGetInputPortFrameData(const SimStruct* S, int_T port) {
  return ssPortFrame_(&S->inputPorts[port]);
}
static inline const void* ssGetInputPortSignal(const SimStruct* S, int_T port) {
  return S->inputPorts[port].signal;
}

static inline void ssSetOutputPortWidth(SimStruct* S, int_T port, int_T w) { S->outputPorts[port].width = w; }
static inline int_T ssGetOutputPortWidth(const SimStruct* S, int_T port) { return S->outputPorts[port].width; }
static inline void ssSetOutputPortDataType(SimStruct* S, int_T port, DTypeId t) { S->outputPorts[port].dataType = t; }
static inline DTypeId ssGetOutputPortDataType(const SimStruct* S, int_T port) { return S->outputPorts[port].dataType; }
static inline void ssSetOutputPortComplexSignal(SimStruct* S, int_T port, CSignal_T c) {
  ssSetPortFlag_(&S->outputPorts[port], SS_PORT_COMPLEX, c == COMPLEX_YES);
}
static inline void* ssGetOutputPortSignal(const SimStruct* S, int_T port) { return S->outputPorts[port].signal; }

/* ---- sample times ---- */
static inline void ssSetNumSampleTimes(SimStruct* S, int_T n) { S->numSampleTimes = n; }
static inline void ssSetSampleTime(SimStruct* S, int_T i, real_T t) {
  if (i >= 0 && i < SS_MAX_SAMPLE_TIMES) S->sampleTimes[i] = t;
}
static inline void ssSetOffsetTime(SimStruct* S, int_T i, real_T t) {
  if (i >= 0 && i < SS_MAX_SAMPLE_TIMES) S->offsetTimes[i] = t;
}
static inline real_T ssGetSampleTime(const SimStruct* S, int_T i) { return S->sampleTimes[i]; }
static inline real_T ssGetOffsetTime(const SimStruct* S, int_T i) { return S->offsetTimes[i]; }

/* ---- work vectors and options ---- */
static inline void ssSetNumRWork(SimStruct* S, int_T n) { S->numRWork = n; }
static inline int_T ssGetNumRWork(const SimStruct* S) { return S->numRWork; }
static inline void ssSetNumIWork(SimStruct* S, int_T n) { S->numIWork = n; }
static inline void ssSetNumPWork(SimStruct* S, int_T n) { S->numPWork = n; }
static inline void ssSetNumModes(SimStruct* S, int_T n) { S->numModes = n; }
static inline void ssSetNumNonsampledZCs(SimStruct* S, int_T n) { S->numNonsampledZCs = n; }
static inline void ssSetOptions(SimStruct* S, uint32_T options) { S->options = options; }
static inline uint32_T ssGetOptions(const SimStruct* S) { return S->options; }
static inline real_T* ssGetRWork(const SimStruct* S) { return S->rwork; }
static inline int_T* ssGetIWork(const SimStruct* S) { return S->iwork; }
static inline void** ssGetPWork(const SimStruct* S) { return S->pwork; }

/* ---- errors ---- */
/* The host keeps a copy of the message, so a block may format it into a buffer of its own
 * on the stack. NULL clears the status. */
static inline void ssSetErrorStatus(SimStruct* S, const char* msg) {
  if (!msg) {
    S->errorSet = 0;
    S->errorStatus[0] = '\0';
    return;
  }
  {
    size_t n = strlen(msg);
    if (n > SS_ERROR_STATUS_SIZE - 1) n = SS_ERROR_STATUS_SIZE - 1;
    memcpy(S->errorStatus, msg, n);
    S->errorStatus[n] = '\0';
  }
  S->errorSet = 1;
}
static inline const char* ssGetErrorStatus(const SimStruct* S) { return S->errorSet ? S->errorStatus : (const char*)0; }

static inline const char* ssGetPath(const SimStruct* S) { return S->path; }

#ifdef __cplusplus
}

/* ---- frames, for C++ blocks (see simulink.c) ---- */
/* What a block's SampleHits is asked to do in one call: one outputs request, one update
 * request, or a frame of both. */
enum : unsigned { SFCN_HITS_OUTPUTS = 1u, SFCN_HITS_UPDATE = 2u, SFCN_HITS_FRAME = 3u };

/* The port buffers of one sample hit, read through the ports that hold them: a single hit
 * reads the instance's own ports, so that it costs no copy of them, and each hit of a
 * frame the glue's copies, pointed at that sample of the frame. */
struct SfcnHit {
  const SsPort* in;
  const SsPort* out;
  template <class T>
  const T* input(int_T port) const { return static_cast<const T*>(in[port].signal); }
  template <class T>
  T* output(int_T port) const { return static_cast<T*>(out[port].signal); }
};

#endif

#endif
