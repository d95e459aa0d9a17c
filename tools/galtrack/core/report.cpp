#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace galtrack {

double wrapChips(double d, double L) { return d - L * std::floor(d / L + 0.5); }

const char* lockEventName(LockEvent::Kind kind) {
  switch (kind) {
    case LockEvent::Kind::Lock: return "lock";
    case LockEvent::Kind::Loss: return "loss";
    case LockEvent::Kind::Regain: return "regain";
  }
  return "?";
}

Summary summarise(const std::vector<Record>& records, const std::vector<TruthAt>& truth, double L,
                  std::optional<double> truthCn0) {
  Summary s;
  s.truthCn0DbHz = truthCn0;
  s.integrations = records.size();
  if (records.empty()) return s;
  s.trackedSeconds = records.back().time;
  const auto locked = [](const Record& r) { return r.phaseLock && r.codeLock; };

  bool previous = false;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const bool now = locked(records[k]);
    const double t = records[k].time;
    if (now && !previous) {
      s.lockEvents.push_back({s.firstLockSeconds ? LockEvent::Kind::Regain : LockEvent::Kind::Lock, t});
      if (!s.firstLockSeconds) s.firstLockSeconds = t;
      s.lockSeconds = t;
    }
    if (!now && previous) {
      ++s.lockLosses;
      s.lockEvents.push_back({LockEvent::Kind::Loss, t});
    }
    previous = now;
  }
  if (!locked(records.back())) s.lockSeconds.reset();
  if (!s.lockSeconds) return s;

  // The later of the settled lock and the middle of the run, whatever the run's length: a
  // long run is judged on its second half, a short one after the loops have settled, and a
  // run that ends before its loops settle has no steady state.
  const double steadyFrom = std::max(*s.lockSeconds + kSettleSeconds, records.back().time / 2.0);

  const bool haveTruth = truth.size() == records.size();
  double sumCn0 = 0.0, sumDoppler = 0.0, sumDoppler2 = 0.0, sumFiltered = 0.0, sumFiltered2 = 0.0, sumCode2 = 0.0;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const Record& r = records[k];
    if (r.time < steadyFrom || !locked(r)) continue;
    ++s.steadyCount;
    sumCn0 += r.cn0DbHz;
    if (haveTruth) {
      const double dd = r.dopplerHz - truth[k].dopplerHz;
      const double df = r.filteredDopplerHz - truth[k].dopplerHz;
      const double dc = wrapChips(r.codePhaseChips - truth[k].codePhaseChips, L);
      sumDoppler += dd;
      sumDoppler2 += dd * dd;
      sumFiltered += df;
      sumFiltered2 += df * df;
      sumCode2 += dc * dc;
    }
  }
  if (s.steadyCount == 0) return s;
  s.steadyFromSeconds = steadyFrom;
  const double n = static_cast<double>(s.steadyCount);
  s.meanCn0DbHz = sumCn0 / n;
  if (haveTruth && truthCn0) {
    s.dopplerRmsHz = std::sqrt(sumDoppler2 / n);
    s.dopplerBiasHz = sumDoppler / n;
    s.filteredDopplerRmsHz = std::sqrt(sumFiltered2 / n);
    s.filteredDopplerBiasHz = sumFiltered / n;
    s.codeRmsChips = std::sqrt(sumCode2 / n);
    s.cn0ErrorDb = *s.meanCn0DbHz - *truthCn0;
  }
  return s;
}

namespace {

std::string lockEventsLine(const Summary& s) {
  std::string out = "lock events:";
  char item[64];
  for (std::size_t k = 0; k < s.lockEvents.size(); ++k) {
    std::snprintf(item, sizeof item, "%s %s at %.3f s", k == 0 ? "" : ",", lockEventName(s.lockEvents[k].kind),
                  s.lockEvents[k].timeSeconds);
    out += item;
  }
  return out + "\n";
}

}  // namespace

std::string formatSummary(const Summary& s) {
  char line[256];
  std::string out;
  std::snprintf(line, sizeof line, "tracked %.3f s in %zu integrations\n", s.trackedSeconds, s.integrations);
  out += line;
  if (!s.firstLockSeconds) {
    out += "lock: never locked\n";
    return out;
  }
  if (s.lockSeconds) {
    std::snprintf(line, sizeof line, "lock: at %.3f s, held to the end", *s.lockSeconds);
  } else {
    std::snprintf(line, sizeof line, "lock: first at %.3f s, not held to the end", *s.firstLockSeconds);
  }
  out += line;
  if (s.lockLosses > 0) {
    std::snprintf(line, sizeof line, " (%d loss%s of lock)", s.lockLosses, s.lockLosses == 1 ? "" : "es");
    out += line;
  }
  out += "\n";
  if (s.lockEvents.size() > 1) out += lockEventsLine(s);
  if (!s.steadyFromSeconds) return out;
  std::snprintf(line, sizeof line, "steady state from %.3f s (%zu integrations): C/N0 %.2f dB-Hz", *s.steadyFromSeconds,
                s.steadyCount, *s.meanCn0DbHz);
  out += line;
  if (s.cn0ErrorDb) {
    std::snprintf(line, sizeof line, " (truth %.2f, %+.2f dB)\n", *s.truthCn0DbHz, *s.cn0ErrorDb);
    out += line;
    std::snprintf(line, sizeof line,
                  "errors against the truth: Doppler %.3f Hz rms (mean %+.3f; filtered %.3f Hz rms, mean %+.3f), "
                  "code phase %.4f chips rms\n",
                  *s.dopplerRmsHz, *s.dopplerBiasHz, *s.filteredDopplerRmsHz, *s.filteredDopplerBiasHz,
                  *s.codeRmsChips);
  } else {
    std::snprintf(line, sizeof line, "\n");
  }
  out += line;
  return out;
}

}  // namespace galtrack
