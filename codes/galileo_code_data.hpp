// Raw code data compiled in from data/galileo (see generate_code_data.cmake).
#pragma once

namespace galcodes::data {
inline constexpr int kPrns = 50;
// The lines of one data file, PRN 1 first, under the name of its code.
struct Listing {
  const char* name;
  const char* const* lines;  // kPrns lines
};
// Primary codes: one line of the ICD's hex listing per PRN, most significant bit first.
extern const Listing kPrimaryHex[];
extern const int kPrimaryHexCount;
// Secondary codes of their own for each PRN, written as '0'/'1', first chip first.
extern const Listing kSecondaryBits[];
extern const int kSecondaryBitsCount;
}  // namespace galcodes::data
