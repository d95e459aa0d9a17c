#include "wire.hpp"

#include <cstdint>
#include <cstring>

#include "common/wire.hpp"
#include "galileo_codes.hpp"

namespace galtrack::wire {

using toolkit::wire::getAt;
using toolkit::wire::putAt;
using toolkit::wire::Reader;
using toolkit::wire::Writer;

namespace {

std::optional<SampleFormat> formatFromIndex(std::int32_t index) {
  for (SampleFormat f : {SampleFormat::CI8, SampleFormat::CI16, SampleFormat::CF32, SampleFormat::RI8,
                         SampleFormat::RI16}) {
    if (static_cast<std::int32_t>(f) == index) return f;
  }
  return std::nullopt;
}

// Every field of a signal description travels: one left behind would give the worker
// another signal. A field added to SignalSpec or SatelliteSpec changes their size, which
// stops the 64-bit build here until it is sent and read back below.
#if UINTPTR_MAX > 0xffffffffu
static_assert(sizeof(SignalSpec) == 144 && sizeof(SatelliteSpec) == 48,
              "SignalSpec changed: send the new field to the worker");
#endif

void putSatellite(Writer& w, const SatelliteSpec& s) {
  w.put<std::int32_t>(s.prn);
  for (double v : {s.cn0DbHz, s.dopplerHz, s.dopplerRateHzPerS, s.codeDelayChips, s.carrierPhaseCycles}) w.put<double>(v);
}

SatelliteSpec getSatellite(Reader& r) {
  SatelliteSpec s;
  s.prn = r.get<std::int32_t>();
  for (double* v : {&s.cn0DbHz, &s.dopplerHz, &s.dopplerRateHzPerS, &s.codeDelayChips, &s.carrierPhaseCycles}) {
    *v = r.get<double>();
  }
  return s;
}

void putSimulation(Writer& w, const SimulatedStream& sim) {
  const SignalSpec& s = sim.spec;
  w.put<std::int32_t>(static_cast<std::int32_t>(signalInfo(s.band).band));
  putSatellite(w, s.firstSatellite());
  w.put<double>(s.sampleRateHz);
  w.put<double>(s.ifHz);
  w.put<std::int32_t>(s.complexBaseband ? 1 : 0);
  w.put<std::int32_t>(s.quantBits);
  w.put<std::uint64_t>(s.seed);
  w.put<std::int32_t>(s.dataBits ? 1 : 0);
  w.put<std::int32_t>(s.startGst.wn);
  w.put<std::int64_t>(s.startGst.tow_ms);
  w.put<double>(s.outage.startSeconds);
  w.put<double>(s.outage.seconds);
  w.put<std::uint32_t>(static_cast<std::uint32_t>(s.moreSatellites.size()));
  for (const SatelliteSpec& more : s.moreSatellites) putSatellite(w, more);
  w.put<std::uint64_t>(sim.samples);
}

std::optional<SimulatedStream> getSimulation(Reader& r) {
  SimulatedStream sim;
  SignalSpec& s = sim.spec;
  const std::optional<Band> band = galcodes::bandFromIndex(r.get<std::int32_t>());
  s.setFirstSatellite(getSatellite(r));
  s.sampleRateHz = r.get<double>();
  s.ifHz = r.get<double>();
  s.complexBaseband = r.get<std::int32_t>() != 0;
  s.quantBits = r.get<std::int32_t>();
  s.seed = r.get<std::uint64_t>();
  s.dataBits = r.get<std::int32_t>() != 0;
  s.startGst.wn = r.get<std::int32_t>();
  s.startGst.tow_ms = r.get<std::int64_t>();
  s.outage.startSeconds = r.get<double>();
  s.outage.seconds = r.get<double>();
  // At most every PRN beside the first: a count beyond it is a malformed frame, not an allocation.
  const auto more = r.get<std::uint32_t>();
  if (!band || more > static_cast<std::uint32_t>(galcodes::kMaxPrn)) return std::nullopt;
  s.band = *band;
  for (std::uint32_t k = 0; k < more && r.ok; ++k) s.moreSatellites.push_back(getSatellite(r));
  sim.samples = r.get<std::uint64_t>();
  return sim;
}

}  // namespace

std::vector<std::uint8_t> encodeSetup(const WorkerSetup& s) {
  std::vector<std::uint8_t> payload;
  Writer w{payload};
  const ChannelConfig& c = s.channel;
  // The band goes as its row in the table of signals, which both word sizes share.
  w.put<std::int32_t>(static_cast<std::int32_t>(signalInfo(c.signal).band));
  w.put<std::int32_t>(c.prn);
  w.put<double>(c.sampleRateHz);
  w.put<double>(c.intermediateHz);
  w.put<std::int32_t>(c.complexSamples ? 1 : 0);
  w.put<double>(c.initialDopplerHz);
  w.put<double>(c.initialCodePhaseChips);
  w.put<double>(c.halfSpacingChips);
  w.put<std::int32_t>(c.frames ? 1 : 0);
  forEachSetting(
      c.tracking, [&](const char*, double v) { w.put<double>(v); },
      [&](const char*, int v) { w.put<std::int32_t>(v); });
  w.putString(s.pluginDir);
  w.put<std::int32_t>(s.recording ? 1 : 0);
  if (s.recording) {
    const RecordingPart& part = *s.recording;
    w.putString(part.path);
    w.put<std::int32_t>(static_cast<std::int32_t>(part.format));
    w.put<std::uint64_t>(part.skip);
    w.put<std::uint64_t>(part.limit);
    w.put<std::int32_t>(part.conjugate ? 1 : 0);
  }
  w.put<std::int32_t>(s.ringSeat ? static_cast<std::int32_t>(*s.ringSeat) : -1);
  w.put<std::int32_t>(s.simulation ? 1 : 0);
  if (s.simulation) putSimulation(w, *s.simulation);
  return toolkit::wire::frame(kConfigMagic, payload);
}

std::optional<WorkerSetup> decodeSetup(std::span<const std::uint8_t> payload) {
  Reader r{payload};
  WorkerSetup s;
  ChannelConfig& c = s.channel;
  const std::optional<Band> band = galcodes::bandFromIndex(r.get<std::int32_t>());
  if (band) c.signal = *band;
  c.prn = r.get<std::int32_t>();
  c.sampleRateHz = r.get<double>();
  c.intermediateHz = r.get<double>();
  c.complexSamples = r.get<std::int32_t>() != 0;
  c.initialDopplerHz = r.get<double>();
  c.initialCodePhaseChips = r.get<double>();
  c.halfSpacingChips = r.get<double>();
  c.frames = r.get<std::int32_t>() != 0;
  forEachSetting(
      c.tracking, [&](const char*, double& v) { v = r.get<double>(); },
      [&](const char*, int& v) { v = r.get<std::int32_t>(); });
  s.pluginDir = r.getString();
  if (r.get<std::int32_t>() != 0) {
    RecordingPart part;
    part.path = r.getString();
    const auto format = r.get<std::int32_t>();
    part.skip = r.get<std::uint64_t>();
    part.limit = r.get<std::uint64_t>();
    part.conjugate = r.get<std::int32_t>() != 0;
    const std::optional<SampleFormat> known = formatFromIndex(format);
    if (!known) return std::nullopt;
    part.format = *known;
    s.recording = std::move(part);
  }
  if (const auto seat = r.get<std::int32_t>(); seat >= 0) s.ringSeat = static_cast<std::uint32_t>(seat);
  if (r.get<std::int32_t>() != 0) {
    s.simulation = getSimulation(r);
    if (!s.simulation) return std::nullopt;
  }
  // One source of samples, whichever it is.
  const int sources = (s.recording ? 1 : 0) + (s.ringSeat ? 1 : 0) + (s.simulation ? 1 : 0);
  if (!r.whole() || !band || sources > 1) return std::nullopt;
  return s;
}

void encodeRecord(const Record& r, std::uint8_t* p) {
  putAt<std::int64_t>(p, r.endSample);
  putAt<std::int32_t>(p, r.samples);
  for (double v : {r.time, r.data.i, r.data.q, r.pilot.i, r.pilot.q, r.earlyPower, r.latePower, r.dopplerHz,
                   r.codePhaseChips, r.codeRateChipsPerS, r.cn0DbHz, r.phaseError, r.frequencyError, r.codeError,
                   r.phaseLockMetric, r.noisePower, r.midTime, r.dataEarly.i, r.dataEarly.q, r.dataLate.i, r.dataLate.q,
                   r.pilotEarly.i, r.pilotEarly.q, r.pilotLate.i, r.pilotLate.q}) {
    putAt<double>(p, v);
  }
  putAt<double>(p, r.filteredDopplerHz);
  const std::uint32_t flags = (r.phaseLock ? 1u : 0u) | (r.codeLock ? 2u : 0u) | (r.secondarySync ? 4u : 0u);
  putAt<std::uint32_t>(p, flags);
}

Record decodeRecord(const std::uint8_t* p) {
  Record r;
  r.endSample = getAt<std::int64_t>(p);
  r.samples = getAt<std::int32_t>(p);
  for (double* v : {&r.time, &r.data.i, &r.data.q, &r.pilot.i, &r.pilot.q, &r.earlyPower, &r.latePower,
                    &r.dopplerHz, &r.codePhaseChips, &r.codeRateChipsPerS, &r.cn0DbHz, &r.phaseError,
                    &r.frequencyError, &r.codeError, &r.phaseLockMetric, &r.noisePower, &r.midTime, &r.dataEarly.i,
                    &r.dataEarly.q, &r.dataLate.i, &r.dataLate.q, &r.pilotEarly.i, &r.pilotEarly.q, &r.pilotLate.i,
                    &r.pilotLate.q}) {
    *v = getAt<double>(p);
  }
  r.filteredDopplerHz = getAt<double>(p);
  const std::uint32_t flags = getAt<std::uint32_t>(p);
  r.phaseLock = (flags & 1u) != 0;
  r.codeLock = (flags & 2u) != 0;
  r.secondarySync = (flags & 4u) != 0;
  return r;
}

void encodeEnd(std::uint64_t samplesTracked, std::uint8_t* p) {
  std::memset(p, 0, kRecordBytes);
  putAt<std::int64_t>(p, -1);
  putAt<std::uint64_t>(p, samplesTracked);
}

std::optional<std::uint64_t> decodeEnd(const std::uint8_t* p) {
  if (getAt<std::int64_t>(p) != -1) return std::nullopt;
  return getAt<std::uint64_t>(p);
}

}  // namespace galtrack::wire
