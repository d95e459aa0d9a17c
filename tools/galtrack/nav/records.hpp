// The records a receiver writes of the navigation message: one JSON object per checked
// page (nav.jsonl) and the ephemeris (ephemeris.json), every value with its unit.
#pragma once

#include <nlohmann/json.hpp>

#include "nav/fields.hpp"
#include "nav/fnav.hpp"
#include "nav/inav.hpp"

namespace galtrack::nav {

// {"prn", "signal": "e1", "wn", "tow" (s, at the first symbol of the even part's sync
// pattern, null while unknown), "type", "hex" (the 128-bit word), "fields"}.
nlohmann::json pageRecord(int prn, const InavPage& page);
// The same for "e5a"; "hex" is the 244-bit page, type first, CRC and tail included.
nlohmann::json pageRecord(int prn, const FnavPage& page);

// {"name": {"value": v, "unit": "s"}, ...}; "unit" left out for plain numbers.
nlohmann::json fieldsRecord(const DecodedFields& fields);

enum class NavSignal { E1, E5a };

// The fields of a complete set as that signal carries them, each under its ICD name: I/NAV
// words 1 to 5 (ephemeris, clock, ionosphere, group delays, health), F/NAV pages 1 to 4.
nlohmann::json ephemerisRecord(const NavParameters& params, NavSignal signal);

}  // namespace galtrack::nav
