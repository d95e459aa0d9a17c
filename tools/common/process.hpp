// A worker process, started with posix_spawn from a file (never through a shell), its
// standard input and output optionally on pipes to us and its standard error shared, so
// that its one-line messages reach the user as they are.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace toolkit {

// Writes all of `data` to a pipe; false when its reader has gone, never SIGPIPE. Safe on
// several threads at once: the signal is held back on the calling thread alone, where a
// process-wide "ignore" set and restored by each would race.
bool sendToPipe(int fd, const void* data, std::size_t n);

// Waits for child `pid` to end: its wait status, or -1 when it cannot be waited for.
int reapChild(pid_t pid);

class ChildProcess {
 public:
  struct Pipes {
    bool toStdin = false;
    bool fromStdout = false;
    // Pipe capacity to ask for (0: the system's default); where the kernel refuses, the
    // default size only costs speed.
    int bytes = 0;
    // A file descriptor of ours that the child gets as its descriptor kGivenFd (-1: none).
    int given = -1;
  };
  static constexpr int kGivenFd = 3;
  // Throws Failure (run failed) naming `what` ("the 32-bit worker") if it cannot start.
  ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args, Pipes pipes,
               std::string what);
  // A child still running here means that we are failing: it is told to stop and reaped,
  // quietly, since a destructor must not throw.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  // Writes to the child's standard input; false when the child has gone (it says why on
  // standard error and in its exit status), never SIGPIPE.
  bool send(const void* data, std::size_t n);
  // Hands our end of the child's standard output to the caller, who closes it.
  int takeStdout();
  // Closes our end of the child's standard input (its end of file) or output.
  void closeStdin();
  void closeStdout();

  // Tells the child to stop (SIGTERM), without waiting for it.
  void stop();

  // Closes both pipes, waits, and returns the child's exit status. A child ended by a
  // signal throws Failure (run failed) "WHAT ended on signal N".
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string what_;
};

}  // namespace toolkit
