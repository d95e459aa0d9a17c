// The pool of channels: each channel's records are, to the bit, those of the same channel
// fed alone, whatever the threads, ring and blocks, and however the 32-bit workers get their
// samples (through their pipes, from the shared ring, or from the recording itself); a
// channel takes blocks at its own pace up to a ring ahead of the slowest, and no further;
// a channel's failure, or a worker gone, reaches the feeder without holding it up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channel_pool.hpp"
#include "common/failure.hpp"
#include "runner.hpp"
#include "signal/sample_file.hpp"
#include "signal/simulator.hpp"
#include "wire.hpp"

namespace galtrack {
namespace {

constexpr double kFs = 4e6;

struct Sat {
  int prn;
  double cn0, doppler, delay;
};
constexpr Sat kScene[] = {{7, 46, 900, 50}, {13, 40, -1900, 2100.5}, {26, 43, 300, 800}};

// 0.25 s of the three satellites under one noise.
const std::vector<float>& scene() {
  static const std::vector<float> samples = [] {
    SignalSpec spec;
    spec.band = Band::E1;
    spec.sampleRateHz = kFs;
    const auto satellite = [](const Sat& s) { return SatelliteSpec{s.prn, s.cn0, s.doppler, 0, s.delay, 0}; };
    spec.setFirstSatellite(satellite(kScene[0]));
    for (std::size_t i = 1; i < std::size(kScene); ++i) spec.moreSatellites.push_back(satellite(kScene[i]));
    Simulator sim(spec);
    std::vector<float> s(2 * static_cast<std::size_t>(0.25 * kFs));
    sim.generate(s);
    return s;
  }();
  return samples;
}

// The loops start from the truth, a little off, as after an acquisition.
ChannelConfig configOf(const Sat& sat) {
  ChannelConfig c;
  c.signal = Band::E1;
  c.prn = sat.prn;
  c.sampleRateHz = kFs;
  c.initialDopplerHz = sat.doppler + 20;
  const double L = signalInfo(Band::E1).codeLength;
  c.initialCodePhaseChips = L - sat.delay + 0.1;
  return c;
}

// How a channel gets the scene.
enum class Feed { InProcess64, PipeWorker32, RingWorker32, FileWorker32 };

// The scene as a cf32 recording, for workers that read it themselves; it goes with the
// test program.
const RecordingPart& sceneFile() {
  static const TemporaryRecording file("galtrack_pool_scene", SampleFormat::CF32, scene());
  return file.whole();
}

std::unique_ptr<TrackRunner> runner(const Sat& sat, Feed feed, const std::shared_ptr<simhost::PluginCache>& plugins,
                                    const std::shared_ptr<toolkit::SampleRing>& ring) {
  const char* exe = GALILEO_BIN_DIR "/galtrack-channel32";
  switch (feed) {
    case Feed::InProcess64:
      return makeInProcessRunner(configOf(sat), plugins);
    case Feed::PipeWorker32:
      return makeWorkerRunner(configOf(sat), GALILEO_PLUGIN_DIR, exe);
    case Feed::RingWorker32:
      return makeRingWorkerRunner(configOf(sat), GALILEO_PLUGIN_DIR, exe, ring);
    case Feed::FileWorker32:
      break;
  }
  return makeWorkerRunner(configOf(sat), GALILEO_PLUGIN_DIR, exe, sceneFile());
}

std::vector<std::uint8_t> bytesOf(const std::vector<Record>& records) {
  std::vector<std::uint8_t> out(records.size() * wire::kRecordBytes);
  for (std::size_t k = 0; k < records.size(); ++k) wire::encodeRecord(records[k], out.data() + k * wire::kRecordBytes);
  return out;
}

// The channel of each satellite fed the whole scene in one call, on its own: in this
// process, or in a worker through its pipe.
std::vector<std::vector<std::uint8_t>> alone(bool worker) {
  auto plugins = std::make_shared<simhost::PluginCache>(GALILEO_PLUGIN_DIR);
  std::vector<std::vector<std::uint8_t>> out;
  for (const Sat& sat : kScene) {
    auto r = runner(sat, worker ? Feed::PipeWorker32 : Feed::InProcess64, plugins, nullptr);
    r->feed(scene());
    out.push_back(bytesOf(r->finish()));
  }
  return out;
}

struct Shape {
  const char* name;
  unsigned threads;
  std::size_t ringBlocks, blockFloats;
  std::size_t feedFloats;  // the caller's pieces, cut across the blocks and samples
};

class PoolShapes : public ::testing::TestWithParam<Feed> {};

TEST_P(PoolShapes, EachChannelGivesTheRecordsOfTheChannelRunAlone) {
  const Feed feed = GetParam();
  const auto expected = alone(feed != Feed::InProcess64);
  for (const auto& e : expected) ASSERT_GT(e.size(), 40 * wire::kRecordBytes);
  const Shape shapes[] = {
      {"one thread, one block of ring", 1, 1, 998, 7777},
      {"two threads, blocks cut through samples", 2, 2, 4097, 65537},
      {"a thread a channel", 3, 8, ChannelPool::kBlockFloats, 1 << 17},
      {"one per core", 0, ChannelPool::kRingBlocks, ChannelPool::kBlockFloats, 3 << 18},
  };
  const std::vector<float>& samples = scene();
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    auto plugins = std::make_shared<simhost::PluginCache>(GALILEO_PLUGIN_DIR);
    auto ring = ChannelPool::makeRing(s.ringBlocks, s.blockFloats);
    std::vector<std::unique_ptr<TrackRunner>> channels;
    for (const Sat& sat : kScene) channels.push_back(runner(sat, feed, plugins, ring));
    ChannelPool pool(ring, std::move(channels), s.threads);
    EXPECT_EQ(pool.takesSamples(), feed != Feed::FileWorker32);
    if (pool.takesSamples()) {
      for (std::size_t at = 0; at < samples.size(); at += s.feedFloats) {
        pool.feed(std::span<const float>(samples).subspan(at, std::min(s.feedFloats, samples.size() - at)));
      }
    } else {
      EXPECT_TRUE(pool.waitForOwnReaders(std::chrono::seconds(60)));
      // The progress stands at the last integration's end, within one 4 ms period of the end.
      const auto total = static_cast<std::int64_t>(samples.size() / 2);
      EXPECT_LE(pool.ownReadersAt() + 1, total);
      EXPECT_GT(pool.ownReadersAt() + 1, total - static_cast<std::int64_t>(0.004 * kFs));
    }
    const auto records = pool.finish();
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(bytesOf(records[i]), expected[i]) << "PRN " << kScene[i].prn;
      EXPECT_EQ(pool.samplesTracked(i), samples.size() / 2);
    }
    // What the progress line shows: each channel's last record, in a worker too.
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const ChannelStatus status = pool.status(i);
      EXPECT_TRUE(status.known);
      EXPECT_EQ(status.cn0DbHz, records[i].back().cn0DbHz);
      EXPECT_EQ(status.locked, records[i].back().phaseLock && records[i].back().codeLock);
    }
    // The recording reads the same whatever the pool's shape.
    if (feed == Feed::FileWorker32) break;
  }
}

