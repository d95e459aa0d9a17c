// The stream between galtrack and its 32-bit worker: every field survives, whatever the
// word size of either end, and a malformed configuration is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "wire.hpp"

namespace galtrack {
namespace {

TEST(Wire, RecordRoundTripKeepsEveryField) {
  Record r;
  r.endSample = (std::int64_t{1} << 40) + 7;
  r.samples = 16371;
  r.time = 1.25;
  r.data = {-3.5, 4.25};
  r.pilot = {5.5, -6.75};
  r.dataEarly = {1.5, -2.25};
  r.dataLate = {-9.5, 10.125};
  r.pilotEarly = {11.75, -12.5};
  r.pilotLate = {-13.25, 14.375};
  r.earlyPower = 7e7;
  r.latePower = 8e7;
  r.dopplerHz = -4100.125;
  r.filteredDopplerHz = -4100.0625;
  r.noisePower = 2.5e5;
  r.midTime = 1.248;
  r.codePhaseChips = 4091.875;
  r.codeRateChipsPerS = 1023002.5;
  r.cn0DbHz = 44.5;
  r.phaseError = -0.0125;
  r.frequencyError = 3.5;
  r.codeError = 0.015625;
  r.phaseLockMetric = 0.875;
  r.phaseLock = true;
  r.codeLock = false;
  r.secondarySync = true;

  std::uint8_t bytes[wire::kRecordBytes];
  wire::encodeRecord(r, bytes);
  const Record back = wire::decodeRecord(bytes);
  EXPECT_EQ(back.endSample, r.endSample);
  EXPECT_EQ(back.samples, r.samples);
  for (auto [a, b] : {std::pair{back.time, r.time}, {back.data.i, r.data.i}, {back.data.q, r.data.q},
                      {back.pilot.i, r.pilot.i}, {back.pilot.q, r.pilot.q}, {back.earlyPower, r.earlyPower},
                      {back.latePower, r.latePower}, {back.dopplerHz, r.dopplerHz},
                      {back.filteredDopplerHz, r.filteredDopplerHz}, {back.noisePower, r.noisePower},
                      {back.midTime, r.midTime},
                      {back.codePhaseChips, r.codePhaseChips}, {back.codeRateChipsPerS, r.codeRateChipsPerS},
                      {back.cn0DbHz, r.cn0DbHz}, {back.phaseError, r.phaseError},
                      {back.frequencyError, r.frequencyError}, {back.codeError, r.codeError},
                      {back.phaseLockMetric, r.phaseLockMetric}, {back.dataEarly.i, r.dataEarly.i},
                      {back.dataEarly.q, r.dataEarly.q}, {back.dataLate.i, r.dataLate.i}, {back.dataLate.q, r.dataLate.q},
                      {back.pilotEarly.i, r.pilotEarly.i}, {back.pilotEarly.q, r.pilotEarly.q},
                      {back.pilotLate.i, r.pilotLate.i}, {back.pilotLate.q, r.pilotLate.q}}) {
    EXPECT_EQ(a, b);
  }
  EXPECT_TRUE(back.phaseLock);
  EXPECT_FALSE(back.codeLock);
  EXPECT_TRUE(back.secondarySync);
}

TEST(Wire, SetupRoundTripAndRefusals) {
  wire::WorkerSetup s;
  s.channel.signal = Band::E5a;
  s.channel.prn = 37;
  s.channel.sampleRateHz = 20.46e6;
  s.channel.intermediateHz = -1250.5;
  s.channel.complexSamples = false;
  s.channel.initialDopplerHz = -4200.0;
  s.channel.initialCodePhaseChips = 9229.75;
  s.channel.halfSpacingChips = 0.25;
  s.channel.frames = false;
  // Every setting off its default, each to a value of its own, so that a field dropped or
  // two fields swapped on the wire show.
  double next = 0.5;
  forEachSetting(
      s.channel.tracking, [&](const char*, double& v) { v = next += 0.25; }, [](const char*, int& v) { v = 2; });
  s.pluginDir = "/opt/plug ins";

  const auto frame = wire::encodeSetup(s);
  ASSERT_GT(frame.size(), 8u);
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "GTC3");
  const std::span<const std::uint8_t> payload(frame.data() + 8, frame.size() - 8);
  const auto back = wire::decodeSetup(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channel.signal, Band::E5a);
  EXPECT_EQ(back->channel.prn, 37);
  EXPECT_EQ(back->channel.sampleRateHz, 20.46e6);
  EXPECT_EQ(back->channel.intermediateHz, -1250.5);
  EXPECT_FALSE(back->channel.complexSamples);
  EXPECT_EQ(back->channel.initialDopplerHz, -4200.0);
  EXPECT_EQ(back->channel.initialCodePhaseChips, 9229.75);
  std::vector<double> sent, got;
  forEachSetting(s.channel.tracking, [&](const char*, double v) { sent.push_back(v); }, [](const char*, int) {});
  forEachSetting(back->channel.tracking, [&](const char*, double v) { got.push_back(v); }, [](const char*, int) {});
  EXPECT_EQ(got, sent);
  EXPECT_EQ(back->channel.tracking.pllOrder, 2);
  EXPECT_EQ(back->channel.halfSpacingChips, 0.25);
  EXPECT_FALSE(back->channel.frames);
  EXPECT_EQ(back->pluginDir, "/opt/plug ins");

