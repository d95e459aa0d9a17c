// galtrack-channel32: the tracking channel in a 32-bit process, for the 32-bit plug-ins.
// galtrack starts it and speaks the stream of wire.hpp over its stdin and stdout; any
// failure is one line on stderr starting "galtrack:", which galtrack passes through.
#include <unistd.h>

#include <vector>

#include "channel.hpp"
#include "common/failure.hpp"
#include "common/wire.hpp"
#include "wire.hpp"

namespace {

constexpr std::size_t kChunkFloats = 1 << 16;
constexpr std::size_t kMaxSetupBytes = 1 << 20;

void flushRecords(std::vector<galtrack::Record>& records, std::vector<std::uint8_t>& bytes) {
  if (records.empty()) return;
  bytes.resize(records.size() * galtrack::wire::kRecordBytes);
  for (std::size_t i = 0; i < records.size(); ++i) {
    galtrack::wire::encodeRecord(records[i], bytes.data() + i * galtrack::wire::kRecordBytes);
  }
  if (!toolkit::wire::writeFully(STDOUT_FILENO, bytes.data(), bytes.size())) {
    throw toolkit::runFailed("cannot write the records: " + toolkit::errnoText());
  }
  records.clear();
}

galtrack::wire::WorkerSetup readSetup() {
  const auto payload = toolkit::wire::readFrame(STDIN_FILENO, galtrack::wire::kConfigMagic, kMaxSetupBytes);
  if (!payload) throw toolkit::badInput("the channel worker got no valid configuration on its input");
  auto setup = galtrack::wire::decodeSetup(*payload);
  if (!setup) throw toolkit::badInput("the channel worker's configuration is malformed");
  if (const std::string why = galtrack::validate(setup->channel); !why.empty()) throw toolkit::badInput(why);
  return std::move(*setup);
}

int track() {
  const galtrack::wire::WorkerSetup setup = readSetup();
  simhost::PluginCache cache(setup.pluginDir);
  galtrack::Channel channel(setup.channel, cache);

  if (!toolkit::wire::writeFully(STDOUT_FILENO, galtrack::wire::kRecordMagic, 4)) {
    throw toolkit::runFailed("cannot write the records: " + toolkit::errnoText());
  }
  std::vector<float> chunk(kChunkFloats);
  std::vector<galtrack::Record> records;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    const std::size_t got = toolkit::wire::readFully(STDIN_FILENO, chunk.data(), chunk.size() * sizeof(float));
    channel.process(std::span<const float>(chunk.data(), got / sizeof(float)), records);
    flushRecords(records, bytes);
    if (got < chunk.size() * sizeof(float)) break;
  }
  return 0;
}

}  // namespace

int main() { return toolkit::runTool("galtrack", track); }
