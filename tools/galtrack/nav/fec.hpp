// Forward error correction of the Galileo navigation pages: the rate-1/2, constraint-length-7
// convolutional code (G1 = 171 octal, then G2 = 133 octal inverted), its soft-decision
// Viterbi decoder, and the block interleaver that spreads each page part over time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "nav/bits.hpp"

namespace galtrack::nav {

// A received symbol as a signed confidence: positive means logic 0 (signal level +1),
// negative logic 1, magnitude the confidence. Quantised to -127..127 before decoding.
using SoftSymbol = std::int16_t;
inline constexpr SoftSymbol kSoftSymbolMax = 127;

inline constexpr int kTailBits = 6;

// The generators as masks over the encoder register, whose bit 0 holds the newest input
// bit and bit 6 the input of six steps earlier (the octal forms read the other way).
inline constexpr unsigned kG1Mask = 0x4F;  // 171 octal
inline constexpr unsigned kG2Mask = 0x6D;  // 133 octal

// Encodes `bits` (tail included) from the zero state into 2 * bits.size() logic-valued
// symbols: G1 then inverted G2 for each bit.
void convolutionalEncode(std::span<const Bit> bits, std::span<Bit> symbols);

// Maximum-likelihood decoding of one terminated block (starting and ending in the zero
// state). Holds its survivor memory inline, so decoding allocates nothing.
class ViterbiDecoder {
 public:
  static constexpr int kMaxBits = 244;  // the longest page part, F/NAV, tail included

  // symbols.size() == 2 * bits.size() <= 2 * kMaxBits; writes every bit, tail included.
  void decode(std::span<const SoftSymbol> symbols, std::span<Bit> bits);

 private:
  std::array<std::uint64_t, kMaxBits> decisions_{};  // bit s of step t: survivor into s
};

// The block interleaver: symbols are written column by column into `columns` columns of
// `rows` symbols and sent row by row.
template <class T>
void interleave(std::span<const T> in, std::span<T> out, int columns, int rows) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) out[r * columns + c] = in[c * rows + r];
}

template <class T>
void deinterleave(std::span<const T> in, std::span<T> out, int columns, int rows) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) out[c * rows + r] = in[r * columns + c];
}

inline constexpr int kInterleaverRows = 8;

// A page part from bits to transmitted signal levels (+1 for logic 0): encode, interleave.
// levels.size() == 2 * bits.size() == 8 * columns.
void encodePagePart(std::span<const Bit> bits, std::span<std::int8_t> levels, int columns);

// The inverse for received soft symbols, polarity already resolved: quantise, de-interleave,
// decode. bits.size() * 2 == symbols.size() == 8 * columns.
void decodePagePart(std::span<const double> symbols, std::span<Bit> bits, int columns, ViterbiDecoder& viterbi);

// Soft symbols scaled so that the mean magnitude of the block is 32, clipped to +-127:
// room for the strong symbols of a noisy block without letting one dominate.
void quantiseSymbols(std::span<const double> symbols, std::span<SoftSymbol> soft);

}  // namespace galtrack::nav
