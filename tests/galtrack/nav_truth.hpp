// What a simulated satellite sent, as the navigation message of a channel's records should
// read it back: the GST of the epoch that closes a record and the page a decoded one was.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nav/bits.hpp"
#include "nav/gst.hpp"
#include "signal/simulator.hpp"

namespace galtrack {

// The GST the simulator sent the code epoch at that closes a record ending at `recordTimeS`:
// the start of the period the replica has just entered, or is about to, at its last sample.
inline nav::Gst closingEpochGst(const Simulator& sim, double recordTimeS, std::size_t satellite = 0) {
  const Truth t = sim.truth(recordTimeS, satellite);
  const double half = signalInfo(sim.spec().band).codeLength / 2.0;
  return sim.gstOfCodePeriod(t.codePeriod + (t.codePhaseChips > half ? 1 : 0));
}

// The sent page of a nav.jsonl line: the same bits, and the same start when the line has
// its time; null when the satellite sent no such page.
inline const SentPage* sentPageOf(const std::vector<SentPage>& sent, const nlohmann::json& line) {
  const auto match = std::find_if(sent.begin(), sent.end(), [&](const SentPage& p) {
    return nav::toHex(p.bits) == line["hex"].get<std::string>() &&
           (line["tow"].is_null() || static_cast<double>(p.gst.tow_ms) / 1000.0 == line["tow"].get<double>());
  });
  return match == sent.end() ? nullptr : &*match;
}

}  // namespace galtrack
