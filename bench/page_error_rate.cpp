// Page error rate of the navigation message through real tracking: the simulator's signal
// of one satellite, galtrack's channel on the 64-bit plug-ins, and the page receivers fed
// with the channel's data prompts, as galtrack feeds them.
//
//   page_error_rate e1|e5a CN0_DBHZ SECONDS [--seed N] [--flip-every SECONDS]
//
// One line of JSON per run: pages sent (every page that begins after the pull-in and ends
// before the run does), pages whose CRC passed, CRC failures, pages that passed their CRC but
// differ from the page sent at that time (or carry a wrong time), and the losses of page
// sync and of lock (phase and code). --flip-every inverts the signal at that interval, a half-cycle
// jump of the carrier phase that a Costas loop cannot tell from a data transition.
//
// Each point takes minutes (E5a at 20.46 MHz runs at about half real time), so this is a program
// run by hand, several points side by side, not a benchmark repeated by a harness.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "galileo_codes.hpp"
#include "nav/fnav.hpp"
#include "nav/inav.hpp"
#include "signal/simulator.hpp"
#include "simhost.hpp"

namespace {

using galtrack::Band;

struct RunSpec {
  Band band = Band::E1;
  double cn0DbHz = 0.0;
  double seconds = 0.0;
  std::uint64_t seed = 1;
  double flipEverySeconds = 0.0;  // 0: never
};

// The pull-in: pages that begin before this are not counted as sent.
constexpr double kSettleSeconds = 1.0;
constexpr double kDopplerHz = 1250.0;
// What an acquisition leaves: a few tens of hertz and a fraction of a chip.
constexpr double kDopplerErrorHz = 20.0;
constexpr double kCodeErrorChips = 0.1;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "page_error_rate: %s\nusage: page_error_rate e1|e5a CN0_DBHZ SECONDS [--seed N] [--flip-every SECONDS]\n",
               why.c_str());
  std::exit(2);
}

double number(const char* text, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v)) usage(std::string(what) + " must be a number, got '" + text + "'");
  return v;
}

RunSpec parse(int argc, char** argv) {
  if (argc < 4) usage("needs a signal, a C/N0 and a duration");
  RunSpec r;
  const std::string_view signal = argv[1];
  if (signal == "e1") r.band = Band::E1;
  else if (signal == "e5a") r.band = Band::E5a;
  else usage("the signal must be e1 or e5a, got '" + std::string(signal) + "'");
  r.cn0DbHz = number(argv[2], "the C/N0");
  r.seconds = number(argv[3], "the duration");
  if (!(r.seconds > kSettleSeconds && r.seconds <= 1e5)) usage("the duration must lie in (1, 100000] s");
  for (int i = 4; i < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (i + 1 >= argc) usage(std::string(opt) + " needs a value");
    if (opt == "--seed") r.seed = static_cast<std::uint64_t>(number(argv[i + 1], "--seed"));
    else if (opt == "--flip-every") r.flipEverySeconds = number(argv[i + 1], "--flip-every");
    else usage("unknown option " + std::string(opt));
  }
  if (r.flipEverySeconds < 0.0) usage("--flip-every must not be negative");
  return r;
}

double sampleRateOf(Band band) { return galtrack::signalInfo(band).defaultComplexSampleRateHz; }

// The signal of the run: one satellite, with the samples inverted from every flip time on.
class Source {
 public:
  explicit Source(const RunSpec& run) : sim_(specOf(run)), flip_samples_(flipSamples(run)) {}

  const galtrack::Simulator& sim() const { return sim_; }

  void next(std::vector<float>& block) {
    sim_.generate(block);
    if (flip_samples_ == 0) return;
    for (std::size_t k = 0; k + 1 < block.size(); k += 2, ++sample_) {
      if (sample_ > 0 && sample_ % flip_samples_ == 0) sign_ = -sign_;
      block[k] *= sign_;
      block[k + 1] *= sign_;
    }
  }

