#include "nav/ephemeris.hpp"

#include <algorithm>

namespace galtrack::nav {

bool EphemerisAssembler::accept(const DecodedFields& fields) {
  applyFields(fields, latest_);
  const auto* iod = fields.find(&NavParameters::iod_nav);
  if (fields.type < 1 || fields.type > kSetTypes || iod == nullptr) return false;
  const int iod_now = static_cast<int>(iod->raw);
  const bool was_complete = std::all_of(iod_.begin(), iod_.end(), [iod_now](int i) { return i == iod_now; });
  iod_[static_cast<std::size_t>(fields.type - 1)] = iod_now;
  const bool now_complete = std::all_of(iod_.begin(), iod_.end(), [iod_now](int i) { return i == iod_now; });
  if (now_complete) complete_ = latest_;
  return now_complete && !was_complete;
}

}  // namespace galtrack::nav
