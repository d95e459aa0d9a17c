// What every block adapter shares: the options word, reading parameters as the raw
// single-precision data of their arrays, and the parameter checks that guard those reads.
// Checks run when the sizes are declared, never per sample.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "block_catalog.hpp"
#include "simstruc.h"

namespace blocks {

// Parameter i (from 0) as the single-precision values of its raw data. Only valid once the
// parameter has passed checkSingle.
inline const float* paramData(const SimStruct* S, int_T i) {
  return static_cast<const float*>(mxGetData(ssGetSFcnParam(S, i)));
}
inline float paramScalar(const SimStruct* S, int_T i) { return paramData(S, i)[0]; }
inline size_t paramCount(const SimStruct* S, int_T i) { return mxGetNumberOfElements(ssGetSFcnParam(S, i)); }

// The host holds the RWork as doubles; a block that keeps other values there views the
// storage as an array of `count` T. A memmove of the storage onto itself implicitly creates
// such an array holding the bytes already stored (C++20 implicit object creation), and
// std::launder yields a pointer to it. The compiler folds the self-move away, so the block
// works on its state in place at no cost per sample, and the state persists between calls
// as the bytes it is.
template <class T>
T* rworkAs(SimStruct* S, size_t count) {
  void* storage = ssGetRWork(S);
  return std::launder(static_cast<T*>(std::memmove(storage, storage, sizeof(T) * count)));
}

// A value derived from one single-precision input alone, held across a frame's samples
// and derived again only when the input's bits differ from the previous sample's: the same
// operations on the same operands, so the same value, whatever the input (zeros of either
// sign and NaNs included).
template <class Value>
class HeldInput {
 public:
  template <class Derive>
  const Value& of(float x, Derive derive) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    if (!held_ || bits != bits_) {
      value_ = derive(x);
      bits_ = bits;
      held_ = true;
    }
    return value_;
  }

 private:
  bool held_ = false;
  std::uint32_t bits_ = 0;
  Value value_{};
};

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

// Every input of the system's blocks: real single precision, direct feedthrough, one
// contiguous buffer.
inline void declareInput(SimStruct* S, int_T port, int_T width) {
  ssSetInputPortWidth(S, port, width);
  ssSetInputPortDataType(S, port, SS_SINGLE);
  ssSetInputPortComplexSignal(S, port, COMPLEX_NO);
  ssSetInputPortDirectFeedThrough(S, port, 1);
  ssSetInputPortRequiredContiguous(S, port, 1);
}

inline void declareOutput(SimStruct* S, int_T port, int_T width, DTypeId type = SS_SINGLE) {
  ssSetOutputPortWidth(S, port, width);
  ssSetOutputPortDataType(S, port, type);
  ssSetOutputPortComplexSignal(S, port, COMPLEX_NO);
}

// The closing declarations, alike in every block but for the RWork: one sample time, no
// other work vectors, modes or zero crossings, and the options word.
inline void declareWork(SimStruct* S, int_T numRWork) {
  ssSetNumSampleTimes(S, 1);
  ssSetNumRWork(S, numRWork);
  ssSetNumIWork(S, 0);
  ssSetNumPWork(S, 0);
  ssSetNumModes(S, 0);
  ssSetNumNonsampledZCs(S, 0);
  ssSetOptions(S, kBlockOptions);
}

inline bool isWhole(float x) { return std::isfinite(x) && std::floor(x) == x; }

}  // namespace blocks
