/*
 * Turns the command line into a checked Options value, or stops with a UsageError whose message
 * names the option at fault. Values are parsed by CLI11 into an Options object and into a few
 * local variables, then copied, converted and cross-checked in a fixed order, because later checks
 * dereference what earlier ones have established. Options for simulation and for recordings carry
 * a group name, and that name decides which are refused for the chosen source. The Options methods
 * fill in defaults that depend on other options, such as a sampling rate that follows the band and
 * the kind of samples, so they give proper answers only once parsing has succeeded.
 */
#include "options.hpp"
#include "outputs.hpp"
#include "session.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "common/text.hpp"
#include "signal/simulator.hpp"

namespace galtrack {

// The two strings join as adjacent literals, so GALTRACK_VERSION must be defined as a quoted
// string, not a bare number.
std::string versionText() { return "galtrack " GALTRACK_VERSION; }

// Real samples at rate R carry only R/2 of usable bandwidth, against R for complex ones, so the
// rate doubles to keep the same band: a complex default of 4 MHz would become 8 MHz real.
double defaultSampleRate(Band band, bool complexSamples) {
  const double complexRate = signalInfo(band).defaultComplexSampleRateHz;
  return complexSamples ? complexRate : 2.0 * complexRate;
}

namespace {

// "4 for e1, 8 for e5a": a per-signal default, for the help text.
template <class Field>
std::string perSignal(Field field) {
  std::ostringstream s;
  s << std::setprecision(6);
  for (const SignalInfo& info : galcodes::kSignals) {
    // The separator goes before every entry but the first, which is recognised by its band; this
    // works as long as the entries of kSignals have distinct bands.
    if (info.band != galcodes::kSignals.front().band) s << ", ";
    s << field(info) << " for " << info.name;
  }
  return s.str();
}

// Supplies the accepted values of --signal from the same table as the help text, so a signal added
// to kSignals appears in both.
std::vector<std::string> signalNames() {
  std::vector<std::string> names;
  for (const SignalInfo& info : galcodes::kSignals) names.emplace_back(info.name);
  return names;
}

std::string signalChoices() {
  std::string s;
  for (const SignalInfo& info : galcodes::kSignals) {
    if (!s.empty()) s += " or ";
    s += std::string(info.name) + " (" + std::string(info.components) + ")";
  }
  return s;
}

}  // namespace

// An explicit rate wins. The fallback asks complexSamples(), which dereferences format for a
// recording; parseOptions therefore insists on both --format and --fs with --input.
double Options::fs() const { return sampleRateHz ? *sampleRateHz : defaultSampleRate(band, complexSamples()); }

double Options::intermediateHz() const {
  if (ifHz) return *ifHz;
  // A quarter of the rate is the middle of the 0 to fs/2 band that real samples can represent: at
  // 8 MHz the carrier sits at 2 MHz, with 2 MHz of room on either side.
  return complexSamples() ? 0.0 : fs() / 4.0;
}

std::vector<SatelliteSpec> Options::simulatedSatellites() const {
  if (!scene.empty()) return scene;
  // Without a scene just one satellite is simulated, on the first PRN asked for. With --prn 3,11
  // the signal holds PRN 3 alone, and PRN 11 is searched for though it is not there. The values
  // are positional, so they must keep the member order of SatelliteSpec.
  return {{prn, cn0DbHz, dopplerHz, dopplerRateHzPerS, codeDelayChips, 0.0}};
}

namespace {

// Rates above this would make the buffers of one acquisition and one block of samples
// grow past what any front end delivers, for no gain in tracking.
constexpr double kMaxSampleRateHz = 100.0e6;
// The acquisition holds the samples of both its stages at once (8 bytes each).
constexpr double kMaxAcquisitionSamples = 67108864.0;
// About 11.6 days of recording.
constexpr double kMaxSkipSeconds = 1.0e6;
// These two names are help headings and also the keys by which refuseOptionsOfTheOtherSource tells
// the sources apart. An option registered under another group is accepted with either source.
constexpr const char* kSimulatedGroup = "Simulated signal";
constexpr const char* kRecordedGroup = "Recorded signal";

void requireWithin(const char* option, double value, ValueRange range, const char* unit) {
  if (range.holds(value)) return;
  std::ostringstream m;
  m << option << " must lie in [" << range.lo << ", " << range.hi << "] " << unit << ", got " << value;
  throw UsageError(m.str());
}

// The simulator's own limits, reported under the names of the options that set them.
void checkSimulatorOptions(const Options& o) {
  requireWithin("--cn0", o.cn0DbHz, kSimCn0DbHz, "dB-Hz");
  requireWithin("--doppler", o.dopplerHz, kSimDopplerHz, "Hz");
  requireWithin("--doppler-rate", o.dopplerRateHzPerS, kSimDopplerRateHzPerS, "Hz/s");
  requireWithin("--code-delay", o.codeDelayChips, kSimCodeDelayChips, "chips");
}

std::string prnRange() { return "(1 to " + std::to_string(galcodes::kMaxPrn) + ")"; }

// Accepts the text only if the whole of it is an integer. For "3.5" stoi stops after one of three
// characters, so the lengths differ and the text is refused. Empty text and numbers too large for
// an int make stoi throw, which ends in the same message.
int parsePrn(const std::string& text, const std::string& option) {
  std::size_t used = 0;
  int prn = 0;
  try {
    prn = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw UsageError(option + ": " + toolkit::quotedForLine(text) + " is not a PRN");
  if (prn < 1 || prn > galcodes::kMaxPrn) {
    throw UsageError("PRN " + std::to_string(prn) + " is out of range " + prnRange());
  }
  return prn;
}

// Keeps empty parts and returns at least one part, even for empty text: "3,,11" gives "3", "" and
// "11", and "7," gives "7" and "". The number parsers then refuse the empty ones, so a stray
// separator is reported instead of skipped.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type from = 0;
  for (;;) {
    const auto at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

// "7", "3,11,19" or "all".
std::vector<int> parsePrnList(const std::string& text) {
  std::vector<int> prns;
  if (text == "all") {
    for (int p = 1; p <= galcodes::kMaxPrn; ++p) prns.push_back(p);
    return prns;
  }
  for (const std::string& part : splitAt(text, ',')) {
    const int prn = parsePrn(part, "--prn");
    // Compared as numbers after parsing, so "7,07" counts as a repeat too. The order typed is
    // kept, since the first PRN becomes Options::prn.
    if (std::find(prns.begin(), prns.end(), prn) != prns.end()) {
      throw UsageError("--prn names PRN " + std::to_string(prn) + " twice");
    }
    prns.push_back(prn);
  }
  return prns;
}

// Uses the same whole-text rule as parsePrn. stod also accepts "nan" and "inf", so a caller has to
// check the range of what it gets back.
double parseNumber(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  double v = 0.0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw UsageError(what + ": " + toolkit::quotedForLine(text) + " is not a number");
  return v;
}

// PRN:CN0:DOPPLER[:RATE[:DELAY]]
SatelliteSpec parseSatellite(const std::string& text) {
  const std::vector<std::string> f = splitAt(text, ':');
  const std::string option = "--sat " + toolkit::shownName(text);
  // Counted before any field is read, so f[0] to f[2] exist below. "11:45:-1200:0.5" has four
  // fields: the rate becomes 0.5 and the delay keeps its default. A trailing colon is not the same
  // as leaving a field out, because it adds an empty field that fails as a number.
  if (f.size() < 3 || f.size() > 5) throw UsageError(option + ": expected PRN:CN0:DOPPLER[:RATE[:DELAY]]");
  SatelliteSpec s;
  s.prn = parsePrn(f[0], option);
  s.cn0DbHz = parseNumber(f[1], option);
  s.dopplerHz = parseNumber(f[2], option);
  if (f.size() > 3) s.dopplerRateHzPerS = parseNumber(f[3], option);
  if (f.size() > 4) s.codeDelayChips = parseNumber(f[4], option);
  const std::string where = option + ": ";
  requireWithin((where + "C/N0").c_str(), s.cn0DbHz, kSimCn0DbHz, "dB-Hz");
  requireWithin((where + "Doppler").c_str(), s.dopplerHz, kSimDopplerHz, "Hz");
  requireWithin((where + "Doppler rate").c_str(), s.dopplerRateHzPerS, kSimDopplerRateHzPerS, "Hz/s");
  requireWithin((where + "code delay").c_str(), s.codeDelayChips, kSimCodeDelayChips, "chips");
  return s;
}

// --sat gives every simulated satellite; the options of the one satellite are refused
// beside it, and without --prn the satellites of the scene are the ones tracked.
void applyScene(const CLI::App& app, const std::vector<std::string>& sats, bool prnGiven, Options& o) {
  if (sats.empty()) return;
  for (const char* single : {"--cn0", "--doppler", "--doppler-rate", "--code-delay"}) {
    // Counts appearances on the command line, so an option is refused even when typed with its
    // default value. get_option throws for an unregistered name, so this list must match the names
    // given in parseOptions.
    if (app.get_option(single)->count() > 0) {
      throw UsageError(std::string(single) + " sets the one simulated satellite; with --sat give each as "
                                             "PRN:CN0:DOPPLER[:RATE[:DELAY]]");
    }
  }
  for (const std::string& text : sats) {
    const SatelliteSpec s = parseSatellite(text);
    for (const SatelliteSpec& other : o.scene) {
      if (other.prn == s.prn) throw UsageError("--sat gives PRN " + std::to_string(s.prn) + " twice");
    }
    o.scene.push_back(s);
  }
  // The list still holds PRN 1 from the default text of --prn, hence the clear. An explicit --prn
  // is left alone, which allows a search for satellites that the scene does not contain.
  if (!prnGiven) {
    o.prns.clear();
    for (const SatelliteSpec& s : o.scene) o.prns.push_back(s.prn);
  }
}

// A seed is any 64-bit pattern; a sign, a fraction or a value past 2^64 - 1 is refused
// rather than wrapped or rounded into another seed.
std::uint64_t parseSeed(const std::string& text) {
  std::uint64_t seed = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no spaces and takes no sign for an unsigned type, so "-1" is an error instead
  // of wrapping. "1.5" stops at the point and leaves at short of end, and 18446744073709551616
  // sets a range error.
  const auto [at, ec] = std::from_chars(text.data(), end, seed);
  if (ec != std::errc() || at != end || text.empty()) {
    throw UsageError("--seed must be a whole number from 0 to 18446744073709551615, got " + toolkit::escapedForLine(text, 40));
  }
  return seed;
}

// WEEK:TOW, the GST of the simulated satellites' code period 0: a whole week from 1 and a
// time of week in seconds on the band's symbol grid (4 ms on E1, 20 ms on E5a).
nav::Gst parseStartGst(const std::string& text, Band band) {
  const std::vector<std::string> f = splitAt(text, ':');
  const std::string what = "--gst " + toolkit::escapedForLine(text, 40);
  if (f.size() != 2) throw UsageError(what + ": expected WEEK:TOW");
  const double week = parseNumber(f[0], what);
  const double tow = parseNumber(f[1], what);
  // Works in milliseconds so the grid test can use integers. A time of week of 0.004 s gives 4 ms,
  // which fits the 4 ms grid of E1 but leaves a remainder of 4 on the 20 ms grid of E5a.
  const double towMs = tow * 1000.0;
  const int symbolMs = band == Band::E1 ? nav::inav::kSymbolMs : nav::fnav::kSymbolMs;
  // The range is tested in negated form because NaN fails every comparison and would slip past a
  // plain "too small or too large" test. It also keeps the cast to int below within bounds.
  if (!(week >= 1 && week <= 65535) || week != std::floor(week)) throw UsageError(what + ": the week must be a whole number from 1 to 65535");
  // The range comes first, so llround only sees values that fit. The tolerance of 1e-6 ms absorbs
  // the rounding error of a decimal fraction times 1000, while a true fraction of a millisecond is
  // refused.
  if (!(tow >= 0 && tow < 604800) || std::fabs(towMs - std::round(towMs)) > 1e-6 ||
      std::llround(towMs) % symbolMs != 0) {
    throw UsageError(what + ": the time of week must lie in [0, 604800) s on a " + std::to_string(symbolMs) +
                     " ms symbol boundary");
  }
  return {static_cast<int>(week), std::llround(towMs)};
}

// START:SECONDS, the simulated satellites silent from START for SECONDS: an outage that
// begins within the run and lasts a while; it may run past the run's end.
Outage parseOutage(const std::string& text, double runSeconds) {
  const std::vector<std::string> f = splitAt(text, ':');
  const std::string what = "--outage " + toolkit::escapedForLine(text, 40);
  if (f.size() != 2) throw UsageError(what + ": expected START:SECONDS");
  const Outage outage{parseNumber(f[0], what), parseNumber(f[1], what)};
  // Only the start is tied to the run length: in a 3 s run "2.9:10" is accepted and "3:1" is
  // refused.
  if (!(outage.startSeconds >= 0.0 && outage.startSeconds < runSeconds)) {
    std::ostringstream m;
    m << what << ": the outage must start within the run, in [0, " << runSeconds << ") s";
    throw UsageError(m.str());
  }
  if (!(outage.seconds > 0.0 && outage.seconds <= kSimOutageSeconds.hi)) {
    std::ostringstream m;
    m << what << ": the outage must last more than 0 s and at most " << kSimOutageSeconds.hi << " s";
    throw UsageError(m.str());
  }
  return outage;
}

// Options of the simulated signal are refused with --input, and those of a recording
// without it, rather than silently ignored. --format serves --write-samples as well.
void refuseOptionsOfTheOtherSource(const CLI::App& app, const Options& o, const CLI::Option* formatOpt) {
  const bool recorded = !o.input.empty();
  const std::string foreign = recorded ? kSimulatedGroup : kRecordedGroup;
  for (const CLI::Option* opt : app.get_options()) {
    // Options outside both groups, such as --fs, --if and --seconds, pass here because they serve
    // either source. A zero count means the value is just the default.
    if (opt->get_group() != foreign || opt->count() == 0) continue;
    // Reached only when --input was given with empty text, which counts as a simulated run.
    if (opt->get_name() == "--input") continue;
    if (opt == formatOpt && !o.writeSamplesPath.empty()) continue;
    if (recorded) throw UsageError(opt->get_name() + " applies to a simulated signal, not to --input");
    throw UsageError(opt->get_name() + " applies to --input recordings only" +
                     (opt == formatOpt ? std::string(" (or to --write-samples)") : std::string()));
  }
}

void checkRecordingOptions(const Options& o) {
  // The negated comparison also refuses NaN. The format is dereferenced below, so the caller must
  // have made sure that one was given.
  if (!(o.skipSeconds >= 0.0) || o.skipSeconds > kMaxSkipSeconds) {
    std::ostringstream m;
    m << "--skip must lie in [0, " << kMaxSkipSeconds << "] s, got " << o.skipSeconds;
    throw UsageError(m.str());
  }
  if (o.invertSpectrum && !isComplex(*o.format)) {
    throw UsageError("--invert-spectrum conjugates complex samples; " + std::string(formatName(*o.format)) +
                     " samples are real");
  }
}

// The simulated samples must fit the file format as they are: complex or real alike, and
// integer formats only for quantised samples whose levels the type holds.
void checkWriteSamples(const Options& o) {
  if (!o.format) throw UsageError("--write-samples needs --format (ci8, ci16, cf32, ri8 or ri16)");
  const SampleFormat f = *o.format;
  const std::string name(formatName(f));
  // Equality means a mismatch here: a complex format with real samples, or a real format with
  // complex ones.
  if (isComplex(f) == o.realIf) {
    throw UsageError("--write-samples: " + name + " holds " + (isComplex(f) ? "complex" : "real") +
                     " samples, the simulated ones are " + (o.realIf ? "real (--real)" : "complex"));
  }
  if (f == SampleFormat::CF32) return;
  // Dividing by two for complex formats gives the bytes of one component. One byte (ci8, ri8)
  // allows up to 7 bits and two bytes (ci16, ri16) allow 8, the most --quant-bits takes anyway. A
  // value of 1 passes this test and is stopped by the general check in parseOptions.
  const int maxBits = bytesPerSample(f) / (isComplex(f) ? 2 : 1) == 1 ? 7 : 8;
  if (o.quantBits == 0 || o.quantBits > maxBits) {
    throw UsageError("--write-samples in " + name + " needs --quant-bits 2 to " + std::to_string(maxBits) +
                     " (float samples need cf32)");
  }
}

}  // namespace

// Works in three stages: register the options, let CLI11 fill the bound variables, then convert
// and check. The bound variables are held by reference, so they must stay alive until parse
// returns. Where "not given" has a meaning of its own, the value lands in a local first and
// reaches Options only if the option was used.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  CLI::App app{
      "galtrack: tracks Galileo open-service satellites through the chipgen, phase_rotor and "
      "accum_clear plug-ins, on a simulated signal (the default) or a recorded file, and writes "
      "per-integration results (CSV, MAT-file), a plot and a report into an output folder.",
      "galtrack"};
  // Must precede the options, since each one copies these settings when it is added. It makes the
  // help show the current value of the bound variable as the default; --fs and --if override that
  // with "auto", as their 0 is only a placeholder.
  app.option_defaults()->always_capture_default();

