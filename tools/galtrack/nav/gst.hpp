// Galileo System Time of received symbols: once a page gives the time of week of one of its
// symbols, every other symbol of the same unbroken stream has a time too.
#pragma once

#include <cstdint>
#include <optional>

namespace galtrack::nav {

inline constexpr std::int64_t kWeekMs = 604800 * std::int64_t{1000};

struct Gst {
  int wn = 0;               // week number
  std::int64_t tow_ms = 0;  // time of week, 0 <= tow_ms < kWeekMs

  friend bool operator==(const Gst&, const Gst&) = default;
};

// Gst plus a signed number of milliseconds, carried across week boundaries.
inline Gst addMs(Gst t, std::int64_t ms) {
  std::int64_t tow = t.tow_ms + ms;
  std::int64_t weeks = tow / kWeekMs;
  tow %= kWeekMs;
  if (tow < 0) {
    tow += kWeekMs;
    --weeks;
  }
  return {t.wn + static_cast<int>(weeks), tow};
}

// Maps symbol indices of one stream to the GST at the start of each symbol as transmitted.
class GstClock {
 public:
  explicit GstClock(int symbol_ms) : symbol_ms_(symbol_ms) {}

  void set(std::int64_t symbol_index, Gst at_start) {
    ref_index_ = symbol_index;
    ref_ = at_start;
  }
  void clear() { ref_.reset(); }
  bool known() const { return ref_.has_value(); }

  std::optional<Gst> at(std::int64_t symbol_index) const {
    if (!ref_) return std::nullopt;
    return addMs(*ref_, (symbol_index - ref_index_) * symbol_ms_);
  }

 private:
  int symbol_ms_;
  std::int64_t ref_index_ = 0;
  std::optional<Gst> ref_;
};

}  // namespace galtrack::nav