std::string feedName(const ::testing::TestParamInfo<Feed>& info) {
  constexpr const char* kNames[] = {"InProcess64", "PipeWorkers32", "RingWorkers32", "FileWorkers32"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Feeds, PoolShapes,
                         ::testing::Values(Feed::InProcess64, Feed::PipeWorker32, Feed::RingWorker32,
                                           Feed::FileWorker32),
                         feedName);

// A worker on the ring that fails at its start gives its seat up and stops the run: the
// feeder is not held by a ring far smaller than the stream, and the next feed throws the
// worker's failure rather than the whole stream being fed first. Its fellow worker stops.
TEST(ChannelPool, AWorkerGoneFromTheRingStopsTheRunAtOnce) {
  auto ring = ChannelPool::makeRing(2, 1024);
  std::vector<std::unique_ptr<TrackRunner>> channels;
  const char* exe = GALILEO_BIN_DIR "/galtrack-channel32";
  channels.push_back(makeRingWorkerRunner(configOf(kScene[0]), GALILEO_PLUGIN_DIR, exe, ring));
  channels.push_back(makeRingWorkerRunner(configOf(kScene[1]), "/nonexistent/plug-ins", exe, ring));
  ChannelPool pool(ring, std::move(channels));
  // Far more than the run takes to fail, however loaded the machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool thrown = false;
  while (!thrown && std::chrono::steady_clock::now() < deadline) {
    try {
      pool.feed(scene());
    } catch (const toolkit::Failure&) {
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);
  EXPECT_THROW(pool.finish(), toolkit::Failure);
}

// Counts the blocks it takes; while shut, waits in its first feed.
class GatedRunner final : public TrackRunner {
 public:
  explicit GatedRunner(bool shut) : open_(!shut) {}
  void feed(std::span<const float>) override {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    ++blocks_;
  }
  std::vector<Record> finish() override { return {}; }
  std::size_t recordsSoFar() const override { return 0; }
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  std::size_t blocks() const { return blocks_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_;
  std::atomic<std::size_t> blocks_{0};
};

// A channel stuck on its first block holds neither the other channel nor the feeder,
// until the feeder is a whole ring ahead of it.
TEST(ChannelPool, AChannelRunsAheadOfASlowOneByAtMostTheRing) {
  constexpr std::size_t kRing = 3, kBlock = 64;
  auto slow = std::make_unique<GatedRunner>(true);
  auto fast = std::make_unique<GatedRunner>(false);
  GatedRunner* slowRunner = slow.get();
  const GatedRunner* fastRunner = fast.get();
  std::vector<std::unique_ptr<TrackRunner>> channels;
  channels.push_back(std::move(slow));
  channels.push_back(std::move(fast));
  ChannelPool pool(std::move(channels), 2, kRing, kBlock);
  const std::vector<float> samples(kBlock * 2 * kRing, 1.0f);
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    pool.feed(samples);
    fed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fastRunner->blocks() < kRing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fastRunner->blocks(), kRing);
  EXPECT_FALSE(fed.load());
  slowRunner->open();
  feeder.join();
  EXPECT_EQ(pool.finish().size(), 2u);
  EXPECT_EQ(slowRunner->blocks(), 2 * kRing);
  EXPECT_EQ(fastRunner->blocks(), 2 * kRing);
}

// Fails in its feed of block `atBlock`, or in finish when that is past the stream.
class FailingRunner final : public TrackRunner {
 public:
  explicit FailingRunner(std::size_t atBlock) : atBlock_(atBlock) {}
  void feed(std::span<const float>) override {
    if (blocks_++ == atBlock_) throw std::runtime_error("channel failed in its feed");
  }
  std::vector<Record> finish() override { throw std::runtime_error("channel failed at its end"); }
  std::size_t recordsSoFar() const override { return 0; }

 private:
  std::size_t atBlock_;
  std::size_t blocks_ = 0;
};

TEST(ChannelPool, AChannelsFailureIsThrownToTheFeederAndEndsThePool) {
  struct Case {
    std::size_t atBlock;
    const char* message;
  };
  const Case cases[] = {{0, "channel failed in its feed"}, {5, "channel failed in its feed"},
                        {1000, "channel failed at its end"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atBlock);
    std::vector<std::unique_ptr<TrackRunner>> channels;
    channels.push_back(std::make_unique<GatedRunner>(false));
    channels.push_back(std::make_unique<FailingRunner>(c.atBlock));
    ChannelPool pool(std::move(channels), 2, 2, 16);
    const std::vector<float> block(16, 0.0f);
    std::string message;
    try {
      for (int k = 0; k < 50; ++k) pool.feed(block);
      pool.finish();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
}  // namespace galtrack
