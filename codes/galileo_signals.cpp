#include "galileo_signals.hpp"

#include <stdexcept>
#include <string>

#include "chipgen.hpp"

namespace galcodes {
namespace {

// The code generator blocks fix their code length, chip rate and subcarrier at build time;
// every row must agree with the block it names.
template <class Member>
constexpr bool agreesWith(const SignalInfo& s) {
  return s.codeLength == Member::length && static_cast<float>(s.chipsPerSecond) == Member::chipRate &&
         s.boc == Member::subcarrier;
}
constexpr bool agreesWithItsCodeBlock(const SignalInfo& s) {
  if (s.codePlugin == "chipgen_boc") return agreesWith<galileo::E1Member>(s);
  if (s.codePlugin == "chipgen_bpsk") return agreesWith<galileo::E5aMember>(s);
  return false;  // a block without a member here
}
constexpr bool everyRowAgreesWithItsCodeBlock() {
  for (const SignalInfo& s : kSignals) {
    if (!agreesWithItsCodeBlock(s)) return false;
  }
  return true;
}
static_assert(everyRowAgreesWithItsCodeBlock(), "a row disagrees with the code generator block it names");

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

const SignalInfo& signalInfo(Band band) {
  const auto i = static_cast<std::size_t>(band);
  if (i >= kBandCount) throw std::out_of_range("no signal of band index " + std::to_string(i));
  return kSignals[i];
}

const CodeInfo& codeInfo(Code code) {
  const auto i = static_cast<std::size_t>(code);
  if (i >= kCodeCount) throw std::out_of_range("no code of index " + std::to_string(i));
  return kCodes[i];
}

std::optional<Band> parseBand(std::string_view name) {
  for (const SignalInfo& s : kSignals) {
    if (sameIgnoringCase(name, s.name)) return s.band;
  }
  return std::nullopt;
}

std::optional<Code> parseCode(std::string_view name) {
  for (const CodeInfo& c : kCodes) {
    if (sameIgnoringCase(name, c.name)) return c.code;
  }
  return std::nullopt;
}

std::optional<Band> bandFromIndex(long index) {
  if (index < 0 || static_cast<unsigned long>(index) >= kBandCount) return std::nullopt;
  return kSignals[static_cast<std::size_t>(index)].band;
}

}  // namespace galcodes
