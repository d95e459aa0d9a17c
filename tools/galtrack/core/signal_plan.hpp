// What a tracking channel needs to know of each Galileo open-service signal: the band's
// constants, and how this channel replicates and combines its two components.
#pragma once

#include <string_view>

#include "galileo_codes.hpp"
#include "signal/band.hpp"

namespace galtrack {

struct SignalPlan {
  Band band;
  std::string_view name;        // "e1", "e5a"
  std::string_view codePlugin;  // the code generator block
  bool boc;                     // BOC(1,1) subcarrier on the replica
  int codeLength;               // chips per primary code period
  double chipRateHz;            // chips/s
  double carrierHz;             // carrier frequency, Hz
  galcodes::Code dataCode;
  galcodes::Code pilotCode;
  // Early and late taps sit this many chips either side of the prompt by default: narrow
  // for the steep BOC(1,1) peak, half a chip for BPSK.
  double defaultHalfSpacing;
  // The pilot correlator output is turned by this unit phasor so that, in lock, data and
  // pilot both lie on the in-phase axis: E1-B and E1-C share one carrier phase, E5a-Q is
  // in quadrature with E5a-I.
  double pilotRotationRe;
  double pilotRotationIm;
  // The least complex sampling rate that passes the main lobe(s) of the signal; a real IF
  // signal needs twice this.
  double minComplexSampleRateHz;

  double codePeriodSeconds() const { return codeLength / chipRateHz; }
};

const SignalPlan& signalPlan(Band band);

}  // namespace galtrack
