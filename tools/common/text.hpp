// Small text helpers both tools need.
#pragma once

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

}  // namespace toolkit
