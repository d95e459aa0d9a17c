#include "signal/acquisition.hpp"
#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"
#include "signal/acquisition_lanes.hpp"
#include "signal/fft_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using galtrack::Band;
using galtrack::SampleFormat;
using galtrack::SignalSpec;

namespace {

std::vector<float> generate(const SignalSpec& s, double seconds) {
  galtrack::Simulator sim(s);
  const auto n = static_cast<std::size_t>(seconds * s.sampleRateHz);
  std::vector<float> out(n * (s.complexBaseband ? 2 : 1));
  sim.generate(out);
  return out;
}

double chipError(double got, double want, int L) {
  double d = std::fmod(got - want, L);
  if (d > L / 2.0) d -= L;
  if (d < -L / 2.0) d += L;
  return std::fabs(d);
}

double autoStep(Band band) { return 1.0 / (2.0 * galtrack::signalInfo(band).codePeriodS()); }

// The confirmation's cells lie a third of a step apart and the carrier between them is
// interpolated: at 45 dB-Hz it lands within a fifth of a step.
double dopplerTolerance(Band band) { return autoStep(band) / 5; }

void expectAcquired(const galtrack::AcqResult& r, const SignalSpec& s) {
  galtrack::Simulator sim(s);
  const auto truth = sim.truth(0.0);
  EXPECT_TRUE(r.found) << "metric " << r.peakMetric;
  // Unfiltered samples pin a delay down to one sample; the result is within half of one,
  // plus a little for the noise.
  const double halfSample = 0.5 * galtrack::signalInfo(s.band).chipsPerSecond / s.sampleRateHz;
  EXPECT_LT(chipError(r.codePhaseChips, truth.codePhaseChips,
                      galtrack::signalInfo(s.band).codeLength), std::min(0.5, halfSample + 0.15))
      << r.codePhaseChips << " vs " << truth.codePhaseChips;
  EXPECT_LE(std::fabs(r.dopplerHz - s.dopplerHz), dopplerTolerance(s.band)) << r.dopplerHz;
  EXPECT_GE(r.codePhaseChips, 0.0);
  EXPECT_LT(r.codePhaseChips, galtrack::signalInfo(s.band).codeLength);
}

// The settings of a search of complex baseband samples over +-dopplerMax in the automatic
// steps: the screen over `periods`, the confirmation over `confirmPeriods`.
galtrack::AcqSettings search(Band band, int prn, double fs, double dopplerMax, int periods, int confirmPeriods = 8) {
  galtrack::AcqSettings a;
  a.band = band;
  a.prn = prn;
  a.sampleRateHz = fs;
  a.dopplerMaxHz = dopplerMax;
  a.screenPeriods = periods;
  a.confirmPeriods = confirmPeriods;
  return a;
}

// Samples of a signal for every period of the search, and a little more.
std::vector<float> generateFor(const SignalSpec& s, const galtrack::AcqSettings& a) {
  return generate(s, static_cast<double>(galtrack::acqSamplesNeeded(a) + 100) / s.sampleRateHz);
}

SignalSpec base(Band band, int prn, double doppler, double delay) {
  SignalSpec s;
  s.band = band;
  s.prn = prn;
  s.cn0DbHz = 45;
  s.dopplerHz = doppler;
  s.codeDelayChips = delay;
  s.sampleRateHz = band == Band::E1 ? 4.092e6 : 20.46e6;
  s.seed = static_cast<std::uint64_t>(prn * 1000 + delay);
  return s;
}

}  // namespace

TEST(Acquisition, FindsSimulatedSignals) {
  // Dopplers off the bin centres; delays near both ends of the code.
  const SignalSpec cases[] = {
      base(Band::E1, 1, 1234, 100.3),      base(Band::E1, 19, -2871, 4000.8),
      base(Band::E1, 36, 40, 2046),        base(Band::E5a, 4, 3330, 9.6),
      base(Band::E5a, 27, -1710, 10100.2), base(Band::E5a, 50, -4840, 5115),
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(std::string(galtrack::bandName(s.band)) + " PRN " + std::to_string(s.prn));
    const auto settings = search(s.band, s.prn, s.sampleRateHz, 5000, s.band == Band::E1 ? 2 : 4);
    expectAcquired(galtrack::acquire(generateFor(s, settings), settings), s);
  }
}

