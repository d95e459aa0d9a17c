// What every part of sfsim shares: the failure that ends the program with its status, and
// the number formatting that reads back exactly.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sfsim {

// Exit statuses: a bad model, bad parameters or a bad command line; anything that goes
// wrong once the model stands (the run, the output, the worker).
constexpr int kExitBadModel = 2;
constexpr int kExitRunFailed = 1;

// The message is the whole line after "sfsim: ".
class Failure : public std::runtime_error {
 public:
  Failure(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline Failure badModel(const std::string& message) { return Failure(kExitBadModel, message); }
inline Failure runFailed(const std::string& message) { return Failure(kExitRunFailed, message); }

// Shortest decimal that reads back to the same value: "-0", "inf", "-inf", "nan", "-nan";
// a NaN with a payload other than the quiet bit alone appends it, "nan(0x1)", so that
// every bit pattern survives. Writes at most kMaxNumberChars characters, returns the end.
constexpr int kMaxNumberChars = 48;
char* formatNumber(char* out, float value);
char* formatNumber(char* out, double value);
std::string formatNumber(double value);

// The inverse of formatNumber (also accepts any text std::from_chars takes). Returns false
// for text that is not a number as a whole.
bool parseNumber(const char* first, const char* last, float& value);
bool parseNumber(const char* first, const char* last, double& value);

}  // namespace sfsim
