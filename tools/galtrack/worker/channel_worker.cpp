// galtrack-channel32: the tracking channel in a 32-bit process, for the 32-bit plug-ins.
// galtrack starts it and speaks the stream of wire.hpp over its stdin and stdout; any
// failure is one line on stderr starting "galtrack:", which galtrack passes through.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel.hpp"
#include "common/failure.hpp"
#include "common/process.hpp"
#include "common/sample_ring.hpp"
#include "common/wire.hpp"
#include "signal/sources.hpp"
#include "wire.hpp"

namespace {

constexpr std::size_t kMaxSetupBytes = 1 << 20;

// The float32 stream galtrack writes to our standard input, a float at a time as far as
// the read-ahead is concerned: the channel carries a complex sample split across reads.
class PipeSource final : public galtrack::Source {
 public:
  std::size_t read(std::span<float> out) override {
    return toolkit::wire::readFully(STDIN_FILENO, out.data(), out.size_bytes()) / sizeof(float);
  }
};

void writeOut(const std::vector<std::uint8_t>& bytes) {
  if (!toolkit::wire::writeFully(STDOUT_FILENO, bytes.data(), bytes.size())) {
    throw toolkit::runFailed("cannot write the records: " + toolkit::errnoText());
  }
}

void flushRecords(std::vector<galtrack::Record>& records, std::vector<std::uint8_t>& bytes) {
  if (records.empty()) return;
  bytes.resize(records.size() * galtrack::wire::kRecordBytes);
  for (std::size_t i = 0; i < records.size(); ++i) {
    galtrack::wire::encodeRecord(records[i], bytes.data() + i * galtrack::wire::kRecordBytes);
  }
  writeOut(bytes);
  records.clear();
}

// galtrack starts us ahead of our channel; when it finds none to run, it closes our input
// without a word, and has said why itself.
bool inputEndsUnwritten() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int waiting = 0;
  return (p.revents & POLLHUP) != 0 && ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting == 0;
}

galtrack::wire::WorkerSetup readSetup() {
  if (inputEndsUnwritten()) throw toolkit::Failure(toolkit::kExitRunFailed, "");
  const auto payload = toolkit::wire::readFrame(STDIN_FILENO, galtrack::wire::kConfigMagic, kMaxSetupBytes);
  if (!payload) throw toolkit::badInput("the channel worker got no valid configuration on its input");
  auto setup = galtrack::wire::decodeSetup(*payload);
  if (!setup) throw toolkit::badInput("the channel worker's configuration is malformed");
  if (const std::string why = galtrack::validate(setup->channel); !why.empty()) throw toolkit::badInput(why);
  return std::move(*setup);
}

// galtrack keeps our standard input open while it is there to write the ring.
bool galtrackIsThere() {
  pollfd p{STDIN_FILENO, 0, 0};
  return poll(&p, 1, 0) == 0;
}

// The blocks of the shared ring as they come, each tracked where galtrack wrote it.
std::uint64_t trackRing(galtrack::Channel& channel, std::uint32_t seat) {
  const auto ring = toolkit::SampleRing::attach(toolkit::ChildProcess::kGivenFd);
  std::vector<galtrack::Record> records;
  std::vector<std::uint8_t> bytes;
  std::uint64_t floats = 0;
  std::span<const float> block;
  for (;;) {
    const toolkit::SampleRing::Wait got = ring->next(seat, block, galtrackIsThere);
    if (got == toolkit::SampleRing::Wait::End) return floats;
    // galtrack has stopped the run, or gone: it says why, we have nothing to add.
    if (got == toolkit::SampleRing::Wait::Stopped) throw toolkit::Failure(toolkit::kExitRunFailed, "");
    channel.process(block, records);
    floats += block.size();
    ring->release(seat);
    flushRecords(records, bytes);
  }
}

// The samples from our standard input or from the recording itself, read and converted on
// a thread of their own while the channel runs on this one.
std::uint64_t trackStream(galtrack::Channel& channel, const galtrack::wire::WorkerSetup& setup,
                          std::size_t perSample) {
  std::unique_ptr<galtrack::Source> source;
  std::size_t perRead = 1;  // floats a sample of `source`
  if (setup.recording) {
    source = std::make_unique<galtrack::RecordedSource>(*setup.recording);
    perRead = perSample;
  } else {
    source = std::make_unique<PipeSource>();
  }
  galtrack::PrefetchSource ahead(std::move(source), perRead);

  std::vector<galtrack::Record> records;
  std::vector<std::uint8_t> bytes;
  std::uint64_t floats = 0;
  for (;;) {
    // Each block where the read-ahead thread put it.
    const std::span<const float> samples = ahead.next({}, perRead);
    if (samples.empty()) break;
    channel.process(samples, records);
    flushRecords(records, bytes);
    floats += samples.size();
  }
  return floats;
}

int track() {
  const galtrack::wire::WorkerSetup setup = readSetup();
  simhost::PluginCache cache(setup.pluginDir);
  galtrack::Channel channel(setup.channel, cache);
  const std::size_t perSample = setup.channel.complexSamples ? 2 : 1;

  writeOut(std::vector<std::uint8_t>(galtrack::wire::kRecordMagic, galtrack::wire::kRecordMagic + 4));
  const std::uint64_t floats =
      setup.ringSeat ? trackRing(channel, *setup.ringSeat) : trackStream(channel, setup, perSample);
  std::vector<std::uint8_t> end(galtrack::wire::kRecordBytes, 0);
  galtrack::wire::encodeEnd(floats / perSample, end.data());
  writeOut(end);
  return 0;
}

}  // namespace

int main() { return toolkit::runTool("galtrack", track); }
