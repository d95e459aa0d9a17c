#include "common/text.hpp"

namespace toolkit {

namespace {

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the well-formed UTF-8 sequence at `i`, or 0 when the byte there starts
// none (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const unsigned char lead = byteAt(s, i);
  if (lead < 0x80) return 1;
  const std::size_t n = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byteAt(s, i + k) & 0xC0) != 0x80) return 0;
  }
  const unsigned char second = byteAt(s, i + 1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return n;
}

void appendHex(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Appends the character at `i` (escaped where it must be) and returns its length in bytes.
std::size_t appendCharacter(std::string& out, std::string_view s, std::size_t i, bool quoted) {
  const unsigned char c = byteAt(s, i);
  const std::size_t n = utf8Length(s, i);
  if (n == 0) {
    appendHex(out, c);
    return 1;
  }
  if (n == 1) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) appendHex(out, c);
    else if (quoted && (c == '\\' || c == '"')) (out += '\\') += static_cast<char>(c);
    else out += static_cast<char>(c);
    return 1;
  }
  if (c == 0xC2 && byteAt(s, i + 1) < 0xA0) {  // U+0080 to U+009F, the C1 controls
    appendHex(out, c);
    appendHex(out, byteAt(s, i + 1));
  } else {
    out.append(s.substr(i, n));
  }
  return n;
}

std::string escaped(std::string_view text, std::size_t maxChars, bool quoted) {
  constexpr std::string_view kCutMark = "...";
  std::string out;
  std::size_t cut = 0;  // the longest prefix of `out` that leaves room for the mark
  for (std::size_t i = 0; i < text.size();) {
    if (maxChars >= kCutMark.size() && out.size() <= maxChars - kCutMark.size()) cut = out.size();
    i += appendCharacter(out, text, i, quoted);
    if (out.size() > maxChars) return out.substr(0, cut) + std::string(kCutMark);
  }
  return out;
}

}  // namespace

std::string escapedForLine(std::string_view text, std::size_t maxChars) { return escaped(text, maxChars, false); }

std::string shownName(std::string_view name) {
  if (escaped(name, std::string_view::npos, false) == name) return std::string(name);
  return "\"" + escaped(name, std::string_view::npos, true) + "\"";
}

}  // namespace toolkit
