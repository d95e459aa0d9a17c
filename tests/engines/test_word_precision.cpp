// The shared numeric helpers of the engines.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "word_precision.hpp"

namespace {

using namespace galileo;

// The direct construction of whole powers must be bit-identical to the libm route it
// replaces, across and beyond the normal single range, and pow must still answer the rest.
TEST(PowerOfTwo, IsTheSinglePrecisionRoundingOfPow) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> exponents;
  for (int n = -200; n <= 200; ++n) exponents.push_back(n);
  for (double x : {0.5, 31.75, -3.25, -126.5, 127.5, -149.0, -150.0, 1e10, -1e10, inf, -inf, std::nan("")})
    exponents.push_back(x);
  for (double x : exponents) {
    const float want = toSingle(std::pow(2.0, x));
    const float got = powerOfTwo(x);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << "2^" << x;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << "2^" << x;
    }
  }
}

TEST(SamplePeriod, FollowsThePrecision) {
  EXPECT_EQ(samplePeriod<WordPrecision::Double>(16368000.0f), 6.109481915933529e-08);
  EXPECT_EQ(samplePeriod<WordPrecision::Single>(16368000.0f), 6.109481631710878e-08);
}

}  // namespace
