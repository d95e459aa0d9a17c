#include "band.hpp"

#include <string>

namespace galtrack {

const BandInfo& bandInfo(Band band) {
  // E1 OS: 1575.42 MHz, 4092 chips at 1.023 Mchip/s (4 ms), E1-B 250 sym/s = 1 per period.
  static const BandInfo e1{1575.42e6, 1.023e6, 4092, 4092 / 1.023e6, true,
                           galcodes::Code::E1B, galcodes::Code::E1C, 1};
  // E5a: 1176.45 MHz, 10230 chips at 10.23 Mchip/s (1 ms), E5a-I 50 sym/s = 20 periods.
  static const BandInfo e5a{1176.45e6, 10.23e6, 10230, 10230 / 10.23e6, false,
                            galcodes::Code::E5aI, galcodes::Code::E5aQ, 20};
  return band == Band::E1 ? e1 : e5a;
}

std::optional<Band> parseBand(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "e1") return Band::E1;
  if (lower == "e5a") return Band::E5a;
  return std::nullopt;
}

std::string_view bandName(Band band) { return band == Band::E1 ? "e1" : "e5a"; }

}  // namespace galtrack