// At a rate whose FFT length has no kept plan (E1 at 5 MHz: 40000 points) the search
// plans FFTW's estimate and finds the signal as at the usual rates.
TEST(Acquisition, SearchesAtAnFftLengthWithoutAKeptPlan) {
  SignalSpec s = base(Band::E1, 21, -1650, 3000.4);
  s.sampleRateHz = 5e6;
  const auto settings = search(Band::E1, 21, s.sampleRateHz, 3000, 2);
  const std::size_t n = galtrack::acqFftLength(settings);
  ASSERT_EQ(n, 40000u);
  const galtrack::CBuf in = galtrack::allocC(n), out = galtrack::allocC(n);
  EXPECT_FALSE(galtrack::FftPlan(static_cast<int>(n), in.get(), out.get(), FFTW_BACKWARD).measured());
  expectAcquired(galtrack::acquire(generateFor(s, settings), settings), s);
}

// Written in every file format, read back through FileSource. The integer formats get
// front-end-like quantised samples; the real formats are at an IF.
TEST(Acquisition, FindsSignalsReadBackFromEveryFileFormat) {
  struct Case {
    SampleFormat format;
    Band band;
    double fs, ifHz;
    int quantBits;
  };
  const Case cases[] = {
      {SampleFormat::CI8, Band::E1, 4.092e6, 0.0, 2},
      {SampleFormat::CI16, Band::E5a, 20.46e6, 0.0, 8},
      {SampleFormat::CF32, Band::E1, 4.092e6, 0.0, 0},
      {SampleFormat::RI8, Band::E1, 16.368e6, 4.092e6, 3},
      {SampleFormat::RI16, Band::E1, 16.368e6, 4.092e6, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(galtrack::formatName(c.format)));
    SignalSpec s = base(c.band, 11, -1460, 777.7);
    s.sampleRateHz = c.fs;
    s.ifHz = c.ifHz;
    s.complexBaseband = galtrack::isComplex(c.format);
    s.quantBits = c.quantBits;
    auto settings = search(c.band, s.prn, c.fs, 2000, 1, 4);
    settings.ifHz = c.ifHz;
    settings.complexSamples = s.complexBaseband;
    const auto x = generateFor(s, settings);

    const std::string path = testing::TempDir() + "galtrack_acq.bin";
    {
      std::ofstream out(path, std::ios::binary);
      galtrack::writeSamples(out, c.format, x);
    }
    galtrack::FileSource src(path, c.format);
    std::vector<float> back(x.size());
    ASSERT_EQ(src.read(back), x.size() / (s.complexBaseband ? 2 : 1));
    std::remove(path.c_str());

    ASSERT_EQ(src.complex(), s.complexBaseband);
    expectAcquired(galtrack::acquire(back, settings), s);
  }
}

TEST(Acquisition, WrongPrnIsNotFound) {
  for (Band band : {Band::E1, Band::E5a}) {
    const SignalSpec s = base(band, 11, 900, 321);
    const auto x = generateFor(s, search(band, 11, s.sampleRateHz, 3000, 2));
    const auto right = galtrack::acquire(x, search(band, 11, s.sampleRateHz, 3000, 2));
    const auto wrong = galtrack::acquire(x, search(band, 12, s.sampleRateHz, 3000, 2));
    EXPECT_TRUE(right.found);
    EXPECT_FALSE(wrong.found);
  }
}

// Weak signals need many periods in both stages; the metric must keep growing with them
// (a ratio of the two highest cells stalls near 1 + one period's SNR) while noise alone
// stays near 1. A narrow Doppler range keeps the search short.
TEST(Acquisition, ManyPeriodsFindWeakSignalsAndNotNoise) {
  struct Case {
    Band band;
    double cn0;
    int screenPeriods, confirmPeriods;
  };
  const Case cases[] = {{Band::E1, 32, 16, 32}, {Band::E5a, 35, 32, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(galtrack::bandName(c.band)));
    SignalSpec s = base(c.band, 7, 120, 1234.4);
    s.cn0DbHz = c.cn0;
    const double range = 2 * autoStep(c.band);
    const auto settings = search(c.band, 7, s.sampleRateHz, range, c.screenPeriods, c.confirmPeriods);
    const auto x = generateFor(s, settings);
    const auto right = galtrack::acquire(x, settings);
    expectAcquired(right, s);
    EXPECT_EQ(right.confirmPeriods, c.confirmPeriods);
    auto other = settings;
    other.prn = 8;
    EXPECT_FALSE(galtrack::acquire(x, other).found);
  }
}

