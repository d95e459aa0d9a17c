// sfsim's words for the toolkit's failures and numbers: a bad model is the toolkit's bad
// input (exit status 2), a failed run its run failure (exit status 1).
#pragma once

#include "common/failure.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace sfsim {

constexpr int kExitBadModel = toolkit::kExitBadInput;
constexpr int kExitRunFailed = toolkit::kExitRunFailed;

using toolkit::Failure;
using toolkit::formatNumber;
using toolkit::kMaxNumberChars;
using toolkit::parseNumber;

inline Failure badModel(const std::string& message) { return toolkit::badInput(message); }
inline Failure runFailed(const std::string& message) { return toolkit::runFailed(message); }

// The longest piece of the user's text an error message repeats, and that piece of a text
// as it is repeated: one line, cut and marked where it is longer.
constexpr std::size_t kMaxEcho = 60;
inline std::string excerpt(std::string_view text) { return toolkit::escapedForLine(text, kMaxEcho); }
inline std::string inQuotes(std::string_view text) { return toolkit::quotedForLine(text, kMaxEcho); }

}  // namespace sfsim
