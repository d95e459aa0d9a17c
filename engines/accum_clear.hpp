// Integrate-and-dump correlator of a tracking channel: one sample times every element of a
// replica vector, added to that element's running sum; a positive dump strobe outputs the
// complete sums of that step and restarts them from zero.
//
// The running sums are the caller's N single-precision values (in the block, the first half
// of its RWork); AccumClear holds nothing itself. Between steps an accumulator is exactly
// the value output for its element, times the step's dump factor, so nothing is ever
// carried at more than single precision.
#pragma once

#include <cstdint>

#include "word_precision.hpp"

namespace galileo {

struct AccumClear {
  // Every accumulator to +0.0. Nothing is touched for n <= 0.
  static void reset(float* acc, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) acc[i] = 0.0f;
  }

  // One sample: y[i] = s·r[i] + acc[i] for every element, then acc[i] = y[i]·f with f = 0
  // on a dump (d > 0) and 1 otherwise. Nothing is read or written for n <= 0.
  //
  // y must overlap neither acc nor r (acc and r may overlap each other: r is only read,
  // and acc is written only after the last read of it). Saying so with __restrict spares
  // the vector loops a run-time overlap check.
  template <WordPrecision P>
  static void step(float* acc, std::int32_t n, float s, const float* r, float d,
                   float* __restrict y) noexcept {
    // Decided once, before any output: a strict test against +0.0, so -0.0, negatives and
    // NaN carry on, while every positive value up to +inf dumps.
    const float f = d > 0.0f ? 0.0f : 1.0f;

    // All sums first. Under Single the product and the sum are each rounded to single by
    // the float operations themselves (no contraction into a fused multiply-add: the build
    // forbids it), and toSingle of a float is exact. Under Double the product of two floats
    // is exact in double, the sum is rounded to double, and toSingle is the one rounding to
    // single precision.
    //
    // Both passes run in whole groups of kLanes, each a loop of fixed trip count, then the
    // rest one by one: at -O2 the compiler vectorises only loops that need no scalar
    // remainder, and a group of four floats fills one SSE register. The bound is written
    // as n - i so that an n near INT32_MAX cannot overflow.
    const WorkT<P> sw = work<P>(s);
    std::int32_t i = 0;
    for (; n - i >= kLanes; i += kLanes) {
      for (std::int32_t k = i; k < i + kLanes; ++k) {
        y[k] = toSingle(sw * work<P>(r[k]) + work<P>(acc[k]));
      }
    }
    for (; i < n; ++i) y[i] = toSingle(sw * work<P>(r[i]) + work<P>(acc[i]));

    // Then all accumulators, from the sums as stored. Clearing is a multiplication by 0.0,
    // not a store of zero: it keeps the sign of a negative sum and turns an infinite or NaN
    // sum into NaN, which only reset clears. Exact under either precision, since f is 0 or 1.
    i = 0;
    for (; n - i >= kLanes; i += kLanes) {
      for (std::int32_t k = i; k < i + kLanes; ++k) acc[k] = y[k] * f;
    }
    for (; i < n; ++i) acc[i] = y[i] * f;
  }

 private:
  static constexpr std::int32_t kLanes = 4;
};

}  // namespace galileo
