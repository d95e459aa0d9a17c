// What a run achieved: lock, and for simulated signals the errors against the truth.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channel.hpp"

namespace galtrack {

// The true state of a simulated signal at a time, in the units of the records.
struct TruthAt {
  double codePhaseChips;
  double dopplerHz;
};

// A change of lock (phase and code lock together) at the first integration that shows it.
struct LockEvent {
  enum class Kind { Lock, Loss, Regain };
  Kind kind;
  double timeSeconds;
};

const char* lockEventName(LockEvent::Kind kind);  // "lock", "loss", "regain"

// A value that a run may not have (no steady state, no truth) is empty, never 0.
struct Summary {
  std::size_t integrations = 0;
  double trackedSeconds = 0.0;
  std::optional<double> firstLockSeconds;  // first integration with phase and code lock
  std::optional<double> lockSeconds;       // start of the lock that lasts to the end
  int lockLosses = 0;                      // losses of lock after the first lock
  std::vector<LockEvent> lockEvents;       // in time order
  std::optional<double> steadyFromSeconds;  // start of the steady-state window
  std::size_t steadyCount = 0;
  std::optional<double> meanCn0DbHz;  // over the steady state
  // Simulated signals only; the errors over the steady state.
  std::optional<double> truthCn0DbHz;
  std::optional<double> dopplerRmsHz;           // of the commanded Doppler
  std::optional<double> dopplerBiasHz;          // its mean error
  std::optional<double> filteredDopplerRmsHz;   // of the loop's filtered Doppler
  std::optional<double> filteredDopplerBiasHz;
  std::optional<double> codeRmsChips;
  std::optional<double> cn0ErrorDb;  // mean estimate minus truth
};

// Lock means phase and code lock together. The steady state starts kSettleSeconds after
// the lasting lock or at the middle of the run, whichever is later, and holds only locked
// integrations; a run that ends first has none.
inline constexpr double kSettleSeconds = 0.5;

// `truth` holds one entry per record for a simulated signal, none for a recorded one.
Summary summarise(const std::vector<Record>& records, const std::vector<TruthAt>& truth, double codeLength,
                  std::optional<double> truthCn0DbHz);

// Code phase difference wrapped into [−L/2, L/2).
double wrapChips(double difference, double codeLength);

std::string formatSummary(const Summary& s);

}  // namespace galtrack