  std::string signal(galcodes::kSignals.front().name);
  std::string format;
  double fs = 0.0;
  double ifHz = 0.0;

  app.add_option("--signal", signal, "signal to track: " + signalChoices())
      ->check(CLI::IsMember(signalNames(), CLI::ignore_case));
  std::string prnText = "1";
  auto* prnOpt = app.add_option("--prn", prnText,
                                "satellite PRN, 1 to 50; a list (3,11,19) or all to search each and track every "
                                "satellite found (default 1, or the PRNs of --sat)");
  std::vector<std::string> sats;
  double seconds = 3.0;
  auto* secondsOpt = app.add_option("--seconds", seconds,
                                    "length of the simulated signal, s; with --input the most of the file to "
                                    "track (default: all of it)");

  auto* sim = kSimulatedGroup;
  app.add_option("--sat", sats,
                 "a simulated satellite PRN:CN0:DOPPLER[:RATE[:DELAY]] (dB-Hz, Hz, Hz/s, chips; rate and delay "
                 "default 0); repeat it for a scene of several in one noise")
      ->group(sim);
  app.add_option("--cn0", o.cn0DbHz, "carrier-to-noise density, dB-Hz")->group(sim);
  app.add_option("--doppler", o.dopplerHz, "carrier Doppler at the start, Hz")->group(sim);
  app.add_option("--doppler-rate", o.dopplerRateHzPerS, "rate of change of the Doppler, Hz/s")->group(sim);
  app.add_option("--code-delay", o.codeDelayChips, "chips after the first sample at which the code starts")
      ->group(sim);
  app.add_flag("--real", o.realIf, "real samples at an IF instead of complex baseband")->group(sim);
  app.add_option("--quant-bits", o.quantBits, "quantise the samples to this many bits (0: float)")->group(sim);
  // The leading "!" makes the flag store false when it is given, so navBits keeps its true default
  // otherwise. --no-progress works the same way.
  app.add_flag("!--no-nav-bits", o.navBits, "no navigation symbols on the data component")->group(sim);
  // Taken as text so that parseSeed, not the library's number conversion, decides what is a valid
  // seed.
  std::string seedText = std::to_string(o.seed);
  app.add_option("--seed", seedText, "noise seed, 0 to 2^64 - 1")->type_name("UINT")->group(sim);
  std::string gstText;
  app.add_option("--gst", gstText, "GST of the first code period sent, WEEK:TOW (default 1400:259200)")
      ->type_name("WEEK:TOW")->group(sim);
  std::string outageText;
  app.add_option("--outage", outageText,
                 "every simulated satellite silent from START for SECONDS, the noise going on (default: none)")
      ->type_name("START:SECONDS")->group(sim);
  app.add_flag("--seed-from-truth", o.seedFromTruth,
               "start the loops from the simulator's truth instead of an acquisition")
      ->group(sim);
  app.add_option("--write-samples", o.writeSamplesPath,
                 "also write the simulated samples to this file, as a recording in --format (integer "
                 "formats need --quant-bits)")
      ->group(sim);

