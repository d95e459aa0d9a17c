// Galileo open-service spreading codes (E1-B, E1-C, E5a-I, E5a-Q) of PRN 1..50, built from
// the ICD's code listings in data/galileo. Chips are levels: logic 0 is +1.0f, logic 1 -1.0f.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace galcodes {

enum class Code { E1B, E1C, E5aI, E5aQ };

// Accepts "e1b", "e1c", "e5ai", "e5aq" in any letter case.
std::optional<Code> parseCode(std::string_view name);
// Lower-case name, the inverse of parseCode.
std::string_view codeName(Code code);
// 4092 for the E1 codes, 10230 for the E5a codes.
int codeLength(Code code);

constexpr int kMaxPrn = 50;

// The primary code of a PRN as chip levels, first chip first.
// Throws std::out_of_range for prn outside 1..kMaxPrn.
std::vector<float> primaryCode(Code code, int prn);

// Secondary code chips (+1/-1), one per primary code period: E1-C CS25, E5a-I CS20,
// E5a-Q CS100 of that PRN; E1-B has none and gives an empty vector.
// Throws std::out_of_range for prn outside 1..kMaxPrn.
std::vector<float> secondaryCode(Code code, int prn);

}  // namespace galcodes
