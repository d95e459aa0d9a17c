#include "signal_plan.hpp"

namespace galtrack {

namespace {
SignalPlan makePlan(Band band) {
  const BandInfo& b = bandInfo(band);
  const bool e1 = band == Band::E1;
  return SignalPlan{band,
                    bandName(band),
                    e1 ? "chipgen_boc" : "chipgen_bpsk",
                    b.boc,
                    b.codeLength,
                    b.chipRateHz,
                    b.carrierHz,
                    b.data,
                    b.pilot,
                    e1 ? 0.1 : 0.5,
                    e1 ? 1.0 : 0.0,
                    e1 ? 0.0 : -1.0,
                    // E1: up to the peaks of both BOC(1,1) main lobes at ±1.023 MHz;
                    // E5a: the BPSK(10) main lobe to ±5.1 MHz, and the code block's floor.
                    e1 ? 2.046e6 : 10.23e6};
}
}  // namespace

const SignalPlan& signalPlan(Band band) {
  static const SignalPlan e1 = makePlan(Band::E1);
  static const SignalPlan e5a = makePlan(Band::E5a);
  return band == Band::E1 ? e1 : e5a;
}

}  // namespace galtrack
