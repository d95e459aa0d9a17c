// CRC-24Q, the convolutional code and the interleaver against independent references:
// the CRC's published check value, the generators' impulse responses read off their octal
// forms, and (64-bit builds) libfec's and RTKLIB's implementations.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "nav/crc24q.hpp"
#include "nav/fec.hpp"

#ifdef GALTRACK_NAV_REFERENCE_LIBS
extern "C" {
#include <fec.h>
unsigned int rtk_crc24q(const unsigned char* buff, int len);  // RTKLIB, no header shipped

// RTKLIB leaves its progress callbacks to the program that links it.
struct rtklib_time { long time; double sec; };
int showmsg(const char*, ...) { return 0; }
void settspan(rtklib_time, rtklib_time) {}
void settime(rtklib_time) {}
}
#endif

namespace nav = galtrack::nav;
using nav::Bit;

namespace {

std::vector<Bit> bitsOfBytes(const std::vector<unsigned char>& bytes) {
  std::vector<Bit> bits;
  for (unsigned char b : bytes)
    for (int i = 7; i >= 0; --i) bits.push_back(static_cast<Bit>((b >> i) & 1));
  return bits;
}

std::vector<Bit> randomBits(std::mt19937& rng, int n, int zeroTail) {
  std::vector<Bit> bits(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n - zeroTail; ++i) bits[static_cast<std::size_t>(i)] = static_cast<Bit>(rng() & 1u);
  return bits;
}

std::vector<nav::SoftSymbol> hardSoft(const std::vector<Bit>& symbols) {
  std::vector<nav::SoftSymbol> soft;
  for (Bit s : symbols) soft.push_back(s ? -100 : 100);
  return soft;
}

TEST(Crc24q, GivesThePublishedCheckValue) {
  const std::vector<unsigned char> ascii{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(nav::crc24q(bitsOfBytes(ascii)), 0xCDE703u);
  EXPECT_EQ(nav::crc24q(std::vector<Bit>{}), 0u);
}

TEST(Crc24q, MessageWithItsCrcAppendedLeavesZero) {
  std::mt19937 rng(7);
  auto bits = randomBits(rng, 196, 0);
  const std::uint32_t crc = nav::crc24q(bits);
  for (int i = 23; i >= 0; --i) bits.push_back(static_cast<Bit>((crc >> i) & 1));
  EXPECT_EQ(nav::crc24q(bits), 0u);
  bits[100] ^= 1;
  EXPECT_NE(nav::crc24q(bits), 0u);
}

TEST(ConvolutionalCode, ImpulseResponsesAreTheOctalGeneratorsWithG2Inverted) {
  // A single 1 moves through the register: G1 = 171 octal gives 1111001, G2 = 133 octal
  // gives 1011011, sent inverted; G1 comes first in every pair.
  std::vector<Bit> bits{1, 0, 0, 0, 0, 0, 0};
  std::vector<Bit> symbols(14);
  nav::convolutionalEncode(bits, symbols);
  const std::vector<Bit> g1{1, 1, 1, 1, 0, 0, 1};
  const std::vector<Bit> g2{1, 0, 1, 1, 0, 1, 1};
  for (int t = 0; t < 7; ++t) {
    EXPECT_EQ(symbols[static_cast<std::size_t>(2 * t)], g1[static_cast<std::size_t>(t)]) << "step " << t;
    EXPECT_EQ(symbols[static_cast<std::size_t>(2 * t + 1)], 1 - g2[static_cast<std::size_t>(t)]) << "step " << t;
  }
}

TEST(Viterbi, CorrectsSpreadSymbolErrorsAndWeakSymbols) {
  std::mt19937 rng(3);
  nav::ViterbiDecoder viterbi;
  for (int n : {120, 244}) {
    const auto bits = randomBits(rng, n, nav::kTailBits);
    std::vector<Bit> symbols(static_cast<std::size_t>(2 * n));
    nav::convolutionalEncode(bits, symbols);
    auto soft = hardSoft(symbols);
    for (std::size_t i = 5; i < soft.size(); i += 23) soft[i] = static_cast<nav::SoftSymbol>(-soft[i]);  // wrong
    for (std::size_t i = 11; i < soft.size(); i += 17) soft[i] = 0;  // erased
    std::vector<Bit> decoded(static_cast<std::size_t>(n));
    viterbi.decode(soft, decoded);
    EXPECT_EQ(decoded, bits) << n << " bits";
  }
}

TEST(Viterbi, RefusesBlocksItCannotHold) {
  nav::ViterbiDecoder viterbi;
  std::vector<nav::SoftSymbol> soft(2 * 245);
  std::vector<Bit> bits(245);
  EXPECT_THROW(viterbi.decode(soft, bits), std::invalid_argument);
  std::vector<Bit> odd(10);
  EXPECT_THROW(viterbi.decode(std::span(soft).first(21), odd), std::invalid_argument);
}

TEST(Interleaver, WritesColumnsOfEightAndSendsRows) {
  std::vector<int> coded(240), sent(240), back(240);
  for (int i = 0; i < 240; ++i) coded[static_cast<std::size_t>(i)] = i;
  nav::interleave<int>(coded, sent, 30, 8);
  // Row 0 carries the first symbol of every column, row 1 the second...
  EXPECT_EQ(sent[0], 0);
  EXPECT_EQ(sent[1], 8);
  EXPECT_EQ(sent[29], 232);
  EXPECT_EQ(sent[30], 1);
  nav::deinterleave<int>(sent, back, 30, 8);
  EXPECT_EQ(back, coded);
}

TEST(PagePart, SurvivesNoiseThroughEncodeAndDecode) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.6);
  nav::ViterbiDecoder viterbi;
  for (auto [bitsPerPart, columns] : {std::pair{120, 30}, std::pair{244, 61}}) {
    const auto bits = randomBits(rng, bitsPerPart, nav::kTailBits);
    std::vector<std::int8_t> levels(static_cast<std::size_t>(2 * bitsPerPart));
    nav::encodePagePart(bits, levels, columns);
    std::vector<double> received;
    for (auto l : levels) received.push_back(3.5 * (l + noise(rng)));  // any scale
    std::vector<Bit> decoded(bits.size());
    nav::decodePagePart(received, decoded, columns, viterbi);
    EXPECT_EQ(decoded, bits) << columns << " columns";
  }
}

