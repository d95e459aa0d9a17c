#include "runner.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "simhost.hpp"
#include "wire.hpp"

namespace galtrack {

std::filesystem::path executableDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

namespace {

constexpr int kPipeBytes = 1 << 20;

class InProcessRunner final : public TrackRunner {
 public:
  InProcessRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir)
      : cache_(pluginDir), channel_(config, cache_) {}
  void feed(std::span<const float> samples) override { channel_.process(samples, records_); }
  std::vector<Record> finish() override { return std::move(records_); }
  std::size_t recordsSoFar() const override { return records_.size(); }

 private:
  simhost::PluginCache cache_;
  Channel channel_;
  std::vector<Record> records_;
};

// The worker reads samples while it writes records; a thread drains its stdout so that
// neither side can block the other on a full pipe.
class WorkerRunner final : public TrackRunner {
 public:
  WorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir,
               const std::filesystem::path& exe) {
    if (!std::filesystem::exists(exe)) {
      throw std::runtime_error("the 32-bit channel worker " + exe.string() +
                               " is missing (build the galtrack-channel32 target)");
    }
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("cannot make pipes for the worker: ") + std::strerror(errno));
    }
    // Pipes of a megabyte (Linux's default limit for an unprivileged process) take a whole
    // block of samples or records at once, so neither side waits on the other's every
    // page; where the kernel refuses, the default size only costs speed.
    for (int fd : {toChild[1], fromChild[1]}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    const std::string path = exe.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("cannot start the worker: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), argv);
      const std::string msg = "galtrack: cannot run " + path + ": " + std::strerror(errno) + "\n";
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
      ::_exit(1);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    reader_ = std::thread([this] { drain(); });

    wire::WorkerSetup setup{config, pluginDir.string()};
    const auto frame = wire::encodeSetup(setup);
    write(frame.data(), frame.size());
  }

  ~WorkerRunner() override {
    if (in_ >= 0) ::close(in_);
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  void feed(std::span<const float> samples) override { write(samples.data(), samples.size_bytes()); }

  std::vector<Record> finish() override {
    ::close(in_);
    in_ = -1;
    reader_.join();
    ::close(out_);
    out_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFSIGNALED(status)) {
      throw WorkerFailed(1, "galtrack: the 32-bit channel worker died of signal " + std::to_string(WTERMSIG(status)));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // The worker has said what went wrong; the message is not repeated.
    if (code != 0) throw WorkerFailed(code, "");
    if (!streamError_.empty()) throw WorkerFailed(1, "galtrack: " + streamError_);
    return std::move(records_);
  }

  std::size_t recordsSoFar() const override { return count_.load(); }

 private:
  void write(const void* data, std::size_t n) {
    if (broken_) return;
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      const ssize_t k = ::write(in_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) {
        // The worker has gone (its reason follows on stderr and in its exit status).
        broken_ = true;
        return;
      }
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }

  bool readExactly(std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t k = ::read(out_, p + done, n - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      done += static_cast<std::size_t>(k);
    }
    return true;
  }

  void drain() {
    std::uint8_t magic[4];
    if (!readExactly(magic, 4)) return;  // the worker failed before its first record
    if (std::memcmp(magic, wire::kRecordMagic, 4) != 0) {
      streamError_ = "the 32-bit channel worker sent an unknown stream";
      return;
    }
    std::uint8_t frame[wire::kRecordBytes];
    while (readExactly(frame, sizeof frame)) {
      records_.push_back(wire::decodeRecord(frame));
      count_.store(records_.size());
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool broken_ = false;
  std::thread reader_;
  std::vector<Record> records_;  // the reader's until it is joined
  std::atomic<std::size_t> count_{0};
  std::string streamError_;
};

}  // namespace

std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir) {
  return std::make_unique<InProcessRunner>(config, pluginDir);
}

std::unique_ptr<TrackRunner> makeWorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir,
                                              const std::filesystem::path& workerExe) {
  return std::make_unique<WorkerRunner>(config, pluginDir, workerExe);
}

}  // namespace galtrack