  auto* rec = kRecordedGroup;
  app.add_option("--input", o.input, "raw sample file to track ('-' reads standard input)")->group(rec);
  auto* formatOpt = app.add_option("--format", format,
                                   "sample format of --input or --write-samples: ci8, ci16, cf32, ri8 or ri16")
                        ->group(rec)
                        ->check(CLI::IsMember({"ci8", "ci16", "cf32", "ri8", "ri16"}, CLI::ignore_case));
  app.add_option("--skip", o.skipSeconds, "seconds at the start of --input to pass over")->group(rec);
  app.add_flag("--invert-spectrum", o.invertSpectrum,
               "conjugate the samples of --input, for front ends that deliver the spectrum mirrored")
      ->group(rec);
  auto* fsOpt = app.add_option("--fs", fs,
                               "sampling rate, Hz (required with --input; simulated default " +
                                   perSignal([](const SignalInfo& s) {
                                     std::ostringstream m;
                                     m << s.defaultComplexSampleRateHz / 1e6 << "e6";
                                     return m.str();
                                   }) +
                                   ", twice that with --real)")
                    ->default_str("auto");
  auto* ifOpt = app.add_option("--if", ifHz, "intermediate frequency, Hz (default 0, or fs/4 with --real)")
                    ->default_str("auto");
  app.add_option("--doppler-max", o.dopplerMaxHz, "acquisition Doppler search range, ±Hz");
  app.add_option("--acq-periods", o.acqPeriods,
                 "non-coherent code periods of the acquisition's screen of every Doppler bin (0: " +
                     perSignal([](const SignalInfo& s) { return s.acqScreenPeriodsLeast; }) +
                     ", then for the PRNs not found, for one PRN " +
                     perSignal([](const SignalInfo& s) { return s.acqScreenPeriodsAlone; }) +
                     ", for several as many as cost twice that one's, down to the first; more finds weaker "
                     "signals)");
  app.add_option("--confirm-periods", o.confirmPeriods,
                 "non-coherent code periods over which each candidate of the screen is confirmed (0: " +
                     perSignal([](const SignalInfo& s) { return s.acqConfirmPeriods; }) +
                     "; fewer if the input is shorter)");

