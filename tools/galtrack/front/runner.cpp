#include "runner.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "common/failure.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/wire.hpp"
#include "simhost.hpp"
#include "wire.hpp"

namespace galtrack {

namespace {

// Pipes of a megabyte (Linux's default limit for an unprivileged process) take a whole
// block of samples or records at once, so neither side waits on the other's every page.
constexpr int kPipeBytes = 1 << 20;

class InProcessRunner final : public TrackRunner {
 public:
  InProcessRunner(const ChannelConfig& config, std::shared_ptr<simhost::PluginCache> plugins)
      : cache_(std::move(plugins)), channel_(config, *cache_) {}
  void feed(std::span<const float> samples) override { channel_.process(samples, records_); }
  std::vector<Record> finish() override { return std::move(records_); }
  std::size_t recordsSoFar() const override { return records_.size(); }
  const Record* latest() const override { return records_.empty() ? nullptr : &records_.back(); }

 private:
  std::shared_ptr<simhost::PluginCache> cache_;
  Channel channel_;
  std::vector<Record> records_;
};

// The worker reads samples while it writes records; a thread drains its stdout so that
// neither side can block the other on a full pipe.
class WorkerRunner final : public TrackRunner {
 public:
  WorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir, const std::filesystem::path& exe)
      : worker_(checked(exe), {}, {true, true, kPipeBytes}, "the 32-bit channel worker") {
    reader_ = std::thread([this] { drain(); });
    const auto frame = wire::encodeSetup(wire::WorkerSetup{config, pluginDir.string()});
    feedBytes(frame.data(), frame.size());
  }

  ~WorkerRunner() override {
    // Failing: the worker sees the end of its input, or ChildProcess stops it.
    worker_.closeStdin();
    if (reader_.joinable()) reader_.join();
  }

  void feed(std::span<const float> samples) override { feedBytes(samples.data(), samples.size_bytes()); }

  std::vector<Record> finish() override {
    worker_.closeStdin();
    reader_.join();
    const int status = worker_.wait();
    // The worker has said what went wrong; the message is not repeated.
    if (status != 0) throw toolkit::Failure(status, "");
    if (!streamError_.empty()) throw toolkit::runFailed(streamError_);
    return std::move(records_);
  }

  std::size_t recordsSoFar() const override { return count_.load(); }

 private:
  static const std::filesystem::path& checked(const std::filesystem::path& exe) {
    if (!std::filesystem::exists(exe)) {
      throw toolkit::runFailed("the 32-bit channel worker " + toolkit::shownPath(exe) +
                               " is missing (build the galtrack-channel32 target)");
    }
    return exe;
  }

  // A worker that has gone gives its reason on stderr and in its exit status.
  void feedBytes(const void* data, std::size_t n) {
    if (!broken_ && !worker_.send(data, n)) broken_ = true;
  }

  void drain() {
    const int fd = worker_.stdoutFd();
    try {
      std::uint8_t magic[4];
      if (toolkit::wire::readFully(fd, magic, 4) != 4) return;  // the worker failed before its first record
      if (std::memcmp(magic, wire::kRecordMagic, 4) != 0) {
        streamError_ = "the 32-bit channel worker sent an unknown stream";
        return;
      }
      std::uint8_t frame[wire::kRecordBytes];
      while (toolkit::wire::readFully(fd, frame, sizeof frame) == sizeof frame) {
        records_.push_back(wire::decodeRecord(frame));
        count_.store(records_.size());
      }
    } catch (const std::exception& e) {
      streamError_ = e.what();
    }
  }

  toolkit::ChildProcess worker_;
  bool broken_ = false;
  std::thread reader_;
  std::vector<Record> records_;  // the reader's until it is joined
  std::atomic<std::size_t> count_{0};
  std::string streamError_;
};

}  // namespace

std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir) {
  return std::make_unique<InProcessRunner>(config, std::make_shared<simhost::PluginCache>(pluginDir));
}

std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config,
                                                 std::shared_ptr<simhost::PluginCache> plugins) {
  return std::make_unique<InProcessRunner>(config, std::move(plugins));
}

std::unique_ptr<TrackRunner> makeWorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir,
                                              const std::filesystem::path& workerExe) {
  return std::make_unique<WorkerRunner>(config, pluginDir, workerExe);
}

}  // namespace galtrack
