// What every block adapter shares: the options word, reading parameters as the raw
// single-precision data of their arrays, and the parameter checks that guard those reads.
// Checks run when the sizes are declared, never per sample.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "simstruc.h"

namespace blocks {

// The same options word for every block of the system.
inline constexpr uint32_T kBlockOptions =
    SS_OPTION_EXCEPTION_FREE_CODE | SS_OPTION_WORKS_WITH_CODE_REUSE | SS_OPTION_CALL_TERMINATE_ON_EXIT;
static_assert(kBlockOptions == 0x20080002u);

// Parameter i (from 0) as the single-precision values of its raw data. Only valid once the
// parameter has passed checkSingle.
inline const float* paramData(const SimStruct* S, int_T i) {
  return static_cast<const float*>(mxGetData(ssGetSFcnParam(S, i)));
}
inline float paramScalar(const SimStruct* S, int_T i) { return paramData(S, i)[0]; }
inline size_t paramCount(const SimStruct* S, int_T i) { return mxGetNumberOfElements(ssGetSFcnParam(S, i)); }

// Formats a refusal into the host's error status; the host keeps its own copy.
template <class... Args>
void refuse(SimStruct* S, const char* fmt, Args... args) {
  char msg[SS_ERROR_STATUS_SIZE];
  std::snprintf(msg, sizeof msg, fmt, args...);
  ssSetErrorStatus(S, msg);
}

// Parameter i (from 0) must be a real single-precision array of at least minCount values.
// `block` and `name` make the message: "<block>: parameter <i+1> (<name>) ...".
inline bool checkSingle(SimStruct* S, const char* block, int_T i, const char* name, size_t minCount) {
  const mxArray* a = ssGetSFcnParam(S, i);
  if (!a) {
    refuse(S, "%s: parameter %d (%s) is missing", block, i + 1, name);
    return false;
  }
  if (!mxIsSingle(a) || mxIsComplex(a)) {
    refuse(S, "%s: parameter %d (%s) must be a real single-precision array, got %s%s", block, i + 1, name,
           mxIsComplex(a) ? "complex " : "", mxGetClassName(a));
    return false;
  }
  if (mxGetNumberOfElements(a) < minCount) {
    refuse(S, "%s: parameter %d (%s) needs at least %zu real single-precision value%s, got %zu", block, i + 1,
           name, minCount, minCount == 1 ? "" : "s", mxGetNumberOfElements(a));
    return false;
  }
  return true;
}

inline bool isWhole(float x) { return std::isfinite(x) && std::floor(x) == x; }

}  // namespace blocks
