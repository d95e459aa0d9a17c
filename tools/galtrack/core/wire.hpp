// The byte stream between galtrack and its 32-bit channel worker.
//
//   to the worker (stdin):    config frame, then raw float32 samples until end of file
//   from the worker (stdout): record magic, then one fixed-size frame per integration
//
// Fields and frames as in common/wire.hpp: each field on its own, never a struct whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel.hpp"

namespace galtrack::wire {

inline constexpr char kConfigMagic[4] = {'G', 'T', 'C', '2'};
inline constexpr char kRecordMagic[4] = {'G', 'T', 'R', '2'};

struct WorkerSetup {
  ChannelConfig channel;
  std::string pluginDir;
};

// The whole frame: magic, a 32-bit payload length, the payload.
std::vector<std::uint8_t> encodeSetup(const WorkerSetup& setup);
// Decodes a payload (the bytes after magic and length); nullopt when it is malformed.
std::optional<WorkerSetup> decodeSetup(std::span<const std::uint8_t> payload);

inline constexpr std::size_t kRecordBytes = 8 + 4 + 26 * 8 + 4;
void encodeRecord(const Record& r, std::uint8_t* out);
Record decodeRecord(const std::uint8_t* in);

}  // namespace galtrack::wire
