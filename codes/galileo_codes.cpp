#include "galileo_codes.hpp"

#include "galileo_code_data.hpp"

#include <stdexcept>
#include <string>

namespace galcodes {
namespace {

static_assert(data::kPrns == kMaxPrn);

// The same for every PRN (ICD secondary code table).
constexpr std::string_view kCs25 = "0011100000001010110110010";
constexpr std::string_view kCs20 = "10000100001011101001";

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

// Unpacks the first `chips` bits of a hex line; the E5a lines end in two padding bits,
// which the chip count leaves out.
std::vector<float> unpackHex(const char* hex, int chips) {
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

std::optional<Code> parseCode(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "e1b") return Code::E1B;
  if (lower == "e1c") return Code::E1C;
  if (lower == "e5ai") return Code::E5aI;
  if (lower == "e5aq") return Code::E5aQ;
  return std::nullopt;
}

std::string_view codeName(Code code) {
  switch (code) {
    case Code::E1B: return "e1b";
    case Code::E1C: return "e1c";
    case Code::E5aI: return "e5ai";
    case Code::E5aQ: return "e5aq";
  }
  return "";
}

int codeLength(Code code) {
  return (code == Code::E1B || code == Code::E1C) ? 4092 : 10230;
}

std::vector<float> primaryCode(Code code, int prn) {
  checkPrn(prn);
  const int i = prn - 1;
  switch (code) {
    case Code::E1B: return unpackHex(data::kE1bHex[i], codeLength(code));
    case Code::E1C: return unpackHex(data::kE1cHex[i], codeLength(code));
    case Code::E5aI: return unpackHex(data::kE5aiHex[i], codeLength(code));
    case Code::E5aQ: return unpackHex(data::kE5aqHex[i], codeLength(code));
  }
  return {};
}

std::vector<float> secondaryCode(Code code, int prn) {
  checkPrn(prn);
  switch (code) {
    case Code::E1B: return {};
    case Code::E1C: return unpackBits(kCs25);
    case Code::E5aI: return unpackBits(kCs20);
    case Code::E5aQ: return unpackBits(data::kE5aqSecondaryBits[prn - 1]);
  }
  return {};
}

}  // namespace galcodes
