#include "nav/fec.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace galtrack::nav {
namespace {

constexpr int kStates = 64;

// The two output symbols (logic values, inverted G2 applied) for each 7-bit register value:
// bit 1 holds G1, bit 0 holds G2.
constexpr std::array<std::uint8_t, 128> makeOutputTable() {
  std::array<std::uint8_t, 128> table{};
  for (unsigned reg = 0; reg < 128; ++reg) {
    const unsigned g1 = std::popcount(reg & kG1Mask) & 1u;
    const unsigned g2 = (std::popcount(reg & kG2Mask) & 1u) ^ 1u;
    table[reg] = static_cast<std::uint8_t>((g1 << 1) | g2);
  }
  return table;
}
constexpr auto kOutputs = makeOutputTable();

// Correlation of the received pair with the expected logic pair (positive confidence for 0).
inline std::int32_t branchMetric(std::uint8_t outputs, std::int32_t s1, std::int32_t s2) {
  return ((outputs & 2u) ? -s1 : s1) + ((outputs & 1u) ? -s2 : s2);
}

}  // namespace

void convolutionalEncode(std::span<const Bit> bits, std::span<Bit> symbols) {
  if (symbols.size() != 2 * bits.size()) throw std::invalid_argument("convolutionalEncode: symbols must hold two per bit");
  unsigned reg = 0;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    reg = ((reg << 1) | (bits[i] & 1u)) & 0x7Fu;
    symbols[2 * i] = static_cast<Bit>(kOutputs[reg] >> 1);
    symbols[2 * i + 1] = static_cast<Bit>(kOutputs[reg] & 1u);
  }
}

void ViterbiDecoder::decode(std::span<const SoftSymbol> symbols, std::span<Bit> bits) {
  const std::size_t n = bits.size();
  if (n > static_cast<std::size_t>(kMaxBits) || symbols.size() != 2 * n)
    throw std::invalid_argument("ViterbiDecoder: block too long or symbols not two per bit");

  // Unreachable states start far below any reachable metric; the spread of reachable
  // metrics (at most 2 * 127 per bit) can never close the gap within one block.
  constexpr std::int32_t kUnreachable = std::numeric_limits<std::int32_t>::min() / 4;
  std::array<std::int32_t, kStates> metric{};
  metric.fill(kUnreachable);
  metric[0] = 0;
  std::array<std::int32_t, kStates> next{};

  for (std::size_t t = 0; t < n; ++t) {
    const std::int32_t s1 = symbols[2 * t];
    const std::int32_t s2 = symbols[2 * t + 1];
    std::uint64_t decision = 0;
    for (unsigned state = 0; state < kStates; ++state) {
      // The two states that lead here differ only in the oldest bit they hold.
      const unsigned from0 = state >> 1;
      const unsigned from1 = from0 | 32u;
      const unsigned bit = state & 1u;
      const std::int32_t m0 = metric[from0] + branchMetric(kOutputs[(from0 << 1) | bit], s1, s2);
      const std::int32_t m1 = metric[from1] + branchMetric(kOutputs[((from1 << 1) | bit) & 0x7Fu], s1, s2);
      if (m1 > m0) {
        next[state] = m1;
        decision |= std::uint64_t{1} << state;
      } else {
        next[state] = m0;
      }
    }
    decisions_[t] = decision;
    metric = next;
  }

  unsigned state = 0;  // the tail bits bring the encoder back to zero
  for (std::size_t t = n; t-- > 0;) {
    bits[t] = static_cast<Bit>(state & 1u);
    state = (state >> 1) | (static_cast<unsigned>((decisions_[t] >> state) & 1u) << 5);
  }
}

void encodePagePart(std::span<const Bit> bits, std::span<std::int8_t> levels, int columns) {
  constexpr std::size_t kMaxSymbols = 2 * ViterbiDecoder::kMaxBits;
  const std::size_t count = 2 * bits.size();
  if (count > kMaxSymbols || levels.size() != count || count != static_cast<std::size_t>(columns * kInterleaverRows))
    throw std::invalid_argument("encodePagePart: sizes do not match the interleaver");
  std::array<Bit, kMaxSymbols> coded{};
  std::array<Bit, kMaxSymbols> sent{};
  convolutionalEncode(bits, std::span(coded).first(count));
  interleave<Bit>(std::span(coded).first(count), std::span(sent).first(count), columns, kInterleaverRows);
  for (std::size_t i = 0; i < count; ++i) levels[i] = sent[i] ? -1 : 1;
}

void quantiseSymbols(std::span<const double> symbols, std::span<SoftSymbol> soft) {
  double sumAbs = 0.0;
  for (const double x : symbols) sumAbs += std::fabs(x);
  const double meanAbs = symbols.empty() ? 0.0 : sumAbs / static_cast<double>(symbols.size());
  constexpr double kMeanLevel = 32.0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    double q = meanAbs > 0.0 ? std::nearbyint(symbols[i] / meanAbs * kMeanLevel) : 0.0;
    if (!(q <= kSoftSymbolMax)) q = std::isnan(q) ? 0.0 : kSoftSymbolMax;
    if (q < -kSoftSymbolMax) q = -kSoftSymbolMax;
    soft[i] = static_cast<SoftSymbol>(q);
  }
}

void decodePagePart(std::span<const double> symbols, std::span<Bit> bits, int columns, ViterbiDecoder& viterbi) {
  constexpr std::size_t kMaxSymbols = 2 * ViterbiDecoder::kMaxBits;
  const std::size_t count = symbols.size();
  if (count > kMaxSymbols || bits.size() * 2 != count || count != static_cast<std::size_t>(columns * kInterleaverRows))
    throw std::invalid_argument("decodePagePart: sizes do not match the interleaver");
  std::array<SoftSymbol, kMaxSymbols> soft{};
  std::array<SoftSymbol, kMaxSymbols> ordered{};
  quantiseSymbols(symbols, std::span(soft).first(count));
  deinterleave<SoftSymbol>(std::span(soft).first(count), std::span(ordered).first(count), columns, kInterleaverRows);
  viterbi.decode(std::span(ordered).first(count), bits);
}

}  // namespace galtrack::nav
