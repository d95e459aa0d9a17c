// What each block of the system is, in words: its parameters by position, its ports by
// index, its sample time and its arithmetic. The plug-in adapters take their parameter
// names from here, and the tools print these descriptions, so each fact is written once.
// The built-in blocks of the simulation host describe themselves with the same records.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "block_ports.hpp"
#include "simstruc.h"

namespace blocks {

// The same options word for every block of the system.
inline constexpr uint32_T kBlockOptions =
    SS_OPTION_EXCEPTION_FREE_CODE | SS_OPTION_WORKS_WITH_CODE_REUSE | SS_OPTION_CALL_TERMINATE_ON_EXIT;
static_assert(kBlockOptions == 0x20080002u);

struct ParamDoc {
  std::string_view name;
  std::string_view meaning;
};

struct PortDoc {
  std::string_view name;
  std::string_view width;  // "1", or the rule that settles it
  std::string_view type;   // "single" or "double", or the rule
  std::string_view meaning;
};

struct BlockDoc {
  std::string_view name;
  std::string_view summary;
  std::span<const ParamDoc> params;
  std::span<const PortDoc> inputs;
  std::span<const PortDoc> outputs;
  std::string_view sampleTime;
  std::string_view numerics;
  uint32_T options;
};

namespace doc {

inline constexpr ParamDoc kChipGenParams[] = {
    {"accBits", "N, word length of the phase accumulator; the modulus is M = 2^N"},
    {"sampleRate", "sampling rate fs in Hz"},
    {"codeTable1", "first code, one value per chip"},
    {"codeTable2", "second code, one value per chip"},
    {"tapOffsets", "K tap offsets in chips (early, prompt, late, ...)"},
    {"periodsPerEpoch", "P, code periods per epoch flag"},
};
inline constexpr PortDoc kChipGenInputs[] = {
    {"correction", "1", "single", "code-phase correction in chips, applied at this sample"},
};
inline constexpr PortDoc kChipGenOutputs[] = {
    {"replica1", "K (elements of tapOffsets)", "single", "codeTable1 at each tap"},
    {"replica2", "K (elements of tapOffsets)", "single", "codeTable2 at each tap"},
    {"epochFlag", "1", "single", "1 on the last sample of each epoch, else 0"},
    {"codePhase", "1", "double", "phase accumulator after the correction, in accumulator units"},
};

inline constexpr ParamDoc kPhaseRotorParams[] = {
    {"accBits", "N, word length of the phase accumulator: 2^N counts per carrier cycle (0 to 52)"},
    {"sampleRate", "sampling rate fs in Hz"},
};
inline constexpr PortDoc kPhaseRotorInputs[] = {
    {"frequency", "1", "single", "carrier frequency in Hz"},
};
inline constexpr PortDoc kPhaseRotorOutputs[] = {
    {"cosine", "1", "single", "cosine of the phase before this sample's advance (3, 2, 0, -2, -3)"},
    {"negSine", "1", "single", "negative sine of the same phase"},
};

inline constexpr PortDoc kAccumClearInputs[] = {
    {"sample", "1", "single", "the sample s"},
    {"replica", "N (from the connected signal)", "single", "replica vector r"},
    {"dump", "1", "single", "dump strobe: greater than 0 outputs the sums and clears them"},
};
inline constexpr PortDoc kAccumClearOutputs[] = {
    {"sums", "N (the width of replica)", "single", "running sums of s * r"},
};

// The rows follow the port and parameter positions.
static_assert(std::size(kChipGenParams) == galileo::ports::chipgen::kNumParams);
static_assert(std::size(kChipGenInputs) == galileo::ports::chipgen::kNumInputs);
static_assert(std::size(kChipGenOutputs) == galileo::ports::chipgen::kNumOutputs);
static_assert(std::size(kPhaseRotorParams) == galileo::ports::phase_rotor::kNumParams);
static_assert(std::size(kPhaseRotorInputs) == galileo::ports::phase_rotor::kNumInputs);
static_assert(std::size(kPhaseRotorOutputs) == galileo::ports::phase_rotor::kNumOutputs);
static_assert(std::size(kAccumClearInputs) == galileo::ports::accum_clear::kNumInputs);
static_assert(std::size(kAccumClearOutputs) == galileo::ports::accum_clear::kNumOutputs);

inline constexpr std::string_view kFixedRate = "fixed: period 1/sampleRate s, offset 0";
inline constexpr std::string_view kPluginNumerics =
    "single-precision signals; 64-bit build: every operation rounded to single; 32-bit "
    "build: intermediates kept in double, rounded once to single when stored";

}  // namespace doc

inline constexpr BlockDoc kPluginDocs[] = {
    {"chipgen_boc",
     "E1 code NCO: two 4092-chip codes at 1.023 Mchip/s with the BOC(1,1) subcarrier sign, at K taps",
     doc::kChipGenParams, doc::kChipGenInputs, doc::kChipGenOutputs, doc::kFixedRate, doc::kPluginNumerics,
     kBlockOptions},
    {"chipgen_bpsk", "E5a code NCO: two 10230-chip codes at 10.23 Mchip/s, at K taps", doc::kChipGenParams,
     doc::kChipGenInputs, doc::kChipGenOutputs, doc::kFixedRate, doc::kPluginNumerics, kBlockOptions},
    {"phase_rotor", "carrier-phase NCO giving a quantised cosine and negative sine", doc::kPhaseRotorParams,
     doc::kPhaseRotorInputs, doc::kPhaseRotorOutputs, doc::kFixedRate, doc::kPluginNumerics, kBlockOptions},
    {"accum_clear", "integrate-and-dump: running sums of a sample times a replica vector, cleared on a dump",
     {}, doc::kAccumClearInputs, doc::kAccumClearOutputs, "inherited from the connected signals",
     doc::kPluginNumerics, kBlockOptions},
};

// The description of a plug-in of the system, or nullptr.
constexpr const BlockDoc* findPluginDoc(std::string_view name) {
  for (const BlockDoc& d : kPluginDocs)
    if (d.name == name) return &d;
  return nullptr;
}

// The name of parameter i (from 0) of a plug-in, for its messages.
constexpr const char* paramName(std::span<const ParamDoc> params, int i) { return params[i].name.data(); }

}  // namespace blocks
