// Navigation bits as the decoder and encoder hold them: one bit per byte (0 or 1), in
// transmission order, so that the ICD's bit numbers index the array directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace galtrack::nav {

using Bit = std::uint8_t;

// The field of `width` bits (1..64) starting at bit `offset`, most significant bit first.
inline std::uint64_t readUnsigned(std::span<const Bit> bits, int offset, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 1) | (bits[offset + i] & 1u);
  return value;
}

// The same field read as a two's-complement number.
inline std::int64_t readSigned(std::span<const Bit> bits, int offset, int width) {
  const std::uint64_t raw = readUnsigned(bits, offset, width);
  const std::uint64_t sign = std::uint64_t{1} << (width - 1);
  return static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign);
}

// Writes the low `width` bits of `value` (two's complement for negative numbers). A field
// wider than 64 bits (a spare one) gets zeros above the value's 64: a shift by 64 or more
// is undefined.
inline void writeField(std::span<Bit> bits, int offset, int width, std::uint64_t value) {
  for (int i = 0; i < width; ++i) {
    const int shift = width - 1 - i;
    bits[offset + i] = shift < 64 ? static_cast<Bit>((value >> shift) & 1u) : Bit{0};
  }
}

// Upper-case hex, most significant bit first; a last partial digit is padded with zeros
// on the right, as the bits would be if the stream went on with zeros.
inline std::string toHex(std::span<const Bit> bits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve((bits.size() + 3) / 4);
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    unsigned nibble = 0;
    for (std::size_t j = 0; j < 4; ++j) nibble = (nibble << 1) | (i + j < bits.size() ? (bits[i + j] & 1u) : 0u);
    hex.push_back(kDigits[nibble]);
  }
  return hex;
}

}  // namespace galtrack::nav
