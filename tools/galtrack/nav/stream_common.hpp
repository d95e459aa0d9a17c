// What the I/NAV and F/NAV streams share: the receivers' counters, the sync pattern
// helpers, taking the time from a page, and the transmitters' page-by-page symbol output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "nav/bits.hpp"
#include "nav/fields.hpp"
#include "nav/gst.hpp"

namespace galtrack::nav {

struct NavCounters {
  int pages = 0;            // pages whose CRC passed
  int crc_failures = 0;     // complete pages whose CRC failed; never used
  int parts_discarded = 0;  // page parts lost to a polarity turn or a lost page sync
  int unpaired_parts = 0;   // I/NAV: an odd part without its even part, or the reverse
  int alert_parts = 0;      // I/NAV alert pages, not decoded
  int sync_losses = 0;      // page synchronisation dropped for want of sync patterns
  int resets = 0;           // resets by the caller (loss of lock)
};

// A sync pattern written as '0'/'1' characters, as the ICD prints it.
template <std::size_t N>
constexpr std::array<Bit, N> patternBits(const char (&text)[N + 1]) {
  std::array<Bit, N> bits{};
  for (std::size_t i = 0; i < N; ++i) bits[i] = text[i] == '1' ? 1 : 0;
  return bits;
}

// Appends the sync pattern as signal levels (+1 for logic 0).
template <std::size_t N>
std::span<std::int8_t> writeSyncLevels(const std::array<Bit, N>& pattern, std::span<std::int8_t> out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = pattern[i] ? -1 : 1;
  return out.subspan(N);
}

// Sets the clock from a checked page whose WN and TOW are those of its first symbol.
inline void setClockFromPage(GstClock& clock, const DecodedFields& fields, std::int64_t start_symbol) {
  const auto* wn = fields.find(&NavParameters::wn);
  const auto* tow = fields.find(&NavParameters::tow_s);
  if (wn == nullptr || tow == nullptr || tow->raw >= 604800) return;
  clock.set(start_symbol, Gst{static_cast<int>(wn->raw), tow->raw * 1000});
}

// Hands out the symbol levels of one page after another. Derived::buildPage() fills levels_
// for the page that starts at page_start_, from params_ stamped with that page's WN and TOW.
template <class Derived, int SymbolMs, int PageSymbols>
class PagedTransmitter {
 public:
  static constexpr int kPageMs = SymbolMs * PageSymbols;

  std::int8_t next() {
    if (position_ == PageSymbols) {
      startPage(addMs(page_start_, kPageMs));
      position_ = 0;
    }
    return levels_[static_cast<std::size_t>(position_++)];
  }

  // The GST of the first symbol of the page of the symbol last returned.
  Gst pageStart() const { return page_start_; }
  // Symbols of the current page sent so far, 1..PageSymbols once next() has been called.
  int symbolsIntoPage() const { return position_; }

 protected:
  explicit PagedTransmitter(const NavParameters& params) : params_(params) {}

  // Starts at a symbol boundary, inside whichever page that falls in.
  void begin(Gst start, const char* signal) {
    if (start.tow_ms < 0 || start.tow_ms >= kWeekMs || start.tow_ms % SymbolMs != 0 || start.wn < 0)
      throw std::invalid_argument(std::string(signal) + " start time must be a symbol boundary within the week");
    startPage(Gst{start.wn, start.tow_ms - start.tow_ms % kPageMs});
    position_ = static_cast<int>((start.tow_ms - page_start_.tow_ms) / SymbolMs);
  }

  NavParameters params_;
  std::array<std::int8_t, PageSymbols> levels_{};
  Gst page_start_{};

 private:
  void startPage(Gst start) {
    page_start_ = start;
    params_.wn = start.wn % 4096;  // the broadcast week number wraps
    params_.tow_s = static_cast<double>(start.tow_ms / 1000);
    static_cast<Derived&>(*this).buildPage();
  }

  int position_ = 0;
};

}  // namespace galtrack::nav
