#include "runner.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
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

// The worker with pipes on its stdin and stdout, and `given` (the ring, or -1) as its
// descriptor 3.
std::unique_ptr<toolkit::ChildProcess> spawn(const std::filesystem::path& exe, int given) {
  if (!std::filesystem::exists(exe)) {
    throw toolkit::runFailed("the 32-bit channel worker " + toolkit::shownPath(exe) +
                             " is missing (build the galtrack-channel32 target)");
  }
  const toolkit::ChildProcess::Pipes pipes{true, true, kPipeBytes, given};
  return std::make_unique<toolkit::ChildProcess>(exe, std::vector<std::string>{}, pipes, "the 32-bit channel worker");
}

class InProcessRunner final : public TrackRunner {
 public:
  InProcessRunner(const ChannelConfig& config, std::shared_ptr<simhost::PluginCache> plugins)
      : cache_(std::move(plugins)), channel_(config, *cache_) {}
  void feed(std::span<const float> samples) override {
    channel_.process(samples, records_);
    floats_ += samples.size();
  }
  std::vector<Record> finish() override { return std::move(records_); }
  std::size_t recordsSoFar() const override { return records_.size(); }
  const Record* latest() const override { return records_.empty() ? nullptr : &records_.back(); }
  std::uint64_t samplesTracked() const override { return floats_ / (channel_.config().complexSamples ? 2 : 1); }

 private:
  std::shared_ptr<simhost::PluginCache> cache_;
  Channel channel_;
  std::vector<Record> records_;
  std::uint64_t floats_ = 0;
};

// The worker reads samples while it writes records; a thread drains its stdout so that
// neither side can block the other on a full pipe.
class WorkerRunner final : public TrackRunner {
 public:
  // `setup` names the source of the samples, if not this process: a recording, or `ring`.
  // `worker`, when given, was started ahead (without a ring).
  WorkerRunner(wire::WorkerSetup setup, const std::filesystem::path& exe, std::shared_ptr<toolkit::SampleRing> ring,
               std::unique_ptr<toolkit::ChildProcess> worker = nullptr)
      : worker_(worker ? std::move(worker) : spawn(exe, ring ? ring->fd() : -1)),
        perSample_(setup.channel.complexSamples ? 2 : 1),
        selfFed_(setup.recording.has_value()),
        ring_(std::move(ring)) {
    if (ring_) setup.ringSeat = seat_ = ring_->takeSeat();
    reader_ = std::thread([this] { drain(); });
    const auto frame = wire::encodeSetup(setup);
    feedBytes(frame.data(), frame.size());
    // A worker that reads its own samples needs nothing more from us; one on the ring
    // keeps its input open, to see that we are still there.
    if (selfFed_) worker_->closeStdin();
  }

  ~WorkerRunner() override {
    // Failing: the worker is told to stop, for one that reads its own samples would
    // otherwise go on to their end.
    worker_->closeStdin();
    if (reader_.joinable()) {
      worker_->stop();
      reader_.join();
    }
  }

  void feed(std::span<const float> samples) override {
    if (ring_ || selfFed_) throw std::logic_error("a channel worker fed that takes its samples itself");
    feedBytes(samples.data(), samples.size_bytes());
    floatsSent_ += samples.size();
  }

  std::vector<Record> finish() override {
    worker_->closeStdin();
    reader_.join();
    const int status = worker_->wait();
    // The worker has said what went wrong; the message is not repeated.
    if (status != 0) throw toolkit::Failure(status, "");
    if (!streamError_.empty()) throw toolkit::runFailed(streamError_);
    if (!endSamples_) throw toolkit::runFailed("the 32-bit channel worker's records ended early");
    const std::uint64_t sent = (ring_ ? ring_->floatsWritten() : floatsSent_) / perSample_;
    if (!selfFed_ && *endSamples_ != sent) {
      throw toolkit::runFailed("the 32-bit channel worker tracked " + std::to_string(*endSamples_) + " of the " +
                               std::to_string(sent) + " samples sent");
    }
    return std::move(records_);
  }

  std::size_t recordsSoFar() const override { return count_.load(); }
  std::uint64_t samplesTracked() const override { return endSamples_.value_or(0); }
  bool readsItsOwnSamples() const override { return selfFed_; }
  const toolkit::SampleRing* ringItReads() const override { return ring_.get(); }
  void whenGoneEarly(std::function<void()> gone) override {
    {
      const std::lock_guard<std::mutex> lock(endMutex_);
      if (!streamEnded_) {
        gone_ = std::move(gone);
        return;
      }
      if (endSamples_) return;
    }
    gone();  // gone already
  }
  std::int64_t latestEndSample() const override { return latestEnd_.load(); }
  ChannelStatus status() const override {
    const std::lock_guard<std::mutex> lock(statusMutex_);
    return status_;
  }