// The search reads the screen's periods, a period's gap and the confirmation's periods:
// with fewer samples it confirms over as many periods as they hold, then screens over
// fewer, and refuses samples that hold not one period of each, as it refuses bad settings.
TEST(Acquisition, ConfirmsOverThePeriodsTheSamplesHoldAndRejectsBadParameters) {
  const SignalSpec s = base(Band::E1, 5, 0, 0);
  const auto settings = search(Band::E1, 5, 4.092e6, 500, 1, 4);
  auto one = settings;
  one.confirmPeriods = 1;
  const std::size_t all = galtrack::acqSamplesNeeded(settings), least = galtrack::acqSamplesNeeded(one);
  EXPECT_EQ(all - least, 3u * 16368);  // the periods at the most negative Doppler, rounded
  const auto x = generate(s, static_cast<double>(all + 10) / 4.092e6);
  const auto acq = [&](std::size_t samples, const galtrack::AcqSettings& a) {
    return galtrack::acquire(std::span<const float>(x.data(), 2 * samples), a);
  };
  EXPECT_EQ(acq(all, settings).confirmPeriods, 4);
  EXPECT_EQ(acq(all - 1, settings).confirmPeriods, 3);
  EXPECT_EQ(acq(least, settings).confirmPeriods, 1);
  EXPECT_TRUE(acq(least, settings).found);
  EXPECT_THROW(acq(least - 1, settings), std::invalid_argument);
  // Too few for one confirmation period beside the whole screen: the screen gives way.
  auto deep = settings;
  deep.screenPeriods = 4;
  auto deepOne = deep;
  deepOne.confirmPeriods = 1;
  const auto shortened = acq(galtrack::acqSamplesNeeded(deepOne) - 1, deep);
  EXPECT_EQ(shortened.screen.periods, 3);
  EXPECT_EQ(shortened.confirmPeriods, 1);
  EXPECT_EQ(shortened.screen.threshold, galtrack::detectionThreshold(3, deep.screenFalseAlarmPerCell));
  const auto with = [&](auto change) {
    auto a = settings;
    change(a);
    return a;
  };
  const galtrack::AcqSettings bad[] = {
      with([](auto& a) { a.screenPeriods = 0; }),     with([](auto& a) { a.confirmPeriods = 0; }),
      with([](auto& a) { a.prn = 0; }),               with([](auto& a) { a.prn = 51; }),
      with([](auto& a) { a.candidatesPerPrn = 0; }),  with([](auto& a) { a.candidatesPerPrn = 17; }),
      with([](auto& a) { a.falseAlarmPerCell = 0; }), with([](auto& a) { a.screenFalseAlarmPerCell = 1; }),
  };
  for (const auto& a : bad) EXPECT_THROW(acq(all, a), std::invalid_argument);
}

// Input that carries no power, or values that are not finite, leaves nothing to find.
TEST(Acquisition, InputWithoutAUsablePeakIsNotFound) {
  const auto settings = search(Band::E1, 1, 4.092e6, 500, 2);
  const std::size_t samples = galtrack::acqSamplesNeeded(settings);
  struct Case {
    const char* what;
    float value;
  };
  const Case cases[] = {{"zeros", 0.0f},
                        {"NaN", std::numeric_limits<float>::quiet_NaN()},
                        {"inf", std::numeric_limits<float>::infinity()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> x(2 * samples, 0.0f);
    for (std::size_t k = 0; k < x.size(); k += 97) x[k] = c.value;
    const auto r = galtrack::acquire(x, settings);
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.peakMetric, 0.0);
    EXPECT_EQ(r.screen.candidates, 0u);
  }
}