TEST(Quantiser, ScalesToMeanMagnitudeAndClipsWithoutNaN) {
  const std::vector<double> in{1.0, -1.0, 3.0, -3.0, 100.0, -100.0, 0.0, std::nan("")};
  std::vector<nav::SoftSymbol> out(in.size());
  nav::quantiseSymbols(std::span(in).first(4), std::span(out).first(4));
  EXPECT_EQ(out[0], 16);
  EXPECT_EQ(out[3], -48);
  nav::quantiseSymbols(in, out);  // a NaN poisons the scale: every symbol erased, none invented
  for (auto s : out) EXPECT_EQ(s, 0);
  const std::vector<double> strong{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1000.0};
  std::vector<nav::SoftSymbol> clipped(strong.size());
  nav::quantiseSymbols(strong, clipped);
  EXPECT_EQ(clipped[7], 127);
}

#ifdef GALTRACK_NAV_REFERENCE_LIBS
TEST(ReferenceLibraries, RtklibCrc24qAgreesOnLeftPaddedBytes) {
  std::mt19937 rng(5);
  for (int n : {196, 214, 8, 1}) {
    const auto bits = randomBits(rng, n, 0);
    std::vector<Bit> padded((8 - n % 8) % 8, 0);
    padded.insert(padded.end(), bits.begin(), bits.end());
    std::vector<unsigned char> bytes(padded.size() / 8, 0);
    for (std::size_t i = 0; i < padded.size(); ++i) bytes[i / 8] = static_cast<unsigned char>(bytes[i / 8] | (padded[i] << (7 - i % 8)));
    EXPECT_EQ(nav::crc24q(bits), rtk_crc24q(bytes.data(), static_cast<int>(bytes.size()))) << n << " bits";
  }
}

// libfec's decoder, set to G1 then G2 inverted (its sign convention), given 0..255 soft
// symbols with 0 for a sure logic 0.
std::vector<Bit> libfecDecode(const std::vector<nav::SoftSymbol>& soft, int nbits) {
  int polys[2] = {V27POLYB, -V27POLYA};
  set_viterbi27_polynomial(polys);
  std::vector<unsigned char> symbols;
  for (auto s : soft) symbols.push_back(static_cast<unsigned char>(128 - s));
  void* vp = create_viterbi27(nbits - nav::kTailBits);
  init_viterbi27(vp, 0);
  update_viterbi27_blk(vp, symbols.data(), nbits);
  std::vector<unsigned char> packed(static_cast<std::size_t>(nbits + 7) / 8);
  chainback_viterbi27(vp, packed.data(), static_cast<unsigned>(nbits - nav::kTailBits), 0);
  delete_viterbi27(vp);
  std::vector<Bit> bits(static_cast<std::size_t>(nbits), 0);
  for (int i = 0; i < nbits - nav::kTailBits; ++i) bits[static_cast<std::size_t>(i)] = (packed[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
  return bits;
}

TEST(ReferenceLibraries, LibfecDecodesLikeOursAndNoBetter) {
  // Clean and noisy codewords (Eb/N0 about 2 dB, where blocks fail): libfec, reading the
  // generators in the same order and inversion, mostly agrees bit for bit; where it does
  // not, its reduced-precision path metrics lose, so it never fails fewer blocks.
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 0.8);
  nav::ViterbiDecoder viterbi;
  int differ = 0, ours_wrong = 0, libfec_wrong = 0;
  constexpr int kTrials = 400;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int n = trial % 2 ? 120 : 244;
    const bool clean = trial < 20;
    const auto bits = randomBits(rng, n, nav::kTailBits);
    std::vector<Bit> symbols(static_cast<std::size_t>(2 * n));
    nav::convolutionalEncode(bits, symbols);
    std::vector<double> received;
    for (Bit s : symbols) received.push_back((s ? -1.0 : 1.0) + (clean ? 0.0 : noise(rng)));
    std::vector<nav::SoftSymbol> soft(received.size());
    nav::quantiseSymbols(received, soft);
    std::vector<Bit> ours(static_cast<std::size_t>(n));
    viterbi.decode(soft, ours);
    const auto theirs = libfecDecode(soft, n);
    if (clean) {
      EXPECT_EQ(theirs, bits) << "clean trial " << trial;
    }
    differ += ours != theirs;
    ours_wrong += ours != bits;
    libfec_wrong += theirs != bits;
  }
  EXPECT_GT(ours_wrong, 10);  // the comparison covered wrong decisions
  EXPECT_LT(differ, kTrials / 10);
  EXPECT_LE(ours_wrong, libfec_wrong);
}
#endif

}  // namespace
