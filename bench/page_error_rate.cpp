// Page error rate of the navigation message through real tracking: the simulator's signal
// of one satellite, galtrack's channel on the 64-bit plug-ins, and the message read from its
// records by galtrack's own reader (locked records only; a loss of lock resets it).
//
//   page_error_rate e1|e5a CN0_DBHZ SECONDS [--seed N] [--flip-every SECONDS]
//
// One line of JSON per run: pages sent (every page that begins after the pull-in and can be
// complete before the run ends), pages read right, CRC failures, pages read wrong (passed
// their CRC but unlike the page sent at their time, or unlike any page sent), and the losses
// of page sync and of lock. --flip-every inverts the signal at that interval, a half-cycle
// jump of the carrier phase.
//
// Each point takes minutes (E5a at 20.46 MHz runs at about real time), so this is a program
// run by hand, several points side by side, not a benchmark repeated by a harness. Exit
// status 1 when a page was read wrong, 2 for bad arguments.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "channel.hpp"
#include "nav/bits.hpp"
#include "nav/fnav.hpp"
#include "nav/inav.hpp"
#include "nav_message.hpp"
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
// Starts at which the first page after the pull-in carries the time (1 s in: an I/NAV word
// 0, an F/NAV page 1), so that nearly every page read can be placed by its own time.
constexpr galtrack::nav::Gst kE1Start{1400, 259209 * std::int64_t{1000}};
constexpr galtrack::nav::Gst kE5aStart{1400, 259199 * std::int64_t{1000}};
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
    s.startGst = run.band == Band::E1 ? kE1Start : kE5aStart;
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

// The pages a run read, against those sent: a page with its time must be the page sent at
// that time; one read before the time was known (after the start or a loss of lock) must
// be one the satellite sent.
struct PageCount {
  int right = 0, wrong = 0;
};

PageCount checkPages(const std::vector<nlohmann::json>& read, const std::vector<galtrack::SentPage>& sent) {
  std::map<std::int64_t, const galtrack::SentPage*> byTow;
  std::map<std::string, int> hexes;
  for (const auto& p : sent) {
    byTow[p.gst.tow_ms] = &p;
    ++hexes[galtrack::nav::toHex(p.bits)];
  }
  PageCount n;
  for (const nlohmann::json& page : read) {
    const std::string hex = page["hex"].get<std::string>();
    bool right = false;
    if (page["tow"].is_null()) {
      right = hexes.count(hex) > 0;
    } else {
      const auto it = byTow.find(std::llround(page["tow"].get<double>() * 1000.0));
      right = it != byTow.end() && it->second->gst.wn == page["wn"].get<int>() && galtrack::nav::toHex(it->second->bits) == hex;
    }
    (right ? n.right : n.wrong) += 1;
  }
  return n;
}

// Pages that begin after the pull-in and can be complete before the run ends: a page is
// handed out once the sync pattern after it (and the record that closes that pattern's
// last symbol) has arrived.
int pagesSent(const RunSpec& spec, const galtrack::Simulator& sim, const std::vector<galtrack::SentPage>& sent) {
  const bool e1 = spec.band == Band::E1;
  const int symbolMs = e1 ? galtrack::nav::inav::kSymbolMs : galtrack::nav::fnav::kSymbolMs;
  const int pageMs = e1 ? galtrack::nav::inav::kPageMs : galtrack::nav::fnav::kPageMs;
  const int syncMs = (e1 ? galtrack::nav::inav::kSyncSymbols : galtrack::nav::fnav::kSyncSymbols) * symbolMs;
  const double needS = (pageMs + syncMs + symbolMs) / 1000.0;
  const std::int64_t towZeroMs = sim.gstOfCodePeriod(0).tow_ms;
  int n = 0;
  for (const auto& p : sent) {
    const double startS = static_cast<double>(p.gst.tow_ms - towZeroMs) / 1000.0;
    n += startS >= kSettleSeconds && startS + needS <= spec.seconds;
  }
  return n;
}

int run(const RunSpec& spec) {
  Source source(spec);
  const galtrack::Simulator& sim = source.sim();
  simhost::PluginCache cache(GALILEO_PLUGIN_DIR);
  galtrack::Channel channel(channelOf(spec, sim), cache);
  galtrack::NavMessageReader reader(spec.band, sim.satellite(0).prn, sampleRateOf(spec.band));

  std::vector<float> block(2 * static_cast<std::size_t>(0.1 * sampleRateOf(spec.band)));
  std::vector<galtrack::Record> records;
  int lockLosses = 0;
  bool hadLock = false;
  const auto blocks = static_cast<std::int64_t>(std::ceil(spec.seconds / 0.1));
  for (std::int64_t b = 0; b < blocks; ++b) {
    source.next(block);
    records.clear();
    channel.process(block, records);
    for (galtrack::Record& r : records) {
      const bool locked = r.phaseLock && r.codeLock;
      lockLosses += hadLock && !locked;
      hadLock = locked;
      reader.read(r);
    }
  }

  const galtrack::NavOutcome nav = reader.outcome();
  const std::vector<galtrack::SentPage> sent = sim.pagesSent(spec.seconds);
  const int sentCount = pagesSent(spec, sim, sent);
  const PageCount read = checkPages(nav.pages, sent);
  const auto& c = nav.counters;
  const double per = sentCount > 0 ? 1.0 - static_cast<double>(read.right) / sentCount : 1.0;
  std::printf(
      "{\"signal\": \"%s\", \"cn0_dbhz\": %.1f, \"seconds\": %.0f, \"seed\": %llu, \"flip_every_s\": %g, "
      "\"pages_sent\": %d, \"pages_decoded\": %d, \"per\": %.4g, \"crc_failures\": %d, \"wrong_pages\": %d, "
      "\"parts_discarded\": %d, \"sync_losses\": %d, \"lock_losses\": %d, \"first_page_s\": %.3f}\n",
      spec.band == Band::E1 ? "e1" : "e5a", spec.cn0DbHz, spec.seconds, static_cast<unsigned long long>(spec.seed),
      spec.flipEverySeconds, sentCount, read.right, per, c.crc_failures, read.wrong, c.parts_discarded, c.sync_losses,
      lockLosses, nav.firstPage ? nav.firstPage->recordTimeS : -1.0);
  return read.wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const RunSpec spec = parse(argc, argv);
  try {
    return run(spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_error_rate: %s\n", e.what());
    return 1;
  }
}
