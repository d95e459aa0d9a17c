// The code replica generator adapter, shared by both code generators. A block source names
// itself with S_FUNCTION_NAME, defines `ChipGenMember` as the engine member it ships, then
// includes this file and the glue:
//
//   #define S_FUNCTION_NAME chipgen_boc
//   #define S_FUNCTION_LEVEL 2
//   #include "chipgen.hpp"
//   using ChipGenMember = galileo::E1Member;
//   #include "chipgen_adapter.hpp"
//   #include "simulink.c"
//
// Parameters (all real single-precision arrays):
//   1 accBits  2 sampleRate  3 codeTable1  4 codeTable2  5 tapOffsets  6 periodsPerEpoch
// Input 0: code-phase correction in chips. Outputs: replica 1 and 2 (K taps each), the
// epoch flag, the code phase (double, accumulator units). State: ChipGenState in the
// first 12 bytes of a 3-element RWork.
#pragma once

#include "block_ports.hpp"
#include "block_support.hpp"
#include "chipgen.hpp"
#include "simstruc.h"
#include "word_precision.hpp"

#define CHIPGEN_STR2_(x) #x
#define CHIPGEN_STR_(x) CHIPGEN_STR2_(x)

namespace {

using ChipGenEngine = galileo::ChipGen<ChipGenMember, galileo::kBuildPrecision>;
constexpr const char* kBlockName = CHIPGEN_STR_(S_FUNCTION_NAME);
namespace port = galileo::ports::chipgen;

static_assert(sizeof(galileo::ChipGenState) <= 3 * sizeof(real_T), "state must fit the RWork");

// The state in place at the start of the RWork.
galileo::ChipGenState& state(SimStruct* S) { return *blocks::rworkAs<galileo::ChipGenState>(S, 1); }

// The increment a run of this build would compute must exist: q = M * R / fs below
// 2^32 in the build's own arithmetic.
bool incrementFits(float accBits, float fs) {
  const auto q = ChipGenEngine::incrementQuotient(ChipGenEngine::modulus(accBits), ChipGenMember::chipRate, fs);
  return q >= 0.0 && q < 4294967296.0;
}

// Parameter i, named as the catalog names it, must hold at least minCount single values.
bool checkParam(SimStruct* S, int_T i, size_t minCount) {
  return blocks::checkSingle(S, kBlockName, i, blocks::paramName(blocks::doc::kChipGenParams, i), minCount);
}

// Everything the reads of a run rely on; each failure names the parameter.
bool checkParameters(SimStruct* S) {
  const size_t L = static_cast<size_t>(ChipGenMember::length);
  if (!checkParam(S, port::kAccBits, 1) ||
      !checkParam(S, port::kSampleRate, 1) ||
      !checkParam(S, port::kCodeTable1, L) ||
      !checkParam(S, port::kCodeTable2, L) ||
      !checkParam(S, port::kTapOffsets, 0) ||
      !checkParam(S, port::kPeriodsPerEpoch, 1)) {
    return false;
  }
  const float fs = blocks::paramScalar(S, port::kSampleRate);
  if (!std::isfinite(fs) || !(fs >= ChipGenMember::chipRate)) {
    blocks::refuse(S, "%s: parameter 2 (sampleRate) must be a finite number of at least %.9g Hz, got %.9g",
                   kBlockName, galileo::toDouble(ChipGenMember::chipRate), galileo::toDouble(fs));
    return false;
  }
  const float accBits = blocks::paramScalar(S, port::kAccBits);
  if (!blocks::isWhole(accBits) || accBits < 0.0f || !incrementFits(accBits, fs)) {
    blocks::refuse(S,
                   "%s: parameter 1 (accBits) must be a whole number from 0 whose phase increment "
                   "at this sampleRate stays below 2^32, got %.9g",
                   kBlockName, galileo::toDouble(accBits));
    return false;
  }
  const float periods = blocks::paramScalar(S, port::kPeriodsPerEpoch);
  if (!std::isfinite(periods)) {
    blocks::refuse(S, "%s: parameter 6 (periodsPerEpoch) must be a finite number, got %.9g", kBlockName,
                   galileo::toDouble(periods));
    return false;
  }
  return true;
}

}  // namespace

static void mdlInitializeSizes(SimStruct* S) {
  ssSetNumSFcnParams(S, port::kNumParams);
  if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
  if (!checkParameters(S)) return;
  const int_T K = static_cast<int_T>(blocks::paramCount(S, port::kTapOffsets));

  ssSetNumContStates(S, 0);
  ssSetNumDiscStates(S, 0);

  if (!ssSetNumInputPorts(S, port::kNumInputs)) return;
  blocks::declareInput(S, port::kCorrection, 1);

  if (!ssSetNumOutputPorts(S, port::kNumOutputs)) return;
  blocks::declareOutput(S, port::kReplica1, K);
  blocks::declareOutput(S, port::kReplica2, K);
  blocks::declareOutput(S, port::kEpochFlag, 1);
  blocks::declareOutput(S, port::kCodePhase, 1, SS_DOUBLE);

  blocks::declareWork(S, 3);
}

