#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/numbers.hpp"

namespace toolkit {

namespace {

template <class F, class U>
struct Layout {
  static constexpr int kMantissaBits = std::numeric_limits<F>::digits - 1;
  static constexpr U kMantissa = (U(1) << kMantissaBits) - 1;
  static constexpr U kQuiet = U(1) << (kMantissaBits - 1);
  static constexpr U kSign = U(1) << (sizeof(U) * 8 - 1);
  static constexpr U kExponent = ~(kSign | kMantissa);
};

template <class F, class U>
char* formatAny(char* out, F value) {
  using L = Layout<F, U>;
  if (value != value) {
    const U bits = std::bit_cast<U>(value);
    if (bits & L::kSign) *out++ = '-';
    std::memcpy(out, "nan", 3);
    out += 3;
    const U mantissa = bits & L::kMantissa;
    if (mantissa != L::kQuiet) {
      std::memcpy(out, "(0x", 3);
      out += 3;
      out = std::to_chars(out, out + 32, mantissa, 16).ptr;
      *out++ = ')';
    }
    return out;
  }
  return std::to_chars(out, out + kMaxNumberChars, value).ptr;
}

template <class F, class U>
bool parseAny(const char* first, const char* last, F& value) {
  using L = Layout<F, U>;
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) ++p;
  if (last - p >= 3 && std::memcmp(p, "nan", 3) == 0) {
    p += 3;
    U mantissa = L::kQuiet;
    if (p != last) {
      if (last - p < 5 || std::memcmp(p, "(0x", 3) != 0 || last[-1] != ')') return false;
      auto [end, ec] = std::from_chars(p + 3, last - 1, mantissa, 16);
      if (ec != std::errc() || end != last - 1 || mantissa == 0 || (mantissa & ~L::kMantissa)) return false;
    }
    value = std::bit_cast<F>(static_cast<U>((negative ? L::kSign : 0) | L::kExponent | mantissa));
    return true;
  }
  auto [end, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && end == last;
}

}  // namespace

char* formatNumber(char* out, float value) { return formatAny<float, uint32_t>(out, value); }
char* formatNumber(char* out, double value) { return formatAny<double, uint64_t>(out, value); }

std::string formatNumber(double value) {
  char buf[kMaxNumberChars];
  return std::string(buf, formatNumber(buf, value));
}

bool parseNumber(const char* first, const char* last, float& value) {
  return parseAny<float, uint32_t>(first, last, value);
}
bool parseNumber(const char* first, const char* last, double& value) {
  return parseAny<double, uint64_t>(first, last, value);
}

}  // namespace toolkit
