// Collects the checked words or pages of one signal into the latest complete ephemeris and
// clock set: the four types that carry them (I/NAV words 1 to 4, F/NAV pages 1 to 4), all
// of one issue of data.
#pragma once

#include <array>
#include <optional>

#include "nav/fields.hpp"

namespace galtrack::nav {

class EphemerisAssembler {
 public:
  // Takes every field of the word or page; true when it completed a set.
  bool accept(const DecodedFields& fields);

  // Everything received so far, whatever its issue of data.
  const NavParameters& latest() const { return latest_; }
  // The last set whose four types shared one IODnav, as it stood when completed.
  const std::optional<NavParameters>& complete() const { return complete_; }

 private:
  static constexpr int kSetTypes = 4;
  NavParameters latest_;
  std::array<int, kSetTypes> iod_{-1, -1, -1, -1};  // IODnav last seen in each type 1..4
  std::optional<NavParameters> complete_;
};

}  // namespace galtrack::nav