// However the bins and the confirmation's periods are shared among threads, the search
// finds the same cell with the same metric, to the bit: on a signal, on noise alone (where
// the peak is any cell), and with more threads than bins. A PRN's few candidates leave
// most of 7 or 64 threads idle unless each candidate's periods are cut into runs (of three
// periods or of one), measured apart and added afterwards.
TEST(Acquisition, ThreadsGiveTheSerialResultBitForBit) {
  struct Case {
    const char* what;
    Band band;
    int prn;
    double dopplerMax;
    double fs = 0;  // 0: the band's usual rate
  };
  const Case cases[] = {{"E1 signal", Band::E1, 3, 3000},
                        {"E1 wrong PRN", Band::E1, 4, 3000},
                        {"E5a signal", Band::E5a, 3, 5000},
                        {"three bins", Band::E1, 3, 100},
                        {"E1 at 4 MHz: turned spectra", Band::E1, 3, 3000, 4e6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalSpec s = base(c.band, 3, 1777, 901.2);
    if (c.fs > 0) s.sampleRateHz = c.fs;
    auto settings = search(c.band, c.prn, s.sampleRateHz, c.dopplerMax, 2);
    // A loose screen gives the wrong PRN its candidates too.
    settings.screenFalseAlarmPerCell = 1e-3;
    const auto x = generateFor(s, settings);
    settings.threads = 1;
    const auto serial = galtrack::acquire(x, settings);
    for (unsigned threads : {2u, 7u, 64u}) {
      settings.threads = threads;
      const auto r = galtrack::acquire(x, settings);
      EXPECT_EQ(std::memcmp(&r.codePhaseChips, &serial.codePhaseChips, sizeof(double)), 0) << threads;
      EXPECT_EQ(std::memcmp(&r.dopplerHz, &serial.dopplerHz, sizeof(double)), 0) << threads;
      EXPECT_EQ(std::memcmp(&r.peakMetric, &serial.peakMetric, sizeof(double)), 0) << threads;
      EXPECT_EQ(r.found, serial.found);
      EXPECT_EQ(r.cellsOverThreshold, serial.cellsOverThreshold);
      EXPECT_EQ(r.screen.candidates, serial.screen.candidates);
      EXPECT_EQ(std::memcmp(&r.screen.peakMetric, &serial.screen.peakMetric, sizeof(double)), 0) << threads;
    }
    EXPECT_GT(serial.screen.candidates, 1u);
  }
}

// Searches on several threads at once, each on all cores (one gets the threads kept for
// the stages, the others start their own), give each the result it gets alone, stage
// after stage.
TEST(Acquisition, SearchesOnSeveralThreadsAtOnceGiveEachItsOwnResult) {
  const SignalSpec s = base(Band::E1, 6, -1300, 1777.7);
  auto settings = search(Band::E1, 6, s.sampleRateHz, 2000, 2);
  settings.screenFalseAlarmPerCell = 1e-3;
  const auto x = generateFor(s, settings);
  std::vector<galtrack::AcqSettings> asked;
  for (int prn : {6, 7, 6, 9}) {
    asked.push_back(settings);
    asked.back().prn = prn;
  }
  std::vector<galtrack::AcqResult> alone, together(asked.size());
  for (const auto& a : asked) alone.push_back(galtrack::acquire(x, a));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> searches;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      searches.emplace_back([&, i] { together[i] = galtrack::acquire(x, asked[i]); });
    }
    for (auto& t : searches) t.join();
    for (std::size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(std::to_string(round) + " " + std::to_string(i));
      EXPECT_EQ(std::memcmp(&together[i].peakMetric, &alone[i].peakMetric, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&together[i].codePhaseChips, &alone[i].codePhaseChips, sizeof(double)), 0);
      EXPECT_EQ(together[i].found, alone[i].found);
      EXPECT_EQ(together[i].screen.candidates, alone[i].screen.candidates);
    }
  }
  EXPECT_TRUE(alone[0].found);
  EXPECT_FALSE(alone[1].found);
}

namespace {

std::vector<int> allPrns() {
  std::vector<int> prns;
  for (int p = 1; p <= galcodes::kMaxPrn; ++p) prns.push_back(p);
  return prns;
}

}  // namespace

// The threshold's tail: Q(2K, g) = pfa, checked against closed forms (shape 2: e^-g (1 + g);
// shape 8: e^-g times the first eight terms of e^g), and refused outside (0, 1).
TEST(Acquisition, ThresholdSolvesTheGammaTail) {
  const auto tail = [](int shape, double g) {
    double term = 1.0, sum = 1.0;
    for (int n = 1; n < shape; ++n) sum += term *= g / n;
    return std::exp(-g) * sum;
  };
  for (int K : {1, 4}) {
    for (double pfa : {1e-2, 1e-6, 1e-12}) {
      EXPECT_NEAR(std::log(tail(2 * K, galtrack::detectionThreshold(K, pfa))), std::log(pfa), 1e-9) << K << " " << pfa;
    }
  }
  EXPECT_THROW(galtrack::detectionThreshold(4, 0.0), std::invalid_argument);
  EXPECT_THROW(galtrack::detectionThreshold(4, 1.0), std::invalid_argument);
  EXPECT_THROW(galtrack::detectionThreshold(0, 1e-3), std::invalid_argument);
}

