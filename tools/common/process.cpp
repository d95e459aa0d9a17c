#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/failure.hpp"
#include "common/text.hpp"
#include "common/wire.hpp"

extern char** environ;

namespace toolkit {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

int reapChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool sendToPipe(int fd, const void* data, std::size_t n) {
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const bool ok = wire::writeFully(fd, data, n);
  if (!ok && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
    // The write raised SIGPIPE on this thread; take it before the mask opens again.
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

ChildProcess::ChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args, Pipes pipes,
                           std::string what)
    : what_(std::move(what)) {
  std::string path = exe.string();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{path.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]}) closeFd(*fd);
  };
  if ((pipes.toStdin && pipe2(toChild, O_CLOEXEC) != 0) || (pipes.fromStdout && pipe2(fromChild, O_CLOEXEC) != 0)) {
    const std::string why = errnoText();
    closeAll();
    throw runFailed("cannot make pipes for " + what_ + ": " + why);
  }
  if (pipes.bytes > 0) {
    for (int fd : {toChild[1], fromChild[1]}) {
      if (fd >= 0) (void)fcntl(fd, F_SETPIPE_SZ, pipes.bytes);
    }
  }
  // A copy above the child's standard descriptors and kGivenFd, so that its dup2 always
  // makes a new descriptor, one without close-on-exec.
  int given = pipes.given >= 0 ? fcntl(pipes.given, F_DUPFD_CLOEXEC, kGivenFd + 1) : -1;
  if (pipes.given >= 0 && given < 0) {
    const std::string why = errnoText();
    closeAll();
    throw runFailed("cannot hand a file to " + what_ + ": " + why);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes.toStdin) posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  if (pipes.fromStdout) posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  if (given >= 0) posix_spawn_file_actions_adddup2(&actions, given, kGivenFd);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  closeFd(toChild[0]);
  closeFd(fromChild[1]);
  closeFd(given);
  if (rc != 0) {
    pid_ = -1;
    closeAll();
    throw runFailed("cannot start " + what_ + " " + shownName(path) + ": " + std::strerror(rc));
  }
  in_ = toChild[1];
  out_ = fromChild[0];
}

ChildProcess::~ChildProcess() {
  closeFd(in_);
  closeFd(out_);
  if (pid_ > 0) {
    stop();
    reapChild(pid_);
  }
}

bool ChildProcess::send(const void* data, std::size_t n) {
  if (in_ < 0) return false;
  // A child that has ended closes the pipe: that is an answer here, not a reason to die.
  return sendToPipe(in_, data, n);
}

int ChildProcess::takeStdout() {
  const int fd = out_;
  out_ = -1;
  return fd;
}

void ChildProcess::stop() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

void ChildProcess::closeStdin() { closeFd(in_); }
void ChildProcess::closeStdout() { closeFd(out_); }

int ChildProcess::wait() {
  closeFd(in_);
  closeFd(out_);
  const int status = reapChild(pid_);
  pid_ = -1;
  if (status < 0) throw runFailed("cannot wait for " + what_ + ": " + errnoText());
  if (WIFSIGNALED(status)) throw runFailed(what_ + " ended on signal " + std::to_string(WTERMSIG(status)));
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitRunFailed;
}

}  // namespace toolkit
