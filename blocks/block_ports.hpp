// The port and parameter positions of the four blocks, for hosts and tools that wire them
// by hand: one name for each position the S-functions declare.
#pragma once

namespace galileo::ports {

// chipgen_boc and chipgen_bpsk.
namespace chipgen {
enum Param : int { kAccBits, kSampleRate, kCodeTable1, kCodeTable2, kTapOffsets, kPeriodsPerEpoch, kNumParams };
enum Input : int { kCorrection, kNumInputs };  // code-phase correction, chips
enum Output : int {
  kReplica1,   // one value per tap of the first code
  kReplica2,   // one value per tap of the second code
  kEpochFlag,  // 1 on the last sample of an epoch
  kCodePhase,  // double, accumulator units
  kNumOutputs
};
}  // namespace chipgen

namespace phase_rotor {
enum Param : int { kAccBits, kSampleRate, kNumParams };
enum Input : int { kFrequency, kNumInputs };  // Hz
enum Output : int { kCosine, kNegSine, kNumOutputs };
}  // namespace phase_rotor

namespace accum_clear {
enum Input : int { kSample, kReplica, kStrobe, kNumInputs };
enum Output : int { kSums, kNumOutputs };
}  // namespace accum_clear

}  // namespace galileo::ports
