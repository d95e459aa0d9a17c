// What the transmitters put on air, rebuilt symbol by symbol from the Galileo OS SIS ICD's
// own definitions and nothing of the library but the page contents: the CRC as a
// polynomial remainder, the encoder from the octal generators, the interleaver from its
// rows and columns. A convention the library got the other way round (generator order or
// inversion, interleaver direction, CRC range or bit order) changes nearly every symbol.
//
// The facts, all from the Galileo OS SIS ICD, Issue 2.1:
//   - bit order: bit 0 of a field is its most significant and is sent first (the
//     bit-ordering convention)
//   - CRC-24Q: G(X) = (1 + X) P(X), P(X) = X^23 + X^17 + X^13 + X^12 + X^11 + X^9 + X^8 + X^7
//     + X^5 + X^3 + 1; the parity is the remainder of M(X) X^24 divided by G(X), M's first
//     bit the highest power (the CRC definition)
//   - convolutional code: rate 1/2, constraint length 7, G1 = 171 and G2 = 133 octal, G1's
//     symbol sent first, G2's inverted (the coding-parameters table and the coding-scheme
//     figure); each page part starts the encoder at zero and its 6 zero tail bits bring it
//     back
//   - block interleaver: symbols written into the columns of an 8-row matrix and read out
//     row by row; I/NAV 30 columns (240 symbols), F/NAV 61 columns (488 symbols)
//     (the block-interleaving parameters table)
//   - F/NAV nominal page layout: sync pattern 101101110000 (not encoded), then page type
//     (6) and navigation data (208) under the CRC (214 bits), CRC (24), tail (6)
//   - I/NAV nominal page layout on E1-B: even part first; each part a sync pattern
//     0101100000 (not encoded) and 120 bits. Even: even/odd = 0, page type = 0, data 1/2
//     (112), tail (6). Odd: even/odd = 1, page type = 0, data 2/2 (16), reserved 1 (40), SAR
//     (22), spare (2), CRC (24), reserved 2 (8), tail (6). The CRC covers the even part's
//     first 114 bits and the odd part's first 82 (196 bits), in that order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "nav/crc24q.hpp"
#include "nav/fnav.hpp"
#include "nav/inav.hpp"
#include "nav_fixture.hpp"

namespace nav = galtrack::nav;
using Bits = std::vector<int>;

namespace {

// G(X) = (1 + X) P(X) over GF(2), from the exponents of P.
Bits crcGenerator() {
  Bits p(24, 0);  // p[k]: coefficient of X^k
  for (int k : {23, 17, 13, 12, 11, 9, 8, 7, 5, 3, 0}) p[static_cast<std::size_t>(k)] = 1;
  Bits g(25, 0);
  for (int k = 0; k < 24; ++k) {
    g[static_cast<std::size_t>(k)] ^= p[static_cast<std::size_t>(k)];
    g[static_cast<std::size_t>(k + 1)] ^= p[static_cast<std::size_t>(k)];
  }
  return g;
}

// Remainder of M(X) X^24 by G(X): long division on the message followed by 24 zeros, the
// message's first bit the highest power. The 24 parity bits, highest power first.
Bits crcParity(const Bits& message) {
  const Bits g = crcGenerator();
  Bits work = message;
  work.resize(message.size() + 24, 0);
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (work[i] == 0) continue;
    for (int k = 0; k <= 24; ++k) work[i + static_cast<std::size_t>(k)] ^= g[static_cast<std::size_t>(24 - k)];
  }
  return Bits(work.end() - 24, work.end());
}

// Output symbol of a generator given in octal: its binary digits, most significant first,
// multiply the input bits from the newest to the one six steps back.
int generatorOutput(unsigned octal, const Bits& bits, std::size_t t) {
  int sum = 0;
  for (int k = 0; k < 7; ++k) {
    const bool tap = ((octal >> (6 - k)) & 1u) != 0;
    if (tap && t >= static_cast<std::size_t>(k)) sum ^= bits[t - static_cast<std::size_t>(k)];
  }
  return sum;
}

Bits encode(const Bits& bits) {
  Bits symbols;
  for (std::size_t t = 0; t < bits.size(); ++t) {
    symbols.push_back(generatorOutput(0171, bits, t));
    symbols.push_back(1 - generatorOutput(0133, bits, t));
  }
  return symbols;
}

