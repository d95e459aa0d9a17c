// E1-B I/NAV: the receiver from prompt symbols (one per 4 ms code period) to checked words
// with their transmit time, and the transmitter of a nominal page stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "nav/fec.hpp"
#include "nav/fields.hpp"
#include "nav/gst.hpp"
#include "nav/page_sync.hpp"
#include "nav/stream_common.hpp"

namespace galtrack::nav {

namespace inav {
inline constexpr int kSymbolMs = 4;
inline constexpr int kSyncSymbols = 10;
inline constexpr int kPartSymbols = 240;
inline constexpr int kPartBits = 120;  // tail included
inline constexpr int kPageSymbols = 2 * (kSyncSymbols + kPartSymbols);  // even and odd parts, 2 s
inline constexpr int kPageMs = kPageSymbols * kSymbolMs;
inline constexpr int kInterleaverColumns = 30;
inline constexpr int kWordBits = 128;
inline constexpr int kCrcInputBits = 196;
inline constexpr std::array<Bit, kSyncSymbols> kSyncPattern = patternBits<kSyncSymbols>("0101100000");
// Sub-frame of 15 pages (30 s): the word type of each page. Words this transmitter does
// not simulate (reduced ephemeris, FEC2) leave their slots to spare words (type 0);
// almanac slots alternate between the pairs 7/8 and 9/10 from one sub-frame to the next.
inline constexpr int kSubframePages = 15;
inline constexpr std::array<int, kSubframePages> kNominalWords = {2, 4, 6, 7, 8, 0, 0, 0, 0, 0, 1, 3, 5, 0, 0};
}  // namespace inav

struct InavPage {
  int type = 0;
  std::array<Bit, inav::kWordBits> word{};  // word type first
  std::int64_t start_symbol = 0;            // first symbol of the even part's sync pattern
  std::optional<Gst> gst;                   // GST at start_symbol as transmitted, once known
  DecodedFields fields;                     // count 0 for word types not decoded
};

class InavReceiver {
 public:
  InavReceiver() = default;

  // One prompt symbol, in any scale and either polarity. True when it completed a page
  // whose CRC passed; page() then holds it.
  bool push(double prompt);

  // Loss of lock: page synchronisation and time are given up and found again.
  void reset();

  const InavPage& page() const { return page_; }
  const NavCounters& counters() const { return counters_; }
  bool pageSynchronised() const { return sync_.locked(); }
  // GST at the start of a symbol (counted from 0 over every push) as transmitted.
  std::optional<Gst> gstAtSymbol(std::int64_t index) const { return clock_.at(index); }

 private:
  bool completePage();
  void takeTime();

  PageSync<inav::kSyncSymbols, inav::kPartSymbols> sync_{inav::kSyncPattern};
  ViterbiDecoder viterbi_;
  std::array<Bit, inav::kPartBits> part_{};
  std::array<Bit, inav::kPartBits> even_{};
  std::int64_t even_start_ = 0;
  bool have_even_ = false;
  GstClock clock_{inav::kSymbolMs};
  InavPage page_;
  NavCounters counters_;
};

// The I/NAV page parts of one word, as bits with tail (CRC filled in).
void buildInavPageParts(std::span<const Bit> word, std::span<Bit> even, std::span<Bit> odd);

// Whether the CRC the odd part carries matches the bits it covers in both parts.
bool inavCrcPasses(std::span<const Bit> even, std::span<const Bit> odd);

// Transmits the nominal E1-B I/NAV stream of one satellite from a start time, one symbol
// level (+1 for logic 0) per code period. Each word carries the parameters given, with
// WN and TOW those of its page.
class InavTransmitter : public PagedTransmitter<InavTransmitter, inav::kSymbolMs, inav::kPageSymbols> {
 public:
  // start.tow_ms must fall on a symbol boundary; throws std::invalid_argument otherwise
  // or when a parameter does not fit its field.
  InavTransmitter(const NavParameters& params, Gst start);

  // The page of the symbol last returned by next().
  int pageType() const { return page_type_; }
  const std::array<Bit, inav::kWordBits>& pageWord() const { return word_; }

 private:
  friend class PagedTransmitter<InavTransmitter, inav::kSymbolMs, inav::kPageSymbols>;
  void buildPage();

  std::array<Bit, inav::kWordBits> word_{};
  int page_type_ = 0;
};

// The word type the nominal E1-B sub-frame puts in the page starting at that time of week.
int inavNominalWordType(std::int64_t page_tow_s);

}  // namespace galtrack::nav
