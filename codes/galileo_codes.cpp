#include "galileo_codes.hpp"

#include "galileo_code_data.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace galcodes {
namespace {

static_assert(data::kPrns == kMaxPrn);

void checkPrn(int prn) {
  if (prn < 1 || prn > kMaxPrn) {
    throw std::out_of_range("Galileo PRN " + std::to_string(prn) + " outside 1.." +
                            std::to_string(kMaxPrn));
  }
}

float level(bool logicOne) { return logicOne ? -1.0f : 1.0f; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;  // the generator admits only hex digits
}

// The line of a PRN in the listing of a code; a code of the table without compiled-in
// data is a build that lacks its data file, not a user's mistake.
const char* lineOf(const data::Listing* listings, int count, std::string_view name, int prn) {
  for (int k = 0; k < count; ++k) {
    if (name == listings[k].name) return listings[k].lines[prn - 1];
  }
  throw std::logic_error("no code data compiled in for " + std::string(name));
}

// Unpacks the first `chips` bits of a hex line; a line whose chip count is not a whole
// number of digits (E5a) ends in padding bits, which the count leaves out.
std::vector<float> unpackHex(std::string_view name, const char* hex, int chips) {
  if (std::strlen(hex) != static_cast<std::size_t>((chips + 3) / 4)) {
    throw std::logic_error("code data of " + std::string(name) + " does not hold " + std::to_string(chips) +
                           " chips a line");
  }
  std::vector<float> out(static_cast<std::size_t>(chips));
  for (int i = 0; i < chips; ++i) {
    const int digit = hexValue(hex[i / 4]);
    out[static_cast<std::size_t>(i)] = level(((digit >> (3 - i % 4)) & 1) != 0);
  }
  return out;
}

std::vector<float> unpackBits(std::string_view bits) {
  std::vector<float> out;
  out.reserve(bits.size());
  for (char c : bits) out.push_back(level(c == '1'));
  return out;
}

}  // namespace

std::string_view codeName(Code code) { return codeInfo(code).name; }

std::string codeNames() {
  std::string names;
  for (const CodeInfo& c : kCodes) {
    if (!names.empty()) names += ", ";
    names += c.name;
  }
  return names;
}

int codeLength(Code code) { return signalInfo(codeInfo(code).band).codeLength; }

std::vector<float> primaryCode(Code code, int prn) {
  checkPrn(prn);
  const std::string_view name = codeName(code);
  return unpackHex(name, lineOf(data::kPrimaryHex, data::kPrimaryHexCount, name, prn), codeLength(code));
}

std::vector<float> secondaryCode(Code code, int prn) {
  checkPrn(prn);
  const CodeInfo& c = codeInfo(code);
  if (c.secondaryPerPrn) return unpackBits(lineOf(data::kSecondaryBits, data::kSecondaryBitsCount, c.name, prn));
  return unpackBits(c.commonSecondary);
}

}  // namespace galcodes