static void mdlInitializeSampleTimes(SimStruct* S) {
  ssSetSampleTime(S, 0, galileo::samplePeriod<galileo::kBuildPrecision>(blocks::paramScalar(S, port::kSampleRate)));
  ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_INITIALIZE_CONDITIONS
static void mdlInitializeConditions(SimStruct* S) {
  ChipGenEngine::reset(state(S));
}

// One call's hits: the parameters read once, the state held apart from the RWork while
// they run. A single hit is the per-sample body alone: its taps come straight from the
// offsets, since laying out plans it would read once costs more than it saves. A frame
// plans the first TapPlans::kMax taps once; any further tap is planned afresh at each
// sample, so that nothing is allocated however many there are. A frame runs outputs()
// then update() sample after sample in one loop of its own (frame()).
#define MDL_UPDATE
#define MDL_FRAME
#define MDL_FRAME_IN_ONE_CALL
class SampleHits {
 public:
  SampleHits(SimStruct* S, unsigned use)
      : S_(S), st_(state(S)), M_(ChipGenEngine::modulus(blocks::paramScalar(S, port::kAccBits))),
        inc_(ChipGenEngine::phaseIncrement(M_, ChipGenMember::chipRate, blocks::paramScalar(S, port::kSampleRate))),
        periods_(blocks::paramScalar(S, port::kPeriodsPerEpoch)) {
    if (!(use & SFCN_HITS_OUTPUTS)) return;
    table1_ = blocks::paramData(S, port::kCodeTable1);
    table2_ = blocks::paramData(S, port::kCodeTable2);
    offsets_ = blocks::paramData(S, port::kTapOffsets);
    // Never more taps than the outputs were declared with, whatever the parameter holds now.
    const size_t count = blocks::paramCount(S, port::kTapOffsets);
    const size_t width = static_cast<size_t>(ssGetOutputPortWidth(S, port::kReplica1));
    taps_ = static_cast<int32_t>(count < width ? count : width);
    if (use == SFCN_HITS_FRAME) planned_ = plans_.plan(offsets_, taps_, M_);
  }
  ~SampleHits() { state(S_) = st_; }

  void outputs(const SfcnHit& h) {
    ChipGenEngine::applyCorrection(st_, h.input<float>(port::kCorrection)[0], M_);
    ChipGenEngine::computeTaps(st_, table1_, table2_, offsets_, taps_, M_, h.output<float>(port::kReplica1),
                               h.output<float>(port::kReplica2));
    h.output<float>(port::kEpochFlag)[0] = ChipGenEngine::epochFlag(st_, periods_, M_, inc_);
    h.output<real_T>(port::kCodePhase)[0] = galileo::toDouble(st_.phaseAcc);
  }

  void update(const SfcnHit&) { ChipGenEngine::advance(st_, M_, inc_, periods_); }

  // What outputs() then update() do, for n samples, in chunks: the NCO's walk over the
  // chunk first (in whole accumulator units where they are exact), its state and the held
  // correction in locals, then the taps of every sample
  // of the chunk from the states it passed through, their table values held while no tap
  // changes chip (ChipGen::FrameTaps).
  void frame(const SfcnHit& first, int_T n) {
    const float* u = first.input<float>(port::kCorrection);
    float* out1 = first.output<float>(port::kReplica1);
    float* out2 = first.output<float>(port::kReplica2);
    float* flag = first.output<float>(port::kEpochFlag);
    real_T* phase = first.output<real_T>(port::kCodePhase);
    const size_t width = static_cast<size_t>(ssGetOutputPortWidth(S_, port::kReplica1));
    const float M = M_;
    blocks::HeldInput<ChipGenEngine::CorrectionPlan> correction;
    ChipGenEngine::FrameTaps taps(table1_, table2_, plans_, M);
    constexpr int32_t kChunk = 256;
    float acc[kChunk], chip[kChunk];
    for (int32_t done = 0; done < n;) {
      const int32_t m = n - done < kChunk ? n - done : kChunk;
      const float* chunkU = u + done;
      ChipGenEngine::walkInUnits(st_, m, chunkU, [&correction, chunkU, M](int32_t k) -> const auto& {
        return correction.of(chunkU[k], [M](float x) { return ChipGenEngine::planCorrection(x, M); });
      }, M, inc_, periods_, acc, chip, flag + done, phase + done);
      taps.read(acc, chip, m, out1, out2, width);
      for (int32_t k = 0; taps_ > planned_ && k < m; ++k) {
        const galileo::ChipGenState s{acc[k], chip[k], 0.0f};
        ChipGenEngine::computeTaps(s, table1_, table2_, offsets_ + planned_, taps_ - planned_, M,
                                   out1 + k * width + planned_, out2 + k * width + planned_);
      }
      out1 += m * width;
      out2 += m * width;
      done += m;
    }
  }

 private:
  SimStruct* const S_;
  galileo::ChipGenState st_;
  const float M_;
  const uint32_t inc_;
  const float periods_;
  const float* table1_ = nullptr;
  const float* table2_ = nullptr;
  const float* offsets_ = nullptr;
  int32_t taps_ = 0;
  int32_t planned_ = 0;
  ChipGenEngine::TapPlans plans_;
};

static void mdlTerminate(SimStruct* S) { (void)S; }
