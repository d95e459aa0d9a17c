// The pool of channels: each channel's records are, to the bit, those of the same channel
// fed alone, whatever the threads, ring and blocks; a channel takes blocks at its own pace
// up to a ring ahead of the slowest, and no further; a channel's failure reaches the feeder.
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
#include "runner.hpp"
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
    spec.prn = kScene[0].prn;
    spec.cn0DbHz = kScene[0].cn0;
    spec.dopplerHz = kScene[0].doppler;
    spec.codeDelayChips = kScene[0].delay;
    for (std::size_t i = 1; i < std::size(kScene); ++i) {
      spec.moreSatellites.push_back({kScene[i].prn, kScene[i].cn0, kScene[i].doppler, 0, kScene[i].delay, 0});
    }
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

std::unique_ptr<TrackRunner> runner(const Sat& sat, bool worker,
                                    const std::shared_ptr<simhost::PluginCache>& plugins) {
  if (worker) return makeWorkerRunner(configOf(sat), GALILEO_PLUGIN_DIR, GALILEO_BIN_DIR "/galtrack-channel32");
  return makeInProcessRunner(configOf(sat), plugins);
}

std::vector<std::uint8_t> bytesOf(const std::vector<Record>& records) {
  std::vector<std::uint8_t> out(records.size() * wire::kRecordBytes);
  for (std::size_t k = 0; k < records.size(); ++k) wire::encodeRecord(records[k], out.data() + k * wire::kRecordBytes);
  return out;
}

// The channel of each satellite fed the whole scene in one call, on its own.
std::vector<std::vector<std::uint8_t>> alone(bool worker) {
  auto plugins = std::make_shared<simhost::PluginCache>(GALILEO_PLUGIN_DIR);
  std::vector<std::vector<std::uint8_t>> out;
  for (const Sat& sat : kScene) {
    auto r = runner(sat, worker, plugins);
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

class PoolShapes : public ::testing::TestWithParam<bool> {};

TEST_P(PoolShapes, EachChannelGivesTheRecordsOfTheChannelRunAlone) {
  const bool worker = GetParam();
  const auto expected = alone(worker);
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
    std::vector<std::unique_ptr<TrackRunner>> channels;
    for (const Sat& sat : kScene) channels.push_back(runner(sat, worker, plugins));
    ChannelPool pool(std::move(channels), s.threads, s.ringBlocks, s.blockFloats);
    for (std::size_t at = 0; at < samples.size(); at += s.feedFloats) {
      pool.feed(std::span<const float>(samples).subspan(at, std::min(s.feedFloats, samples.size() - at)));
    }
    const auto records = pool.finish();
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(bytesOf(records[i]), expected[i]) << "PRN " << kScene[i].prn;
    }
    if (!worker) {
      for (std::size_t i = 0; i < pool.size(); ++i) EXPECT_TRUE(pool.status(i).known);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, PoolShapes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Workers32" : "InProcess64"; });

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
