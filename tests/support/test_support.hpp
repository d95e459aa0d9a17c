// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace testsupport {

// The message of the exception of type E that f throws, or "(no error)".
template <class E>
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

inline std::string show(float x) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%a (0x%08x)", static_cast<double>(x), std::bit_cast<std::uint32_t>(x));
  return buf;
}

// Bit patterns, so that -0.0 where +0.0 belongs is a failure. Any NaN matches a NaN: the
// engines promise NaN, not a payload.
inline ::testing::AssertionResult same(float got, float want) {
  if (std::isnan(want) ? std::isnan(got) : std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got " << show(got) << ", want " << show(want);
}

}  // namespace testsupport
