// CRC-24Q (generator 0x1864CFB, register starting at zero, no reflection, no final
// inversion), the check of every Galileo I/NAV and F/NAV page.
#pragma once

#include <cstdint>
#include <span>

#include "nav/bits.hpp"

namespace galtrack::nav {

inline constexpr std::uint32_t kCrc24qPolynomial = 0x864CFBu;  // x^24 implied

// The CRC of a bit sequence of any length. Leading zero bits do not change it, which is
// why a byte-oriented implementation may pad a message on the left.
inline std::uint32_t crc24q(std::span<const Bit> bits) {
  std::uint32_t crc = 0;
  for (const Bit b : bits) {
    const bool feedback = (((crc >> 23) ^ b) & 1u) != 0;
    crc = (crc << 1) & 0xFFFFFFu;
    if (feedback) crc ^= kCrc24qPolynomial;
  }
  return crc;
}

}  // namespace galtrack::nav
