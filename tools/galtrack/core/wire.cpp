#include "wire.hpp"

#include <cstring>

#include "common/wire.hpp"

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
  if (!r.whole() || !band || (s.recording && s.ringSeat)) return std::nullopt;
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