  auto* loops = "Loops";
  app.add_option("--pll-order", o.pllOrder, "carrier loop order: 3 follows a Doppler ramp without lag, 2 is the classic loop")
      ->check(CLI::IsMember({2, 3}))
      ->group(loops);
  app.add_option("--pll-bw", o.pllBandwidthHz, "PLL noise bandwidth, Hz")->group(loops);
  app.add_option("--fll-bw", o.fllBandwidthHz, "FLL noise bandwidth during pull-in, Hz")->group(loops);
  app.add_option("--dll-bw", o.dllBandwidthHz, "DLL noise bandwidth, Hz")->group(loops);
  app.add_option("--taps", o.earlyLateChips,
                 "early-late spacing, chips (0: " +
                     perSignal([](const SignalInfo& s) { return 2.0 * s.defaultHalfSpacingChips; }) + ")")
      ->group(loops);

  app.add_option("--build", o.build, "word size of the plug-ins to run: 64, or 32 through galtrack-channel32")
      ->check(CLI::IsMember({32, 64}));
  app.add_option("--out", o.outDir, "output folder");
  app.add_option("--plugins", o.pluginDir, "plug-in folder (default: the plug-ins of this build or installation)");
  app.add_flag("!--no-progress", o.progress, "no progress bar even on a terminal");
  // The range check applies to typed values only, so the default of 0 survives and means that the
  // number is chosen elsewhere.
  app.add_option("--plot-strips", o.plotStrips,
                 "gnuplots drawing track.png at once, a horizontal strip each, 1 to " + std::to_string(kMaxPlotStrips) +
                     " (default: the cores left free, shared among the plots drawn at once, up to " +
                     std::to_string(kMaxPlotStrips) + ")")
      ->check(CLI::Range(1, kMaxPlotStrips));
  app.set_version_flag("--version", versionText());

