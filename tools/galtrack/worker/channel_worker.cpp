// galtrack-channel32: the tracking channel in a 32-bit process, for the 32-bit plug-ins.
// galtrack starts it and speaks the stream of wire.hpp over its stdin and stdout; any
// failure is one line on stderr starting "galtrack:", which galtrack passes through.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "channel.hpp"
#include "wire.hpp"

namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitFailure = 1;
constexpr std::size_t kChunkFloats = 1 << 16;

// Reads exactly n bytes; false at end of file before any byte, throws on a short read.
bool readExactly(int fd, void* buffer, std::size_t n, std::size_t* got = nullptr) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::read(fd, p + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw std::runtime_error(std::string("cannot read the sample stream: ") + std::strerror(errno));
    if (k == 0) break;
    done += static_cast<std::size_t>(k);
  }
  if (got) *got = done;
  return done == n;
}

void writeAll(int fd, const void* buffer, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw std::runtime_error(std::string("cannot write the records: ") + std::strerror(errno));
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

void flushRecords(std::vector<galtrack::Record>& records, std::vector<std::uint8_t>& bytes) {
  if (records.empty()) return;
  bytes.resize(records.size() * galtrack::wire::kRecordBytes);
  for (std::size_t i = 0; i < records.size(); ++i) {
    galtrack::wire::encodeRecord(records[i], bytes.data() + i * galtrack::wire::kRecordBytes);
  }
  writeAll(STDOUT_FILENO, bytes.data(), bytes.size());
  records.clear();
}

}  // namespace

int main() {
  try {
    char magic[4];
    std::uint32_t length = 0;
    if (!readExactly(STDIN_FILENO, magic, 4) || std::memcmp(magic, galtrack::wire::kConfigMagic, 4) != 0 ||
        !readExactly(STDIN_FILENO, &length, 4) || length > (1u << 20)) {
      std::fprintf(stderr, "galtrack: the channel worker got no valid configuration on its input\n");
      return kExitBadInput;
    }
    std::vector<std::uint8_t> payload(length);
    if (!readExactly(STDIN_FILENO, payload.data(), length)) {
      std::fprintf(stderr, "galtrack: the channel worker's configuration was cut short\n");
      return kExitBadInput;
    }
    const auto setup = galtrack::wire::decodeSetup(payload);
    if (!setup) {
      std::fprintf(stderr, "galtrack: the channel worker's configuration is malformed\n");
      return kExitBadInput;
    }
    if (const std::string why = galtrack::validate(setup->channel); !why.empty()) {
      std::fprintf(stderr, "galtrack: %s\n", why.c_str());
      return kExitBadInput;
    }

    simhost::PluginCache cache(setup->pluginDir);
    galtrack::Channel channel(setup->channel, cache);

    writeAll(STDOUT_FILENO, galtrack::wire::kRecordMagic, 4);
    std::vector<float> chunk(kChunkFloats);
    std::vector<galtrack::Record> records;
    std::vector<std::uint8_t> bytes;
    for (;;) {
      std::size_t got = 0;
      readExactly(STDIN_FILENO, chunk.data(), chunk.size() * sizeof(float), &got);
      const std::size_t floats = got / sizeof(float);
      channel.process(std::span<const float>(chunk.data(), floats), records);
      flushRecords(records, bytes);
      if (got < chunk.size() * sizeof(float)) break;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "galtrack: %s\n", e.what());
    return kExitFailure;
  }
}
