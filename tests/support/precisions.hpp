// The two word precisions as types, for the typed test suites that run an engine under
// both. At global scope so that the type name a test name carries is just this name.
#pragma once

#include <gtest/gtest.h>

#include "word_precision.hpp"

struct DoublePrecision {
  static constexpr galileo::WordPrecision value = galileo::WordPrecision::Double;
};
struct SinglePrecision {
  static constexpr galileo::WordPrecision value = galileo::WordPrecision::Single;
};
using BothPrecisions = ::testing::Types<DoublePrecision, SinglePrecision>;