// Noise alone, every PRN searched, many seeds: the screen's cells cross its threshold at
// its stated rate, the confirmation's cells cross theirs at theirs (they are measured on
// samples the screen did not see, so the cells the screen picked are not biased upwards),
// and PRNs confirmed against a smaller stated rate stay within that rate times the
// confirmation's cells. Small grids (2.046 MHz, five bins) keep it fast.
TEST(Acquisition, NoiseAloneCrossesEachStagesThresholdAtItsStatedRate) {
  struct Case {
    int screenPeriods, confirmPeriods, seeds;
  };
  const std::vector<int> prns = allPrns();
  for (const Case c : {Case{1, 2, 16}, Case{4, 8, 8}}) {
    SCOPED_TRACE(c.screenPeriods);
    std::size_t screenOver = 0, screenCells = 0, over = 0, cells = 0, falseFinds = 0;
    constexpr double kScreenRate = 1e-3, kCellRate = 1e-2, kFindRate = 1e-4;
    for (int seed = 1; seed <= c.seeds; ++seed) {
      SignalSpec s = base(Band::E1, 1, 0, 0);
      s.cn0DbHz = -100;
      s.sampleRateHz = 2.046e6;
      s.seed = static_cast<std::uint64_t>(seed);
      auto settings = search(Band::E1, 1, s.sampleRateHz, 250, c.screenPeriods, c.confirmPeriods);
      settings.screenFalseAlarmPerCell = kScreenRate;
      settings.falseAlarmPerCell = kCellRate;
      const double strict = galtrack::detectionThreshold(c.confirmPeriods, kFindRate);
      for (const auto& r : galtrack::acquireAll(generateFor(s, settings), settings, prns)) {
        screenOver += r.screen.cellsOverThreshold;
        screenCells += r.screen.cells;
        over += r.cellsOverThreshold;
        cells += r.cells;
        falseFinds += r.peakMetric >= strict;
      }
    }
    const double screenRate = static_cast<double>(screenOver) / static_cast<double>(screenCells);
    EXPECT_GT(screenRate, 0.8 * kScreenRate);
    EXPECT_LT(screenRate, 1.2 * kScreenRate);
    // Every PRN brings its candidates; the cells of one candidate are neighbours, so their
    // crossings come in clusters and the count varies more than a binomial one would.
    EXPECT_GT(cells, 100u * 15u * static_cast<std::size_t>(c.seeds));
    const double rate = static_cast<double>(over) / static_cast<double>(cells);
    EXPECT_GT(rate, 0.7 * kCellRate);
    EXPECT_LT(rate, 1.3 * kCellRate);
    // A union bound over the confirmation's cells; neighbouring cells are correlated, so
    // the true rate is lower still. Twice the bound plus three keeps chance failures below
    // 1e-4.
    const double bound = static_cast<double>(cells) * kFindRate;
    EXPECT_LE(static_cast<double>(falseFinds), 2.0 * bound + 3.0);
  }
}

// A 50 dB-Hz satellite beside a 35 dB-Hz one, every PRN searched with the default periods:
// both are found, at their Dopplers and code phases, and the strong one's
// cross-correlation with the other 48 codes confirms nothing, though over 32 periods it
// adds up more than over the screen's few.
TEST(Acquisition, AStrongSatelliteFakesNoOtherPrnAndHidesNoWeakOne) {
  SignalSpec s = base(Band::E1, 5, 400, 1500.2);
  s.sampleRateHz = 4e6;
  s.cn0DbHz = 50;
  s.moreSatellites = {{19, 35, -600, 0, 3100.7, 0.3}};
  const galtrack::SignalInfo& e1 = galtrack::signalInfo(Band::E1);
  const auto settings = search(Band::E1, 1, s.sampleRateHz, 1000, e1.acqScreenPeriodsLeast, e1.acqConfirmPeriods);
  const auto results = galtrack::acquireAll(generateFor(s, settings), settings, allPrns());
  galtrack::Simulator sim(s);
  for (int prn = 1; prn <= galcodes::kMaxPrn; ++prn) {
    const auto& r = results[static_cast<std::size_t>(prn - 1)];
    SCOPED_TRACE(prn);
    if (prn != 5 && prn != 19) {
      EXPECT_FALSE(r.found) << r.peakMetric << " over " << r.threshold << " at " << r.dopplerHz << " Hz";
      continue;
    }
    const auto truth = sim.truth(0.0, prn == 5 ? 0 : 1);
    EXPECT_TRUE(r.found) << r.peakMetric;
    EXPECT_LE(std::fabs(r.dopplerHz - truth.dopplerHz), dopplerTolerance(Band::E1));
    EXPECT_LT(chipError(r.codePhaseChips, truth.codePhaseChips, 4092), 0.3);
  }
}

