// The navigation message of one channel, read from its records in order, whichever word
// size produced them: the data prompt of each code period goes to the page receiver of the
// signal (E1-B I/NAV: one symbol per 4 ms period; E5a-I F/NAV: the 1 ms prompts, their CS20
// chips and all), and once a page has told the time every record is given the GST of the
// code epoch that closes it.
//
// Only locked records (phase and code lock, as the summary counts them) reach the receiver:
// a loss of lock drops the page synchronisation and the time, which are found again from
// the pages that follow the regain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel.hpp"
#include "nav/ephemeris.hpp"
#include "nav/fnav.hpp"
#include "nav/gst.hpp"
#include "nav/inav.hpp"

namespace galtrack {

// A moment of the run: the end of a record, and the GST it concerns.
struct NavMoment {
  double recordTimeS = 0.0;
  std::optional<nav::Gst> gst;
};

// What a run learnt from the message.
struct NavOutcome {
  std::string signal;                       // "e1", "e5a"
  std::vector<nlohmann::json> pages;        // one per page whose CRC passed, in order
  nav::NavCounters counters;
  std::optional<NavMoment> firstTime;       // the first record with a GST, and that GST
  std::optional<NavMoment> firstPage;       // when the first page was complete; its GST
  int firstPageType = -1;
  std::optional<NavMoment> ephemerisAt;     // when the latest complete ephemeris was complete
  std::optional<nlohmann::json> ephemeris;  // that ephemeris, fields with units
};

class NavMessageReader {
 public:
  // Throws std::invalid_argument for a signal without a page receiver.
  NavMessageReader(Band band, int prn, double sampleRateHz);

  // The next record of the channel; sets its gst once the time is known.
  void read(Record& r);

  // Everything so far, the receiver's counters included.
  NavOutcome outcome() const;

 private:
  // One code period's data prompt; true when it completed a checked page.
  bool pushPeriod(double prompt);
  void takePage(const Record& r);
  void takeEphemeris(const nav::DecodedFields& fields, const Record& r);
  void reset();
  std::optional<nav::Gst> gstAtPeriod(std::int64_t period) const;

  int prn_;
  double samplesPerPeriod_;
  std::optional<nav::InavReceiver> inav_;
  std::optional<nav::FnavPromptReceiver> fnav_;
  std::int64_t periods_ = 0;  // code periods handed to the receiver
  bool locked_ = false;
  nav::EphemerisAssembler ephemeris_;
  // I/NAV word 5 (ionosphere, group delays, health) belongs to the set but to no issue of
  // data: the set is complete only once one has been received too.
  std::optional<nav::DecodedFields> word5_;
  NavOutcome outcome_;
};

// Reads the message of a whole run, setting each record's GST.
NavOutcome readNavMessage(std::vector<Record>& records, const ChannelConfig& config);

// "week 1400, TOW 259200.004 s"
std::string gstText(const nav::Gst& t);
// The summary's account of the message: pages, CRC failures, when the first page came and
// the time was first known, and the latest complete ephemeris (null while there is none).
nlohmann::json navSummaryJson(const NavOutcome& nav);
// The report's lines on it.
std::string formatNav(const NavOutcome& nav);

}  // namespace galtrack
