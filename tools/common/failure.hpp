// How both tools end: a failure carries its exit status and the one line that says why;
// runTool turns it, or any other exception, into "TOOL: ..." on standard error.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace toolkit {

// Exit statuses: bad input (a bad model, option, parameter or file) before anything runs;
// a run that failed once its input was accepted (a block error, an output that cannot be
// written, a worker that died).
constexpr int kExitBadInput = 2;
constexpr int kExitRunFailed = 1;

// The message is the whole line after "TOOL: "; an empty one means that the line has
// already been written (by a worker sharing our standard error).
class Failure : public std::runtime_error {
 public:
  Failure(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline Failure badInput(const std::string& message) { return Failure(kExitBadInput, message); }
inline Failure runFailed(const std::string& message) { return Failure(kExitRunFailed, message); }

// The text of errno, for messages.
std::string errnoText();

// Runs `body` and returns its exit status; a Failure or any other exception becomes one
// line "TOOL: message" (exit status 1 for anything but a Failure). Installs the interrupt
// cleanup first, so that files a run leaves half-written go with it. The line goes out
// through escapedForLine: what the tools wrote is printable already and reads the same,
// while a path the host or a library put in its own message, as it was given, can neither
// split the line nor reach the terminal.
int runTool(const char* tool, const std::function<int()>& body);

}  // namespace toolkit
