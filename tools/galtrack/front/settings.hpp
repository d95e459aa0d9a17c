// Every setting of a run, as the summary and the MAT-file record it.
#pragma once

#include <nlohmann/json.hpp>

#include "channel.hpp"
#include "options.hpp"

namespace galtrack {

// By name (valid MATLAB identifiers, units in the names): what was asked for and, where a
// default stood in, the value used. An option of the other source is null.
nlohmann::json runSettings(const Options& o, const ChannelConfig& cfg);

}  // namespace galtrack