  // Help and version requests arrive as exceptions derived from ParseError, so their handlers must
  // stand before the general one, or they would be reported as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return std::nullopt;
  } catch (const CLI::CallForVersion&) {
    std::cout << versionText() << "\n";
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    throw UsageError(toolkit::escapedForLine(e.what()));  // it may quote a value as typed
  }

  // The dereference relies on the membership check of --signal having refused unknown names. The
  // band is set first because the symbol grid of --gst depends on it.
  o.band = *parseBand(signal);
  // A simulated run gets a length in any case, while a recording without --seconds stays unset,
  // meaning the whole file.
  if (o.input.empty() || secondsOpt->count() > 0) o.seconds = seconds;
  if (fsOpt->count() > 0) o.sampleRateHz = fs;
  if (ifOpt->count() > 0) o.ifHz = ifHz;
  if (!format.empty()) o.format = parseFormat(format);
  o.seed = parseSeed(seedText);
  if (!gstText.empty()) o.startGst = parseStartGst(gstText, o.band);
  // Needs the input and write paths already filled in. Once it has passed, a non-empty outage text
  // implies a simulated run, which the use of *o.seconds below depends on.
  refuseOptionsOfTheOtherSource(app, o, formatOpt);
  if (!o.input.empty()) {
    if (!o.format) throw UsageError("--input needs --format (ci8, ci16, cf32, ri8 or ri16)");
    if (!o.sampleRateHz) throw UsageError("--input needs --fs, the sampling rate of the file");
    checkRecordingOptions(o);
  } else if (!o.writeSamplesPath.empty()) {
    checkWriteSamples(o);
  }
  o.prns = parsePrnList(prnText);
  o.everyPrn = prnText == "all";
  // Follows parsePrnList because it may replace that list with the PRNs of the scene.
  applyScene(app, sats, prnOpt->count() > 0, o);
  // The list cannot be empty: parsePrnList returns at least one PRN or throws, and applyScene
  // replaces the list only with that of a non-empty scene.
  o.prn = o.prns.front();
  if (o.seconds && (!(*o.seconds > 0.0) || *o.seconds > 3600.0)) throw UsageError("--seconds must lie in (0, 3600]");
  if (o.sampleRateHz && !(*o.sampleRateHz <= kMaxSampleRateHz)) {
    std::ostringstream m;
    m << "--fs must lie in (0, " << kMaxSampleRateHz << "] Hz, got " << *o.sampleRateHz;
    throw UsageError(m.str());
  }
  if (o.simulated()) checkSimulatorOptions(o);
  // Comes after the check of --seconds, so the outage is measured against a run length already
  // known to be valid.
  if (!outageText.empty()) o.outage = parseOutage(outageText, *o.seconds);
  if (o.quantBits != 0 && (o.quantBits < 2 || o.quantBits > 8)) {
    throw UsageError("--quant-bits must be 0 or 2 to 8");
  }
  if (!(o.dopplerMaxHz >= 0.0) || o.dopplerMaxHz > 50000.0) throw UsageError("--doppler-max must lie in [0, 50000] Hz");
  if (o.acqPeriods < 0 || o.acqPeriods > 200) throw UsageError("--acq-periods must lie in 0 to 200");
  if (o.confirmPeriods < 0 || o.confirmPeriods > 200) throw UsageError("--confirm-periods must lie in 0 to 200");
  // Adds up the code periods of both stages plus 3 and converts them to samples, in double so a
  // large product cannot overflow an int. With 200 periods each on E1, 403 periods of 4 ms at 50
  // MHz make 80.6 million samples, above the limit of 67108864 (512 MiB at 8 bytes each). The
  // format and band must be settled first, as fs() depends on them.
  const double acqSamples =
      (screenPeriods(o) + confirmPeriods(o) + 3) * signalInfo(o.band).codePeriodS() * o.fs();
  if (acqSamples > kMaxAcquisitionSamples) {
    std::ostringstream m;
    m << "--acq-periods and --confirm-periods at " << o.fs() << " Hz would hold " << std::llround(acqSamples)
      << " samples for the acquisition, more than " << std::llround(kMaxAcquisitionSamples) << "; ask for fewer periods";
    throw UsageError(m.str());
  }
  return o;
}

}  // namespace galtrack