 private:
  static galtrack::SignalSpec specOf(const RunSpec& run) {
    galtrack::SignalSpec s;
    s.band = run.band;
    s.prn = 11;
    s.cn0DbHz = run.cn0DbHz;
    s.dopplerHz = kDopplerHz;
    s.codeDelayChips = 1234.4;
    s.sampleRateHz = sampleRateOf(run.band);
    s.seed = run.seed;
    return s;
  }
  static std::int64_t flipSamples(const RunSpec& run) {
    return static_cast<std::int64_t>(std::llround(run.flipEverySeconds * sampleRateOf(run.band)));
  }

  galtrack::Simulator sim_;
  std::int64_t flip_samples_;
  std::int64_t sample_ = 0;
  float sign_ = 1.0f;
};

galtrack::ChannelConfig channelOf(const RunSpec& run, const galtrack::Simulator& sim) {
  galtrack::ChannelConfig c;
  c.signal = run.band;
  c.prn = sim.satellite(0).prn;
  c.sampleRateHz = sampleRateOf(run.band);
  c.initialDopplerHz = kDopplerHz + kDopplerErrorHz;
  const double length = galtrack::signalInfo(run.band).codeLength;
  c.initialCodePhaseChips = std::fmod(sim.truth(0.0).codePhaseChips + kCodeErrorChips, length);
  return c;
}

struct Tally {
  int sent = 0, decoded = 0, wrong = 0;
  int lockLosses = 0;
  double firstPageS = -1.0;
};

// The two receivers behind one interface: a prompt in, a checked page out, the record
// (prompt) at which its sync pattern began, its bits and its time as the receiver knows it.
class E1Pages {
 public:
  bool push(double prompt) { return rx_.push(prompt); }
  void reset() { rx_.reset(); }
  std::int64_t pagePrompt() const { return rx_.page().start_symbol; }
  std::vector<galtrack::nav::Bit> pageBits() const { return {rx_.page().word.begin(), rx_.page().word.end()}; }
  std::optional<galtrack::nav::Gst> pageGst() const { return rx_.page().gst; }
  const galtrack::nav::NavCounters& counters() const { return rx_.counters(); }

 private:
  galtrack::nav::InavReceiver rx_;
};

class E5aPages {
 public:
  E5aPages() : rx_(galcodes::secondaryCode(galcodes::Code::E5aI, 11)) {}
  bool push(double prompt) { return rx_.push(prompt); }
  void reset() { rx_.reset(); }
  std::int64_t pagePrompt() const { return rx_.promptOfSymbol(rx_.page().start_symbol); }
  std::vector<galtrack::nav::Bit> pageBits() const { return {rx_.page().bits.begin(), rx_.page().bits.end()}; }
  std::optional<galtrack::nav::Gst> pageGst() const { return rx_.page().gst; }
  const galtrack::nav::NavCounters& counters() const { return rx_.counters(); }

 private:
  galtrack::nav::FnavPromptReceiver rx_;
};