  // Cut short, or with bytes to spare: refused.
  EXPECT_FALSE(wire::decodeSetup(payload.first(payload.size() - 1)));
  std::vector<std::uint8_t> longer(payload.begin(), payload.end());
  longer.push_back(0);
  EXPECT_FALSE(wire::decodeSetup(longer));
}

// A recording the worker reads itself, its counts past what a 32-bit size holds.
TEST(Wire, ARecordingToReadCrossesWithEveryField) {
  wire::WorkerSetup s;
  s.recording = RecordingPart{"/data/rec 1.ri16", SampleFormat::RI16, (std::uint64_t{1} << 33) + 3,
                              (std::uint64_t{1} << 36) + 5, true};
  const auto frame = wire::encodeSetup(s);
  const std::span<const std::uint8_t> payload(frame.data() + 8, frame.size() - 8);
  const auto back = wire::decodeSetup(payload);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->recording);
  EXPECT_EQ(back->recording->path, "/data/rec 1.ri16");
  EXPECT_EQ(back->recording->format, SampleFormat::RI16);
  EXPECT_EQ(back->recording->skip, (std::uint64_t{1} << 33) + 3);
  EXPECT_EQ(back->recording->limit, (std::uint64_t{1} << 36) + 5);
  EXPECT_TRUE(back->recording->conjugate);
  EXPECT_FALSE(wire::decodeSetup(payload.first(payload.size() - 1)));

  // The format travels as its place in the enumeration; one past it is no format.
  std::vector<std::uint8_t> bad(payload.begin(), payload.end());
  const std::size_t formatAt = bad.size() - (4 + 8 + 8 + 4 + 4);  // then skip, limit, conjugate, ring seat
  const std::int32_t outside = static_cast<std::int32_t>(SampleFormat::RI16) + 1;
  std::memcpy(bad.data() + formatAt, &outside, sizeof outside);
  EXPECT_FALSE(wire::decodeSetup(bad));

  const auto none = wire::decodeSetup(std::span<const std::uint8_t>(wire::encodeSetup(wire::WorkerSetup{})).subspan(8));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->recording);
  EXPECT_FALSE(none->ringSeat);
}

// A seat in the shared ring crosses as itself; a worker told both to read a recording and
// to read the ring is told nothing it could follow.
TEST(Wire, ARingSeatCrossesAndExcludesARecording) {
  wire::WorkerSetup s;
  s.ringSeat = 127;
  const auto back = wire::decodeSetup(std::span<const std::uint8_t>(wire::encodeSetup(s)).subspan(8));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ringSeat, 127u);
  EXPECT_FALSE(back->recording);

  s.recording = RecordingPart{"/data/rec.ci8", SampleFormat::CI8, 0, 1000, false};
  EXPECT_FALSE(wire::decodeSetup(std::span<const std::uint8_t>(wire::encodeSetup(s)).subspan(8)));
}

TEST(Wire, TheEndFrameCarriesTheSamplesAndNoRecordIsTakenForIt) {
  std::uint8_t bytes[wire::kRecordBytes];
  wire::encodeEnd((std::uint64_t{1} << 35) + 9, bytes);
  EXPECT_EQ(wire::decodeEnd(bytes), (std::uint64_t{1} << 35) + 9);
  Record first;  // the first record of a run can end at sample 0
  wire::encodeRecord(first, bytes);
  EXPECT_FALSE(wire::decodeEnd(bytes));
}

TEST(Wire, EveryBandCrossesAsItselfAndAnUnknownOneIsRefused) {
  for (const SignalInfo& info : galcodes::kSignals) {
    wire::WorkerSetup s;
    s.channel.signal = info.band;
    const auto frame = wire::encodeSetup(s);
    const auto back = wire::decodeSetup(std::span<const std::uint8_t>(frame).subspan(8));
    ASSERT_TRUE(back) << info.name;
    EXPECT_EQ(back->channel.signal, info.band) << info.name;
  }

  // The band leads the payload; an index past the table is not read as any band.
  auto frame = wire::encodeSetup(wire::WorkerSetup{});
  const auto outside = static_cast<std::int32_t>(galcodes::kBandCount);
  std::memcpy(frame.data() + 8, &outside, sizeof outside);
  EXPECT_FALSE(wire::decodeSetup(std::span<const std::uint8_t>(frame).subspan(8)));

  wire::WorkerSetup unknown;
  unknown.channel.signal = static_cast<Band>(galcodes::kBandCount);
  EXPECT_THROW(wire::encodeSetup(unknown), std::out_of_range);
}

}  // namespace
}  // namespace galtrack
