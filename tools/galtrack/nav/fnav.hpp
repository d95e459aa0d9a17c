// E5a-I F/NAV: symbol synchronisation on the CS20 secondary code, the receiver from symbols
// (50 per second) to checked pages with their transmit time, and the transmitter of a
// nominal page stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "nav/fec.hpp"
#include "nav/fields.hpp"
#include "nav/gst.hpp"
#include "nav/page_sync.hpp"
#include "nav/stream_common.hpp"

namespace galtrack::nav {

namespace fnav {
inline constexpr int kSymbolMs = 20;
inline constexpr int kSyncSymbols = 12;
inline constexpr int kPartSymbols = 488;
inline constexpr int kPageBits = 244;  // type, data, CRC, tail
inline constexpr int kPageSymbols = kSyncSymbols + kPartSymbols;  // 10 s
inline constexpr int kPageMs = kPageSymbols * kSymbolMs;
inline constexpr int kInterleaverColumns = 61;
inline constexpr int kCrcInputBits = 214;
inline constexpr std::array<Bit, kSyncSymbols> kSyncPattern = patternBits<kSyncSymbols>("101101110000");
// Sub-frame of 5 pages (50 s): page types 1 to 4, then one almanac page, 5 and 6 in turn.
inline constexpr int kSubframePages = 5;
}  // namespace fnav

// Finds the phase of a secondary code in one prompt per primary code period and sums each
// code period of prompts, weighted by the chips, into one symbol.
class SecondaryCodeSync {
 public:
  static constexpr int kChips = 20;
  // Symbols' worth of prompts over which the code phase is chosen.
  static constexpr int kSearchSymbols = 10;

  // chips: kChips levels (+1/-1), the first chip first. Throws std::invalid_argument otherwise.
  explicit SecondaryCodeSync(std::span<const float> chips);

  // True when this prompt completed a symbol; symbol() then holds it.
  bool push(double prompt);
  double symbol() const { return symbol_; }
  bool synchronised() const { return phase_ >= 0; }
  // Index (counted over every push) of the first prompt of the last symbol.
  std::int64_t symbolStartPrompt() const { return symbol_start_; }
  void reset();

 private:
  double correlation() const;  // the newest kChips prompts against the code

  std::array<double, kChips> chips_{};
  std::array<double, kChips> ring_{};
  std::array<double, kChips> energy_{};  // per phase: sum of |correlation|
  std::int64_t count_ = 0;
  std::int64_t search_start_ = 0;
  int phase_ = -1;  // count_ % kChips at which a symbol ends; -1 while searching
  double symbol_ = 0.0;
  std::int64_t symbol_start_ = 0;
};

struct FnavPage {
  int type = 0;
  std::array<Bit, fnav::kPageBits> bits{};  // page type first, CRC and tail included
  std::int64_t start_symbol = 0;            // first symbol of the page's sync pattern
  std::optional<Gst> gst;                   // GST at start_symbol as transmitted, once known
  DecodedFields fields;                     // count 0 for page types not decoded
};

class FnavReceiver {
 public:
  FnavReceiver() = default;

  // One symbol (20 ms), in any scale and either polarity. True when it completed a page
  // whose CRC passed; page() then holds it.
  bool push(double symbol);

  // Loss of lock: page synchronisation and time are given up and found again.
  void reset();

  const FnavPage& page() const { return page_; }
  const NavCounters& counters() const { return counters_; }
  bool pageSynchronised() const { return sync_.locked(); }
  std::optional<Gst> gstAtSymbol(std::int64_t index) const { return clock_.at(index); }

 private:
  void takeTime();

  PageSync<fnav::kSyncSymbols, fnav::kPartSymbols> sync_{fnav::kSyncPattern};
  ViterbiDecoder viterbi_;
  GstClock clock_{fnav::kSymbolMs};
  FnavPage page_;
  NavCounters counters_;
};

// E5a-I from prompts, one per 1 ms code period: the CS20 phase found, every symbol passed
// on to the page receiver, and the GST of the start of any code period once known.
class FnavPromptReceiver {
 public:
  explicit FnavPromptReceiver(std::span<const float> cs20) : code_(cs20) {}

  // True when this prompt completed a page whose CRC passed; page() then holds it.
  bool push(double prompt);
  // Loss of lock: the code phase, page synchronisation and time are sought again.
  void reset();

  const FnavPage& page() const { return pages_.page(); }
  const NavCounters& counters() const { return pages_.counters(); }
  bool codeSynchronised() const { return code_.synchronised(); }
  // The prompt (counted over every push) at which a symbol of the page receiver began.
  std::int64_t promptOfSymbol(std::int64_t symbol) const;
  // GST at the start of that prompt's code period as transmitted.
  std::optional<Gst> gstAtPrompt(std::int64_t prompt) const;

 private:
  SecondaryCodeSync code_;
  FnavReceiver pages_;
  std::int64_t symbols_ = 0;        // symbols passed on to pages_
  std::int64_t base_prompt_ = -1;   // first prompt of the first symbol since the phase was found
  std::int64_t base_symbol_ = 0;    // that symbol's index in pages_
};

// The page bits of one page type (CRC filled in, tail zero) from the parameters.
void buildFnavPage(const NavParameters& params, int type, std::span<Bit> page);

int fnavNominalPageType(std::int64_t page_tow_s);

// Transmits the nominal E5a-I F/NAV stream, one symbol level (+1 for logic 0) per 20 ms,
// before the secondary code. Pages carry the parameters given, with WN and TOW of the page.
class FnavTransmitter : public PagedTransmitter<FnavTransmitter, fnav::kSymbolMs, fnav::kPageSymbols> {
 public:
  // start.tow_ms must fall on a symbol boundary; throws std::invalid_argument otherwise
  // or when a parameter does not fit its field.
  FnavTransmitter(const NavParameters& params, Gst start);

  // The page of the symbol last returned by next().
  int pageType() const { return page_type_; }
  const std::array<Bit, fnav::kPageBits>& pageBits() const { return bits_; }

 private:
  friend class PagedTransmitter<FnavTransmitter, fnav::kSymbolMs, fnav::kPageSymbols>;
  void buildPage();

  std::array<Bit, fnav::kPageBits> bits_{};
  int page_type_ = 0;
};

}  // namespace galtrack::nav