// A 55 dB-Hz satellite's cross-correlation with other codes adds up over the confirmation's
// 32 periods past its threshold at nearly its Doppler, far below its own peak: taken for
// what it is, while the 35 dB-Hz satellite beside it, at another Doppler, stays found.
TEST(Acquisition, CrossCorrelationsOfAFarStrongerSatelliteAreRejected) {
  SignalSpec s = base(Band::E1, 5, 400, 1500.2);
  s.sampleRateHz = 4e6;
  s.cn0DbHz = 55;
  s.seed = 1;
  s.moreSatellites = {{19, 35, -600, 0, 3100.7, 0.3}};
  const galtrack::SignalInfo& e1 = galtrack::signalInfo(Band::E1);
  const auto settings = search(Band::E1, 1, s.sampleRateHz, 5000, e1.acqScreenPeriodsLeast, e1.acqConfirmPeriods);
  const std::vector<int> prns = allPrns();
  auto results = galtrack::acquireAll(generateFor(s, settings), settings, prns);
  std::vector<int> crossing;
  for (int prn : prns) {
    if (prn != 5 && prn != 19 && results[static_cast<std::size_t>(prn - 1)].found) crossing.push_back(prn);
  }
  ASSERT_FALSE(crossing.empty()) << "no cross-correlation crosses the threshold: the case shows nothing";
  galtrack::rejectCrossCorrelations(results, prns, autoStep(Band::E1));
  for (int prn : prns) {
    const auto& r = results[static_cast<std::size_t>(prn - 1)];
    SCOPED_TRACE(prn);
    EXPECT_EQ(r.found, prn == 5 || prn == 19);
    const bool crossed = std::find(crossing.begin(), crossing.end(), prn) != crossing.end();
    EXPECT_EQ(r.crossCorrelationOf, crossed ? 5 : 0);
  }
}

// Searching PRNs together gives each the result of its search alone, to the bit: bin by
// bin (E5a at 20.46 MHz) and with turned spectra (E1 at 4 MHz).
TEST(Acquisition, AllPrnsTogetherGiveEachPrnsResultBitForBit) {
  for (const Band band : {Band::E5a, Band::E1}) {
    SCOPED_TRACE(galtrack::bandName(band));
    SignalSpec s = base(band, 8, 1900, 77.1);
    if (band == Band::E1) s.sampleRateHz = 4e6;
    s.moreSatellites = {{30, 42, -700, 0, band == Band::E1 ? 2000.5 : 5000.5, 0.0}};
    const std::vector<int> prns{30, 2, 8};
    auto settings = search(band, 1, s.sampleRateHz, 2000, 2);
    settings.screenFalseAlarmPerCell = 1e-4;  // candidates for PRN 2 too
    const auto x = generateFor(s, settings);
    const auto together = galtrack::acquireAll(x, settings, prns);
    for (std::size_t i = 0; i < prns.size(); ++i) {
      auto one = settings;
      one.prn = prns[i];
      const auto alone = galtrack::acquire(x, one);
      SCOPED_TRACE(prns[i]);
      EXPECT_EQ(std::memcmp(&alone.codePhaseChips, &together[i].codePhaseChips, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&alone.peakMetric, &together[i].peakMetric, sizeof(double)), 0);
      EXPECT_EQ(alone.dopplerHz, together[i].dopplerHz);
      EXPECT_EQ(alone.found, together[i].found);
      EXPECT_EQ(alone.cellsOverThreshold, together[i].cellsOverThreshold);
      EXPECT_EQ(alone.screen.cellsOverThreshold, together[i].screen.cellsOverThreshold);
      EXPECT_EQ(alone.screen.candidates, together[i].screen.candidates);
    }
    EXPECT_GT(together[1].screen.candidates, 0u);
    EXPECT_TRUE(together[0].found);
    EXPECT_FALSE(together[1].found);
    EXPECT_TRUE(together[2].found);
  }
}

