// The Galileo open-service signals this project knows, in one table: everything a tool,
// a test or a benchmark needs to know of a signal is read from here, so that a further
// signal is one more row (and its code data), not an edit of every `if E1 ... else`.
//
// Each signal has a data and a pilot component with a spreading code each; the code
// identifiers (Code) index the component table, the bands (Band) the signal table.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace galcodes {

enum class Band : int { E1, E5a };
enum class Code : int { E1B, E1C, E5aI, E5aQ };

// One spreading code: its name (the file stem of its data in data/galileo) and its
// secondary code.
struct CodeInfo {
  Code code;
  std::string_view name;  // lower case
  Band band;
  // The secondary code, one chip per primary code period, as '0'/'1' first chip first,
  // when it is the same for every PRN; empty otherwise.
  std::string_view commonSecondary;
  // A secondary code of its own for each PRN, from the code data.
  bool secondaryPerPrn;
};

struct SignalInfo {
  Band band;
  std::string_view name;        // lower case, as the tools' options spell it
  std::string_view components;  // for people: "E1-B/E1-C"
  double carrierHz;
  double chipsPerSecond;        // primary chip rate
  int codeLength;               // chips per primary code period
  // BOC(1,1) sine-phased subcarrier on both components (+1 in the first half of a chip).
  bool boc;
  // The ideal correlation falls as 1 - slope * |tau| (tau in chips) either side of its
  // peak: 1 for BPSK, 3 for BOC(1,1).
  double correlationSlope;
  Code data;
  Code pilot;
  int symbolPeriods;  // primary code periods per navigation symbol on the data component
  // The pilot correlation turned by this unit phasor lies on the data's axis: E1-B and
  // E1-C share one carrier phase, E5a-Q is in quadrature with E5a-I.
  double pilotRotationRe;
  double pilotRotationIm;

  // How a tracking channel replicates it.
  std::string_view codePlugin;  // the code generator block
  // Early and late taps sit this many chips either side of the prompt: narrow for the
  // steep BOC(1,1) peak, half a chip for BPSK; at most maxHalfSpacingChips, which keeps
  // both taps on the slopes of the main peak.
  double defaultHalfSpacingChips;
  double maxHalfSpacingChips;
  // The least complex sampling rate that passes the main lobe(s); real IF needs twice it.
  double minComplexSampleRateHz;
  // The complex sampling rate a simulation runs at unless told otherwise; real IF twice it.
  double defaultComplexSampleRateHz;

  // Acquisition: the screen's Doppler step and non-coherent periods over every bin (the
  // most, for one PRN alone, and the least, for many), and the periods over which its
  // candidates are confirmed, at a few cells each.
  double acqScreenStepHz;
  int acqScreenPeriodsAlone;
  int acqScreenPeriodsLeast;
  int acqConfirmPeriods;

  constexpr double codePeriodS() const { return codeLength / chipsPerSecond; }
};

inline constexpr std::array kCodes{
    CodeInfo{Code::E1B, "e1b", Band::E1, "", false},
    // CS25, the same for every PRN.
    CodeInfo{Code::E1C, "e1c", Band::E1, "0011100000001010110110010", false},
    // CS20, the same for every PRN.
    CodeInfo{Code::E5aI, "e5ai", Band::E5a, "10000100001011101001", false},
    // CS100, one per PRN.
    CodeInfo{Code::E5aQ, "e5aq", Band::E5a, "", true},
};
inline constexpr std::size_t kCodeCount = kCodes.size();

