// The carrier wipe-off of a frame, in each kind of lanes this CPU runs, against the
// per-sample path's expressions, to the bit: lengths around the lane widths, and samples
// and replicas with zeros of both signs, infinities and the largest values, whose products
// overflow.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "carrier_wipe.hpp"
#include "lanes.hpp"

namespace galtrack {
namespace {

TEST(CarrierWipe, LanesGiveThePerSampleProducts) {
  std::mt19937 rng(3);
  const float kEdges[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(), 1e-41f};
  const auto value = [&]() {
    if (std::bernoulli_distribution(0.05)(rng)) return kEdges[std::uniform_int_distribution<int>(0, 5)(rng)];
    return std::uniform_real_distribution<float>(-130.0f, 130.0f)(rng);
  };
  const float kLevels[] = {3.0f, 2.0f, 0.0f, -0.0f, -2.0f, -3.0f};
  const auto level = [&]() { return kLevels[std::uniform_int_distribution<int>(0, 5)(rng)]; };
  for (const int n : {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 1000}) {
    std::vector<float> x(2 * static_cast<std::size_t>(n)), c(n), s(n);
    for (float& v : x) v = value();
    for (int k = 0; k < n; ++k) {
      c[k] = level();
      s[k] = level();
    }
    for (const galileo::SimdLanes lanes : lanesOfThisCpu()) {
      SCOPED_TRACE(nameOf(lanes));
      std::vector<float> wi(n, -7.0f), wq(n, -7.0f);
      wipeComplex(x.data(), c.data(), s.data(), wi.data(), wq.data(), n, lanes);
      for (int k = 0; k < n; ++k) {
        const float i = x[2 * k], q = x[2 * k + 1];
        const float wantI = i * c[k] - q * s[k];
        const float wantQ = i * s[k] + q * c[k];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(wi[k]), std::bit_cast<std::uint32_t>(wantI)) << "n " << n << ", I of " << k;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(wq[k]), std::bit_cast<std::uint32_t>(wantQ)) << "n " << n << ", Q of " << k;
      }
    }
  }
}

}  // namespace
}  // namespace galtrack