// The screen with turned spectra and the screen bin by bin differ only in their float
// rounding: on a scene of strong and weak satellites and noise, every PRN gets the same
// candidates and the same outcome from both, with metrics agreeing to float rounding;
// complex samples at 4 MHz and real ones at 16 MHz with a 4 MHz IF (whose carrier is a
// whole number of FFT bins too).
TEST(Acquisition, TurnedSpectraFindWhatTheBinByBinScreenFinds) {
  struct Case {
    const char* what;
    double fs, ifHz;
    std::vector<int> prns;
  };
  const Case cases[] = {{"complex, 4 MHz", 4e6, 0.0, allPrns()}, {"real, 16 MHz at a 4 MHz IF", 16e6, 4e6, {1, 2, 9, 24, 33}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalSpec s = base(Band::E1, 1, -900, 0);
    s.sampleRateHz = c.fs;
    s.ifHz = c.ifHz;
    s.complexBaseband = c.ifHz == 0.0;
    s.cn0DbHz = 50;
    s.quantBits = 7;
    s.moreSatellites = {{9, 44, -400, 0, 800, 0.0}, {24, 38, 350, 0, 2000, 0.0}, {33, 35, 600, 0, 2800, 0.0}};
    const galtrack::SignalInfo& e1 = galtrack::signalInfo(Band::E1);
    auto turned = search(Band::E1, 1, s.sampleRateHz, 1000, e1.acqScreenPeriodsLeast, e1.acqConfirmPeriods);
    turned.ifHz = c.ifHz;
    turned.complexSamples = s.complexBaseband;
    turned.dopplerStepHz = e1.acqScreenStepHz;
    turned.screenFalseAlarmPerCell = 1e-4;  // noise gives every PRN its candidates too
    auto binByBin = turned;
    binByBin.turnWindowSpectra = false;
    const auto x = generateFor(s, turned);
    const auto a = galtrack::acquireAll(x, turned, c.prns);
    const auto b = galtrack::acquireAll(x, binByBin, c.prns);
    std::size_t found = 0, candidates = 0, differing = 0;
    const auto near = [](double u, double v, double relative) { return std::fabs(u - v) <= relative * std::fabs(v); };
    for (std::size_t i = 0; i < c.prns.size(); ++i) {
      SCOPED_TRACE(c.prns[i]);
      EXPECT_EQ(a[i].found, b[i].found);
      EXPECT_EQ(a[i].screen.candidates, b[i].screen.candidates);
      EXPECT_EQ(a[i].screen.cellsOverThreshold, b[i].screen.cellsOverThreshold);
      EXPECT_EQ(a[i].cellsOverThreshold, b[i].cellsOverThreshold);
      EXPECT_TRUE(near(a[i].screen.peakMetric, b[i].screen.peakMetric, 1e-5)) << a[i].screen.peakMetric;
      EXPECT_TRUE(near(a[i].peakMetric, b[i].peakMetric, 1e-5)) << a[i].peakMetric;
      EXPECT_NEAR(a[i].dopplerHz, b[i].dopplerHz, 1e-6);
      EXPECT_NEAR(a[i].codePhaseChips, b[i].codePhaseChips, 1e-6);
      found += a[i].found;
      candidates += a[i].screen.candidates;
      differing += a[i].screen.peakMetric != b[i].screen.peakMetric;
    }
    EXPECT_EQ(found, 4u);
    EXPECT_GT(candidates, 3 * c.prns.size());
    EXPECT_GT(differing, 0u) << "both searches took the same path";
  }
}

// The confirmation places the carrier inside the screen's bin, wherever it lies there,
// and flags one beyond the bin (here outside the range searched, the one bin at 0 Hz) as
// at its edge, placed at the edge.
TEST(Acquisition, ConfirmationPlacesTheCarrierInsideTheBinAndFlagsOneBeyondIt) {
  struct Case {
    Band band;
    double dopplerHz;
    bool edge;
  };
  const Case cases[] = {{Band::E1, 0, false},    {Band::E1, 20, false},   {Band::E1, -45, false},
                        {Band::E1, 50, false},   {Band::E1, 150, true},   {Band::E1, -110, true},
                        {Band::E5a, 180, false}, {Band::E5a, -240, false}, {Band::E5a, 600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(galtrack::bandName(c.band)) + " " + std::to_string(c.dopplerHz));
    const SignalSpec s = base(c.band, 14, c.dopplerHz, 2222.2);
    const auto settings = search(c.band, 14, s.sampleRateHz, 0, 4);
    const auto r = galtrack::acquire(generateFor(s, settings), settings);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.atBinEdge, c.edge) << r.dopplerHz;
    const double edge = autoStep(c.band) / 2;
    if (c.edge) EXPECT_NEAR(r.dopplerHz, std::copysign(edge, c.dopplerHz), 1e-9);
    else EXPECT_LE(std::fabs(r.dopplerHz - c.dopplerHz), dopplerTolerance(c.band)) << r.dopplerHz;
  }
}

namespace {

// Values of every kind a spectrum can hold: ordinary, tiny and huge (products that
// underflow or overflow), subnormal, signed zeros, infinities and NaN; or ordinary ones
// alone, so that long sums stay finite.
std::vector<float> awkwardFloats(std::size_t n, unsigned seed, bool ordinaryOnly = false) {
  const float special[] = {0.0f, -0.0f, 1e-40f, -3e-39f, 1e30f, -2e25f, 1e-20f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  std::vector<float> v(n);
  std::uint32_t x = seed;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = (x >> 28) == 0 && !ordinaryOnly ? special[(x >> 8) % std::size(special)]
                       : static_cast<float>(static_cast<std::int32_t>(x) >> 8) * 1.37e-5f;
  }
  return v;
}

std::vector<std::uint32_t> bitsOf(const std::vector<float>& v) {
  std::vector<std::uint32_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}

// The bits of every value but a NaN's, whose sign IEEE 754 leaves open: a compiler may
// swap the operands of a sum, and with two NaNs that picks the sign.
std::vector<std::uint32_t> bitsOrNaN(const std::vector<float>& v) {
  std::vector<std::uint32_t> b = bitsOf(v);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) b[i] = 0x7fc00000u;
  }
  return b;
}

}  // namespace

