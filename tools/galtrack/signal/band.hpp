// Signal parameters of the two Galileo open-service bands that the tracking program handles.
#pragma once

#include "galileo_codes.hpp"

#include <optional>
#include <string_view>

namespace galtrack {

enum class Band { E1, E5a };

struct BandInfo {
  double carrierHz;     // nominal carrier frequency
  double chipRateHz;    // nominal primary chip rate
  int codeLength;       // chips per primary code period
  double codePeriodS;   // codeLength / chipRateHz
  bool boc;             // BOC(1,1) sine-phased subcarrier on both components
  galcodes::Code data;  // data component: E1-B, E5a-I
  galcodes::Code pilot; // pilot component: E1-C, E5a-Q
  int symbolPeriods;    // primary code periods per navigation symbol on the data component
};

const BandInfo& bandInfo(Band band);

// "e1" or "e5a", any letter case.
std::optional<Band> parseBand(std::string_view name);
std::string_view bandName(Band band);

// The BOC(1,1) sine-phased subcarrier sign at a fractional chip position in [0, 1): +1 in
// the first half chip, -1 in the second, the same convention as our E1 code generator.
inline float bocSign(double chipFraction) { return chipFraction < 0.5 ? 1.0f : -1.0f; }

}  // namespace galtrack
