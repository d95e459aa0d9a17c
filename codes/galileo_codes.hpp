// Galileo open-service spreading codes of PRN 1..50, built from the ICD's code listings in
// data/galileo. Chips are levels: logic 0 is +1.0f, logic 1 -1.0f. Which codes there are,
// and their lengths, come from the table of signals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "galileo_signals.hpp"

namespace galcodes {

// Lower-case name, the inverse of parseCode.
std::string_view codeName(Code code);
// The names of every code, "e1b, e1c, ...", for messages.
std::string codeNames();
// Chips per primary code period: the code length of the code's signal.
int codeLength(Code code);

constexpr int kMaxPrn = 50;

// The primary code of a PRN as chip levels, first chip first.
// Throws std::out_of_range for prn outside 1..kMaxPrn.
std::vector<float> primaryCode(Code code, int prn);

// Secondary code chips (+1/-1), one per primary code period, of that PRN; empty for a
// code without one (E1-B).
// Throws std::out_of_range for prn outside 1..kMaxPrn.
std::vector<float> secondaryCode(Code code, int prn);

}  // namespace galcodes