// The SIMD lanes of the search's complex product (spectra, and samples by their mixer)
// and power sums, SSE2's and, where the CPU has them, AVX2's, give the scalar operations'
// results to the bit, over lengths with and without a remainder for the narrower lanes
// and for the scalar code.
TEST(Acquisition, SpectrumKernelsGiveTheScalarResultsBitForBit) {
  std::vector<galileo::SimdLanes> lanes{galileo::SimdLanes::Sse2};
  if (galileo::widestLanes() == galileo::SimdLanes::Avx2) lanes.push_back(galileo::SimdLanes::Avx2);
  for (const galileo::SimdLanes lane : lanes) {
    for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 7u, 9u, 15u, 1001u}) {
      SCOPED_TRACE(std::to_string(count) + (lane == galileo::SimdLanes::Avx2 ? " AVX2" : " SSE2"));
      const auto x = awkwardFloats(2 * count, 1 + static_cast<unsigned>(count));
      const auto r = awkwardFloats(2 * count, 99 + static_cast<unsigned>(count));
      std::vector<float> product(2 * count), want(2 * count);
      galtrack::multiplyComplex(x.data(), r.data(), product.data(), count, lane);
      for (std::size_t n = 0; n < count; ++n) {
        want[2 * n] = x[2 * n] * r[2 * n] - x[2 * n + 1] * r[2 * n + 1];
        want[2 * n + 1] = x[2 * n] * r[2 * n + 1] + x[2 * n + 1] * r[2 * n];
      }
      EXPECT_EQ(bitsOf(product), bitsOf(want));

      auto acc = awkwardFloats(count, 7 + static_cast<unsigned>(count));
      auto wantAcc = acc;
      galtrack::addPowers(x.data(), acc.data(), count, lane);
      for (std::size_t n = 0; n < count; ++n) wantAcc[n] = wantAcc[n] + (x[2 * n] * x[2 * n] + x[2 * n + 1] * x[2 * n + 1]);
      EXPECT_EQ(bitsOf(acc), bitsOf(wantAcc));
    }
  }
}

// The direct correlations' SIMD lanes, SSE2's and, where the CPU has them, AVX2's, one
// replica at a time or five side by side, give the plain partial sums' result to the bit
// (a NaN as a NaN): float m of the products into sum m % 8, then the real and imaginary
// parts from the even and odd sums in pairs; over lengths with and without a scalar
// remainder.
TEST(Acquisition, CorrelationLanesGiveThePlainSumsBitForBit) {
  std::vector<galileo::SimdLanes> lanes{galileo::SimdLanes::Sse2};
  if (galileo::widestLanes() == galileo::SimdLanes::Avx2) lanes.push_back(galileo::SimdLanes::Avx2);
  constexpr std::size_t kReplicas = 5;
  for (const galileo::SimdLanes lane : lanes) {
    for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 7u, 1001u, 1003u}) {
      SCOPED_TRACE(std::to_string(count) + (lane == galileo::SimdLanes::Avx2 ? " AVX2" : " SSE2"));
      const bool ordinary = count == 1003;  // a long sum of finite values
      const auto z = awkwardFloats(2 * count, 3 + static_cast<unsigned>(count), ordinary);
      std::vector<std::vector<float>> r;
      std::vector<std::uint32_t> want;
      for (std::size_t i = 0; i < kReplicas; ++i) {
        r.push_back(awkwardFloats(2 * count, 41 + static_cast<unsigned>(count + 7 * i), ordinary));
        for (std::size_t n = 0; n < count; ++n) r[i][2 * n + 1] = r[i][2 * n];
        float sums[galtrack::kCorrelateLanes] = {};
        for (std::size_t m = 0; m < 2 * count; ++m) sums[m % galtrack::kCorrelateLanes] += z[m] * r[i][m];
        const auto parts = bitsOrNaN({(sums[0] + sums[2]) + (sums[4] + sums[6]), (sums[1] + sums[3]) + (sums[5] + sums[7])});
        want.insert(want.end(), parts.begin(), parts.end());
      }
      const float* const replicas[kReplicas] = {r[0].data(), r[1].data(), r[2].data(), r[3].data(), r[4].data()};
      galtrack::ComplexSum together[kReplicas];
      galtrack::correlateEach(z.data(), replicas, count, together, lane);
      std::vector<float> each, side;
      for (std::size_t i = 0; i < kReplicas; ++i) {
        const galtrack::ComplexSum one = galtrack::correlate(z.data(), r[i].data(), count, lane);
        each.insert(each.end(), {one.re, one.im});
        side.insert(side.end(), {together[i].re, together[i].im});
      }
      EXPECT_EQ(bitsOrNaN(each), want);
      EXPECT_EQ(bitsOrNaN(side), want);
    }
  }
}
