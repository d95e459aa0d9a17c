// Small text helpers both tools need.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace toolkit {

// ASCII letters only: option values and file extensions, never locale-dependent.
inline std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The user's text as a one-line message may repeat it: every character that could end
// the line or drive a terminal (C0 and C1 controls, DEL, bytes that are not UTF-8) written
// as an escape (\n, \t, \r, \xNN), everything else as it is. Longer than `maxChars`, it
// is cut between two characters and ends in "...".
std::string escapedForLine(std::string_view text, std::size_t maxChars = std::string_view::npos);

// escapedForLine in single quotes, for messages that quote what the user wrote.
inline std::string quotedForLine(std::string_view text, std::size_t maxChars = std::string_view::npos) {
  return "'" + escapedForLine(text, maxChars) + "'";
}

// A name or path from the user as a one-line message shows it: as typed when every
// character is printable, otherwise in double quotes with the unprintable characters,
// backslashes and quotes escaped, so that the name can be told apart from the message.
std::string shownName(std::string_view name);
inline std::string shownPath(const std::filesystem::path& path) { return shownName(path.native()); }

}  // namespace toolkit
