#include "nav_message.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "galileo_codes.hpp"
#include "nav/records.hpp"

namespace galtrack {
namespace {

bool locked(const Record& r) { return r.phaseLock && r.codeLock; }

nlohmann::json momentJson(const std::optional<NavMoment>& m) {
  if (!m) return nullptr;
  nlohmann::json j{{"record_time_s", m->recordTimeS}, {"wn", nullptr}, {"tow_s", nullptr}};
  if (m->gst) {
    j["wn"] = m->gst->wn;
    j["tow_s"] = static_cast<double>(m->gst->tow_ms) / 1000.0;
  }
  return j;
}

}  // namespace

NavMessageReader::NavMessageReader(Band band, int prn, double sampleRateHz)
    : prn_(prn), samplesPerPeriod_(sampleRateHz * signalInfo(band).codePeriodS()) {
  const SignalInfo& info = signalInfo(band);
  if (band == Band::E1) {
    inav_.emplace();
    outcome_.signal = "e1";
  } else if (band == Band::E5a) {
    fnav_.emplace(galcodes::secondaryCode(info.data, prn));
    outcome_.signal = "e5a";
  } else {
    throw std::invalid_argument("no navigation message receiver for " + std::string(info.name));
  }
}

bool NavMessageReader::pushPeriod(double prompt) {
  ++periods_;
  return inav_ ? inav_->push(prompt) : fnav_->push(prompt);
}

std::optional<nav::Gst> NavMessageReader::gstAtPeriod(std::int64_t period) const {
  return inav_ ? inav_->gstAtSymbol(period) : fnav_->gstAtPrompt(period);
}

void NavMessageReader::reset() {
  if (inav_) inav_->reset();
  else fnav_->reset();
}

void NavMessageReader::read(Record& r) {
  r.gst.reset();
  if (!locked(r)) {
    if (locked_) reset();
    locked_ = false;
    return;
  }
  locked_ = true;
  // An integration the code block could not close on time spans two periods of mixed
  // symbols: each period goes in as an erasure, which keeps the symbol count and the time.
  const long periods = std::max(1L, std::lround(static_cast<double>(r.samples) / samplesPerPeriod_));
  bool page = false;
  if (periods == 1) {
    page = pushPeriod(r.data.i);
  } else {
    for (long k = 0; k < periods; ++k) page = pushPeriod(0.0) || page;
  }
  // The receiver's periods start at the epoch that opened the first record it was given,
  // so the period after this record's last begins at the epoch that closes it.
  r.gst = gstAtPeriod(periods_);
  if (page) takePage(r);
  if (r.gst && !outcome_.firstTime) outcome_.firstTime = NavMoment{r.time, r.gst};
}

void NavMessageReader::takePage(const Record& r) {
  const nav::DecodedFields* fields = nullptr;
  std::optional<nav::Gst> gst;
  int type = 0;
  if (inav_) {
    outcome_.pages.push_back(nav::pageRecord(prn_, inav_->page()));
    fields = &inav_->page().fields;
    gst = inav_->page().gst;
    type = inav_->page().type;
  } else {
    outcome_.pages.push_back(nav::pageRecord(prn_, fnav_->page()));
    fields = &fnav_->page().fields;
    gst = fnav_->page().gst;
    type = fnav_->page().type;
  }
  if (!outcome_.firstPage) {
    outcome_.firstPage = NavMoment{r.time, gst};
    outcome_.firstPageType = type;
  }
  takeEphemeris(*fields, r);
}

void NavMessageReader::takeEphemeris(const nav::DecodedFields& fields, const Record& r) {
  const bool inav = inav_.has_value();
  if (inav && fields.type == 5) word5_ = fields;
  const bool completedSet = ephemeris_.accept(fields);
  if (!ephemeris_.complete() || (inav && !word5_)) return;
  // A set completes once per issue of data; on I/NAV it waits for word 5 if need be, and
  // takes each newer word 5 in.
  if (!completedSet && !(inav && fields.type == 5)) return;
  nav::NavParameters set = *ephemeris_.complete();
  if (inav) nav::applyFields(*word5_, set);
  outcome_.ephemerisAt = NavMoment{r.time, r.gst};
  outcome_.ephemeris = nlohmann::json{{"prn", prn_},
                                      {"signal", outcome_.signal},
                                      {"complete_at", momentJson(outcome_.ephemerisAt)},
                                      {"fields", nav::ephemerisRecord(set, inav ? nav::NavSignal::E1 : nav::NavSignal::E5a)}};
}

NavOutcome NavMessageReader::outcome() const {
  NavOutcome out = outcome_;
  out.counters = inav_ ? inav_->counters() : fnav_->counters();
  return out;
}

NavOutcome readNavMessage(std::vector<Record>& records, const ChannelConfig& config) {
  NavMessageReader reader(config.signal, config.prn, config.sampleRateHz);
  for (Record& r : records) reader.read(r);
  return reader.outcome();
}

namespace {

std::string seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", s);
  return b;
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string gstText(const nav::Gst& t) {
  char b[64];
  std::snprintf(b, sizeof b, "week %d, TOW %.3f s", t.wn, static_cast<double>(t.tow_ms) / 1000.0);
  return b;
}

nlohmann::json navSummaryJson(const NavOutcome& nav) {
  nlohmann::json j;
  j["signal"] = nav.signal;
  j["pages"] = nav.counters.pages;
  j["crc_failures"] = nav.counters.crc_failures;
  j["parts_discarded"] = nav.counters.parts_discarded;
  j["page_sync_losses"] = nav.counters.sync_losses;
  j["resets"] = nav.counters.resets;
  j["first_page"] = momentJson(nav.firstPage);
  if (nav.firstPage) j["first_page"]["type"] = nav.firstPageType;
  // The GST of the epoch that closes the first record to have one.
  j["time_known"] = momentJson(nav.firstTime);
  j["ephemeris"] = nav.ephemeris ? *nav.ephemeris : nlohmann::json();
  return j;
}

std::string formatNav(const NavOutcome& nav) {
  std::string t = "navigation: " + counted(nav.counters.pages, "page", "pages") + " decoded, " +
                  counted(nav.counters.crc_failures, "CRC failure", "CRC failures");
  if (nav.firstPage) {
    t += "; first page (type " + std::to_string(nav.firstPageType) + ") at " + seconds(nav.firstPage->recordTimeS);
    if (nav.firstPage->gst) t += ", sent at " + gstText(*nav.firstPage->gst);
  }
  t += "\ntime: ";
  if (nav.firstTime) {
    t += "known from the record ending at " + seconds(nav.firstTime->recordTimeS) + ", its epoch sent at " +
         gstText(*nav.firstTime->gst) + "\n";
  } else {
    t += "not known (no page with the time passed its CRC)\n";
  }
  t += "ephemeris: ";
  if (nav.ephemeris) {
    t += "complete at " + seconds(nav.ephemerisAt->recordTimeS) + " (IODnav " +
         std::to_string(static_cast<int>((*nav.ephemeris)["fields"]["IODnav"]["value"].get<double>())) + ")\n";
  } else {
    t += "none complete\n";
  }
  return t;
}

}  // namespace galtrack