template <class Pages>
int run(const RunSpec& spec) {
  Source source(spec);
  const galtrack::Simulator& sim = source.sim();
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  galtrack::Channel channel(channelOf(spec, sim), cache);
  Pages pages;

  // Truth of every page sent, by the time of week of its first symbol.
  std::map<std::int64_t, galtrack::SentPage> sent;
  for (auto& p : sim.pagesSent(spec.seconds)) sent.emplace(p.gst.tow_ms, std::move(p));

  // A page counts as sent when it begins after the pull-in and can be complete before the
  // run ends: a page is handed out once the sync pattern after it (and the prompt that
  // closes that pattern's last symbol) has arrived.
  const bool e1 = spec.band == Band::E1;
  const int symbolMs = e1 ? galtrack::nav::inav::kSymbolMs : galtrack::nav::fnav::kSymbolMs;
  const int pageMs = e1 ? galtrack::nav::inav::kPageMs : galtrack::nav::fnav::kPageMs;
  const int syncMs = (e1 ? galtrack::nav::inav::kSyncSymbols : galtrack::nav::fnav::kSyncSymbols) * symbolMs;
  const double pageS = (pageMs + syncMs + symbolMs) / 1000.0;
  const std::int64_t towZeroMs = sim.gstOfCodePeriod(0).tow_ms;
  const auto counted = [&](std::int64_t towMs) {
    const double startS = static_cast<double>(towMs - towZeroMs) / 1000.0;
    return startS >= kSettleSeconds && startS + pageS <= spec.seconds;
  };
  Tally tally;
  for (const auto& entry : sent) tally.sent += counted(entry.first);

  std::vector<std::int64_t> periodOfPrompt;  // the code period each prompt integrated
  std::vector<float> block(2 * static_cast<std::size_t>(0.1 * sampleRateOf(spec.band)));
  std::vector<galtrack::Record> records;
  bool hadLock = false;
  const double periodS = galtrack::signalInfo(spec.band).codePeriodS();
  const double samplesPerPeriod = sampleRateOf(spec.band) * periodS;
  const auto blocks = static_cast<std::int64_t>(std::ceil(spec.seconds / 0.1));
  for (std::int64_t b = 0; b < blocks; ++b) {
    source.next(block);
    records.clear();
    channel.process(block, records);
    for (const galtrack::Record& r : records) {
      // As galtrack reads its records: only locked ones reach the receiver, a loss of lock
      // resets it, and an integration that spans several code periods gives an erasure for
      // each, so that the symbol count keeps the time.
      const bool locked = r.phaseLock && r.codeLock;
      if (hadLock && !locked) {
        ++tally.lockLosses;
        pages.reset();
      }
      hadLock = locked;
      if (!locked) continue;
      const long periods = std::max(1L, std::lround(r.samples / samplesPerPeriod));
      const std::int64_t lastPeriod = sim.truth(r.time - 0.5 * periodS).codePeriod;
      bool page = false;
      for (long k = 0; k < periods; ++k) {
        periodOfPrompt.push_back(lastPeriod - (periods - 1 - k));
        page = pages.push(periods == 1 ? r.data.i : 0.0) || page;
      }
      if (!page) continue;
      const galtrack::nav::Gst truth = sim.gstOfCodePeriod(periodOfPrompt[static_cast<std::size_t>(pages.pagePrompt())]);
      const auto it = sent.find(truth.tow_ms);
      const bool right = it != sent.end() && it->second.gst == truth && it->second.bits == pages.pageBits() &&
                         (!pages.pageGst() || *pages.pageGst() == truth);
      if (tally.firstPageS < 0.0) tally.firstPageS = r.time;
      if (!right) ++tally.wrong;
      else tally.decoded += counted(truth.tow_ms);
    }
  }

  const auto& c = pages.counters();
  const double per = tally.sent > 0 ? 1.0 - static_cast<double>(tally.decoded) / tally.sent : 1.0;
  std::printf(
      "{\"signal\": \"%s\", \"cn0_dbhz\": %.1f, \"seconds\": %.0f, \"seed\": %llu, \"flip_every_s\": %g, "
      "\"pages_sent\": %d, \"pages_decoded\": %d, \"per\": %.4g, \"crc_failures\": %d, \"wrong_pages\": %d, "
      "\"parts_discarded\": %d, \"sync_losses\": %d, \"lock_losses\": %d, \"first_page_s\": %.3f}\n",
      spec.band == Band::E1 ? "e1" : "e5a", spec.cn0DbHz, spec.seconds, static_cast<unsigned long long>(spec.seed),
      spec.flipEverySeconds, tally.sent, tally.decoded, per, c.crc_failures, tally.wrong, c.parts_discarded,
      c.sync_losses, tally.lockLosses, tally.firstPageS);
  return tally.wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const RunSpec spec = parse(argc, argv);
  try {
    return spec.band == Band::E1 ? run<E1Pages>(spec) : run<E5aPages>(spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_error_rate: %s\n", e.what());
    return 1;
  }
}