  bool waitForEnd(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(endMutex_);
    return ended_.wait_for(lock, timeout, [this] { return streamEnded_; });
  }

 private:
  // A worker that has gone gives its reason on stderr and in its exit status.
  void feedBytes(const void* data, std::size_t n) {
    if (!broken_ && !worker_->send(data, n)) broken_ = true;
  }

  void drain() {
    readRecords();
    // A worker that has gone, whatever the reason, no longer holds the ring's writer back.
    if (ring_) ring_->leave(seat_);
    std::function<void()> gone;
    {
      const std::lock_guard<std::mutex> lock(endMutex_);
      streamEnded_ = true;
      if (!endSamples_) gone = std::move(gone_);
    }
    ended_.notify_all();
    if (gone) gone();
  }

  void readRecords() {
    const int fd = worker_->stdoutFd();
    try {
      std::uint8_t magic[4];
      if (toolkit::wire::readFully(fd, magic, 4) != 4) return;  // the worker failed before its first record
      if (std::memcmp(magic, wire::kRecordMagic, 4) != 0) {
        streamError_ = "the 32-bit channel worker sent an unknown stream";
        return;
      }
      std::uint8_t frame[wire::kRecordBytes];
      while (toolkit::wire::readFully(fd, frame, sizeof frame) == sizeof frame) {
        if (const auto end = wire::decodeEnd(frame)) {
          endSamples_ = *end;
          return;
        }
        records_.push_back(wire::decodeRecord(frame));
        count_.store(records_.size());
        latestEnd_.store(records_.back().endSample);
        const Record& r = records_.back();
        const std::lock_guard<std::mutex> lock(statusMutex_);
        status_ = {true, r.cn0DbHz, r.phaseLock && r.codeLock};
      }
    } catch (const std::exception& e) {
      streamError_ = e.what();
    }
  }

  std::unique_ptr<toolkit::ChildProcess> worker_;
  std::size_t perSample_;
  bool selfFed_;
  std::shared_ptr<toolkit::SampleRing> ring_;
  std::uint32_t seat_ = 0;
  bool broken_ = false;
  std::uint64_t floatsSent_ = 0;
  std::thread reader_;
  // The reader's until it is joined.
  std::vector<Record> records_;
  std::optional<std::uint64_t> endSamples_;
  std::string streamError_;
  std::atomic<std::size_t> count_{0};
  std::atomic<std::int64_t> latestEnd_{-1};
  mutable std::mutex statusMutex_;
  ChannelStatus status_;
  std::mutex endMutex_;
  std::condition_variable ended_;
  bool streamEnded_ = false;
  std::function<void()> gone_;  // under endMutex_
};

}  // namespace

std::unique_ptr<toolkit::ChildProcess> startWorker(const std::filesystem::path& workerExe) {
  return spawn(workerExe, -1);
}

std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir) {
  return std::make_unique<InProcessRunner>(config, std::make_shared<simhost::PluginCache>(pluginDir));
}

std::unique_ptr<TrackRunner> makeInProcessRunner(const ChannelConfig& config,
                                                 std::shared_ptr<simhost::PluginCache> plugins) {
  return std::make_unique<InProcessRunner>(config, std::move(plugins));
}

std::unique_ptr<TrackRunner> makeWorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir,
                                              const std::filesystem::path& workerExe,
                                              const std::optional<RecordingPart>& recording,
                                              std::unique_ptr<toolkit::ChildProcess> worker) {
  return std::make_unique<WorkerRunner>(wire::WorkerSetup{config, pluginDir.string(), recording, std::nullopt}, workerExe, nullptr,
                                        std::move(worker));
}

std::unique_ptr<TrackRunner> makeRingWorkerRunner(const ChannelConfig& config, const std::filesystem::path& pluginDir,
                                                  const std::filesystem::path& workerExe,
                                                  std::shared_ptr<toolkit::SampleRing> ring) {
  if (!ring) throw std::invalid_argument("a ring worker without a ring");
  return std::make_unique<WorkerRunner>(wire::WorkerSetup{config, pluginDir.string(), std::nullopt, std::nullopt}, workerExe, std::move(ring));
}

}  // namespace galtrack