inline constexpr std::array kSignals{
    // E1 OS: 4092 chips at 1.023 Mchip/s (4 ms); E1-B 250 symbols/s, one a period.
    SignalInfo{.band = Band::E1,
               .name = "e1",
               .components = "E1-B/E1-C",
               .carrierHz = 1575.42e6,
               .chipsPerSecond = 1.023e6,
               .codeLength = 4092,
               .boc = true,
               .correlationSlope = 3.0,
               .data = Code::E1B,
               .pilot = Code::E1C,
               .symbolPeriods = 1,
               .pilotRotationRe = 1.0,
               .pilotRotationIm = 0.0,
               .codePlugin = "chipgen_boc",
               .defaultHalfSpacingChips = 0.1,
               .maxHalfSpacingChips = 0.3,
               // Up to the peaks of both BOC(1,1) main lobes at +-1.023 MHz.
               .minComplexSampleRateHz = 2.046e6,
               // About four samples a chip, but not exactly four: with a whole number of
               // samples a chip the sampling instants keep one place on the chips, the
               // correlation of unfiltered chips turns into steps, and at low code Doppler
               // the DLL wanders on them.
               .defaultComplexSampleRateHz = 4.0e6,
               // Half the inverse coherent time: a carrier half a step off keeps 0.81 of
               // its power; the confirmation's cells a third of a step apart then start
               // the loops within a sixth of a step, inside the sign-blind FLL's pull-in
               // range (+-1/(4T)). 32 periods reach about 30 dB-Hz, 4 about 35.
               .acqScreenStepHz = 125.0,
               .acqScreenPeriodsAlone = 32,
               .acqScreenPeriodsLeast = 4,
               .acqConfirmPeriods = 32},
    // E5a: 10230 chips at 10.23 Mchip/s (1 ms); E5a-I 50 symbols/s, one every 20 periods.
    SignalInfo{.band = Band::E5a,
               .name = "e5a",
               .components = "E5a-I/E5a-Q",
               .carrierHz = 1176.45e6,
               .chipsPerSecond = 10.23e6,
               .codeLength = 10230,
               .boc = false,
               .correlationSlope = 1.0,
               .data = Code::E5aI,
               .pilot = Code::E5aQ,
               .symbolPeriods = 20,
               .pilotRotationRe = 0.0,
               .pilotRotationIm = -1.0,
               .codePlugin = "chipgen_bpsk",
               .defaultHalfSpacingChips = 0.5,
               .maxHalfSpacingChips = 0.9,
               // The BPSK(10) main lobe to +-5.1 MHz, and the code block's floor.
               .minComplexSampleRateHz = 10.23e6,
               // Two samples a chip: the wide BPSK spacing is not troubled by the steps.
               .defaultComplexSampleRateHz = 20.46e6,
               // 48 periods reach about 33 dB-Hz, 16 about 36.
               .acqScreenStepHz = 500.0,
               .acqScreenPeriodsAlone = 48,
               .acqScreenPeriodsLeast = 16,
               .acqConfirmPeriods = 80},
};
inline constexpr std::size_t kBandCount = kSignals.size();

// Each row sits at the index of its own identifier, so that a lookup is an index.
constexpr bool rowsInOrder() {
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
  }
  for (std::size_t i = 0; i < kBandCount; ++i) {
    if (static_cast<std::size_t>(kSignals[i].band) != i) return false;
    if (kCodes[static_cast<std::size_t>(kSignals[i].data)].band != kSignals[i].band) return false;
    if (kCodes[static_cast<std::size_t>(kSignals[i].pilot)].band != kSignals[i].band) return false;
  }
  return true;
}
static_assert(rowsInOrder(), "signal and code rows must follow their enumerations");

// The row of a band or code. An identifier outside the table (a value cast from a number
// that was never checked) is a programming error: it throws std::out_of_range rather
// than reading another row.
const SignalInfo& signalInfo(Band band);
const CodeInfo& codeInfo(Code code);

// Names in any letter case; nullopt for a name not in the table.
std::optional<Band> parseBand(std::string_view name);
std::optional<Code> parseCode(std::string_view name);

// A band from its index in the table (as the worker's stream carries it); nullopt outside.
std::optional<Band> bandFromIndex(long index);

}  // namespace galcodes
