// The signals galtrack tracks: the rows of the table of signals, under galtrack's names.
#pragma once

#include "galileo_codes.hpp"
#include "galileo_signals.hpp"

namespace galtrack {

using galcodes::Band;
using galcodes::parseBand;
using galcodes::SignalInfo;
using galcodes::signalInfo;

inline std::string_view bandName(Band band) { return signalInfo(band).name; }

// The BOC(1,1) sine-phased subcarrier sign at a fractional chip position in [0, 1): +1 in
// the first half chip, -1 in the second, the same convention as our E1 code generator.
inline float bocSign(double chipFraction) { return chipFraction < 0.5 ? 1.0f : -1.0f; }

}  // namespace galtrack
