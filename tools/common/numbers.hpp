// Numbers as text that reads back to the same bits, for every output both tools write.
#pragma once

#include <string>

namespace toolkit {

// Shortest decimal that reads back to the same value: "-0", "inf", "-inf", "nan", "-nan";
// a NaN with a payload other than the quiet bit alone appends it, "nan(0x1)", so that
// every bit pattern survives. Writes at most kMaxNumberChars characters, returns the end.
constexpr int kMaxNumberChars = 48;
char* formatNumber(char* out, float value);
char* formatNumber(char* out, double value);
std::string formatNumber(double value);

// The inverse of formatNumber (also accepts any text std::from_chars takes). Returns false
// for text that is not a number as a whole.
bool parseNumber(const char* first, const char* last, float& value);
bool parseNumber(const char* first, const char* last, double& value);

}  // namespace toolkit
