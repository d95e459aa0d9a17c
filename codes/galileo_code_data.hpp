// Raw code data compiled in from data/galileo (see generate_code_data.cmake).
#pragma once

namespace galcodes::data {
inline constexpr int kPrns = 50;
// One line of the ICD's hex listing per PRN, most significant bit first.
extern const char* const kE1bHex[kPrns];
extern const char* const kE1cHex[kPrns];
extern const char* const kE5aiHex[kPrns];
extern const char* const kE5aqHex[kPrns];
// CS100 of each PRN written as '0'/'1', first chip first.
extern const char* const kE5aqSecondaryBits[kPrns];
}  // namespace galcodes::data
