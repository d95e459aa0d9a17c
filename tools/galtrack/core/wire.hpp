// The byte stream between galtrack and its 32-bit channel worker.
//
//   to the worker (stdin):    config frame, then raw float32 samples until end of file;
//                             none when the config names a recording the worker reads itself
//                             or a seat in the shared ring of samples (toolkit::SampleRing,
//                             the worker's descriptor 3), where stdin then only stays open
//                             while galtrack is there
//   from the worker (stdout): record magic, one fixed-size frame per integration, then an
//                             end frame of the same size with the number of samples tracked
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
#include "signal/sample_file.hpp"

namespace galtrack::wire {

inline constexpr char kConfigMagic[4] = {'G', 'T', 'C', '3'};
inline constexpr char kRecordMagic[4] = {'G', 'T', 'R', '3'};

struct WorkerSetup {
  ChannelConfig channel;
  std::string pluginDir;
  // Read by the worker itself rather than sent: no samples cross the pipe.
  std::optional<RecordingPart> recording;
  // The worker's seat in the shared ring of samples it is given: no samples cross the pipe.
  std::optional<std::uint32_t> ringSeat;
};

// The whole frame: magic, a 32-bit payload length, the payload.
std::vector<std::uint8_t> encodeSetup(const WorkerSetup& setup);
// Decodes a payload (the bytes after magic and length); nullopt when it is malformed.
std::optional<WorkerSetup> decodeSetup(std::span<const std::uint8_t> payload);

inline constexpr std::size_t kRecordBytes = 8 + 4 + 26 * 8 + 4;
void encodeRecord(const Record& r, std::uint8_t* out);
Record decodeRecord(const std::uint8_t* in);
// The frame after the last record: an end sample no record has (-1), then the samples
// the channel was given. The record frames themselves say nothing of the samples after the
// last integration, nor whether the worker saw the stream to its end.
void encodeEnd(std::uint64_t samplesTracked, std::uint8_t* out);
// The samples tracked if the frame is an end frame.
std::optional<std::uint64_t> decodeEnd(const std::uint8_t* in);

}  // namespace galtrack::wire