// Sent symbol j sits in row j / columns and column j % columns; the columns were filled
// first, eight symbols each.
Bits interleave(const Bits& coded, int columns) {
  Bits sent(coded.size());
  for (std::size_t j = 0; j < sent.size(); ++j) {
    const std::size_t row = j / static_cast<std::size_t>(columns);
    const std::size_t column = j % static_cast<std::size_t>(columns);
    sent[j] = coded[column * 8 + row];
  }
  return sent;
}

// A page part on air as signal levels, +1 for logic 0: the sync pattern, then the part.
std::vector<int> onAir(std::string_view sync, const Bits& part, int columns) {
  std::vector<int> levels;
  for (char c : sync) levels.push_back(c == '1' ? -1 : 1);
  for (int s : interleave(encode(part), columns)) levels.push_back(s ? -1 : 1);
  return levels;
}

void append(Bits& to, const Bits& from) { to.insert(to.end(), from.begin(), from.end()); }
Bits zeros(int n) { return Bits(static_cast<std::size_t>(n), 0); }

template <class Tx>
std::vector<int> nextLevels(Tx& tx, int n) {
  std::vector<int> levels;
  for (int i = 0; i < n; ++i) levels.push_back(tx.next());
  return levels;
}

TEST(OnAir, CrcGeneratorIsTheProductOfItsFactors) {
  // (1 + X) P(X) multiplied out: X^24 + X^23 + X^18 + X^17 + X^14 + X^11 + X^10 + X^7 + X^6
  // + X^5 + X^4 + X^3 + X + 1, the library's constant with X^24 implied.
  const Bits g = crcGenerator();
  std::uint32_t low = 0;
  for (int k = 0; k < 24; ++k) low |= static_cast<std::uint32_t>(g[static_cast<std::size_t>(k)]) << k;
  EXPECT_EQ(g[24], 1);
  EXPECT_EQ(low, nav::kCrc24qPolynomial);
}

// Pages of several types, so that the CRC and data differ from one to the next.
class InavOnAir : public ::testing::TestWithParam<int> {};

TEST_P(InavOnAir, EveryPageSymbolIsTheIcdCodeOfItsWord) {
  const std::int64_t page_tow_s = GetParam();
  nav::InavTransmitter tx(navtest::syntheticEphemeris(), nav::Gst{1300, page_tow_s * 1000});
  const std::vector<int> sent = nextLevels(tx, nav::inav::kPageSymbols);
  const auto& word = tx.pageWord();
  const Bits w(word.begin(), word.end());

  Bits even{0, 0};
  even.insert(even.end(), w.begin(), w.begin() + 112);
  Bits odd{1, 0};
  odd.insert(odd.end(), w.begin() + 112, w.end());
  append(odd, zeros(40 + 22 + 2));  // reserved 1, SAR and spare: nothing to carry here
  Bits covered(even.begin(), even.end());
  append(covered, odd);
  ASSERT_EQ(covered.size(), 196u);
  append(odd, crcParity(covered));
  append(odd, zeros(8));  // reserved 2
  append(even, zeros(6));
  append(odd, zeros(6));
  ASSERT_EQ(even.size(), 120u);
  ASSERT_EQ(odd.size(), 120u);

  std::vector<int> expected = onAir("0101100000", even, 30);
  const std::vector<int> odd_levels = onAir("0101100000", odd, 30);
  expected.insert(expected.end(), odd_levels.begin(), odd_levels.end());
  EXPECT_EQ(sent, expected) << "word type " << tx.pageType();
}

// Word types 2, 4 and 1 (sub-frame pages 0, 1 and 10) and a spare word (page 5).
INSTANTIATE_TEST_SUITE_P(Pages, InavOnAir, ::testing::Values(0, 2, 10, 20));

class FnavOnAir : public ::testing::TestWithParam<int> {};

TEST_P(FnavOnAir, EveryPageSymbolIsTheIcdCodeOfItsPage) {
  const std::int64_t page_tow_s = GetParam();
  nav::FnavTransmitter tx(navtest::syntheticEphemeris(), nav::Gst{1300, page_tow_s * 1000});
  const std::vector<int> sent = nextLevels(tx, nav::fnav::kPageSymbols);
  const auto& bits = tx.pageBits();

  Bits page(bits.begin(), bits.begin() + 214);  // page type and navigation data
  append(page, crcParity(page));
  append(page, zeros(6));
  EXPECT_EQ(sent, onAir("101101110000", page, 61)) << "page type " << tx.pageType();
}

// Page types 1 to 4 and an almanac page (sub-frame pages 0 to 4, 10 s each).
INSTANTIATE_TEST_SUITE_P(Pages, FnavOnAir, ::testing::Values(0, 10, 20, 30, 40));

}  // namespace
