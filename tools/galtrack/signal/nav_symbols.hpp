// The navigation pages a simulated satellite transmits on its data component: E1-B I/NAV or
// E5a-I F/NAV in the nominal page order, from a synthetic ephemeris and the GST of code
// period 0.
#pragma once

#include "band.hpp"
#include "nav/fnav.hpp"
#include "nav/gst.hpp"
#include "nav/inav.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace galtrack {

// A plausible ephemeris for a Galileo satellite of that PRN, valid around `start`: every
// value fits its field, the clock and ephemeris share one reference time and IODnav.
nav::NavParameters syntheticEphemeris(int prn, nav::Gst start);

// One page as it went on air.
struct SentPage {
  int type = 0;               // I/NAV word type or F/NAV page type
  nav::Gst gst;               // GST of its first symbol (the even part's sync pattern on E1-B)
  std::int64_t firstSymbol;   // symbol index, 0 being the symbol of code period 0
  std::vector<nav::Bit> bits; // I/NAV: the 128-bit word; F/NAV: the 244 page bits
};

class NavSymbols {
 public:
  // Throws std::invalid_argument when periodZero is not on a symbol boundary.
  NavSymbols(Band band, const nav::NavParameters& params, nav::Gst periodZero);

  // Level (+1 for logic 0) of symbol `index`. Consecutive indices cost one step of the
  // transmitter; any other index starts it afresh.
  float level(std::int64_t index);
  // The same level, worked out afresh, so that it may be asked on any thread.
  float levelAt(std::int64_t index) const;
  nav::Gst gstOfSymbol(std::int64_t index) const { return nav::addMs(zero_, index * symbolMs_); }
  // The pages whose first symbol lies in [firstSymbol, endSymbol), and the page under way at
  // firstSymbol.
  std::vector<SentPage> pagesBetween(std::int64_t firstSymbol, std::int64_t endSymbol) const;
  int symbolMs() const { return symbolMs_; }

 private:
  Band band_;
  nav::NavParameters params_;
  nav::Gst zero_;
  int symbolMs_;
  int pageMs_;
  std::optional<nav::InavTransmitter> inav_;
  std::optional<nav::FnavTransmitter> fnav_;
  std::int64_t next_ = 0;  // the index the transmitters' next() returns
  float last_ = 1.0f;
};

}  // namespace galtrack
