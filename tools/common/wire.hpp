// The byte streams between a tool and its 32-bit worker. Every field is written on its
// own, little-endian, at a fixed offset: the two word sizes lay out structs differently (a
// double is 4-aligned in a 32-bit struct), so no struct is ever copied whole. A setup
// message travels as a frame: four magic bytes, a 32-bit payload length, the payload.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace toolkit::wire {

static_assert(std::endian::native == std::endian::little, "the wire format is the host's little-endian layout");
static_assert(sizeof(double) == 8 && sizeof(float) == 4);

struct Writer {
  std::vector<std::uint8_t>& out;
  template <class T>
  void put(T v) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  void putString(const std::string& s) {
    put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
};

// Reads fields until the bytes run out; from then on `ok` is false and every field 0.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
  bool ok = true;
  template <class T>
  T get() {
    T v{};
    if (!ok || in.size() - at < sizeof(T)) {
      ok = false;
      return v;
    }
    std::memcpy(&v, in.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
  }
  std::string getString() {
    const auto n = get<std::uint32_t>();
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(in.data() + at), n);
    at += n;
    return s;
  }
  // True when every byte was read and none was missing.
  bool whole() const { return ok && at == in.size(); }
};

// Fixed-size records: a field at the cursor, which moves past it.
template <class T>
void putAt(std::uint8_t*& p, T v) {
  std::memcpy(p, &v, sizeof(T));
  p += sizeof(T);
}
template <class T>
T getAt(const std::uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  p += sizeof(T);
  return v;
}

// Magic, payload length, payload.
std::vector<std::uint8_t> frame(const char (&magic)[4], const std::vector<std::uint8_t>& payload);

// Reads one frame's payload from a file descriptor. nullopt when the stream ends first,
// starts with other magic or announces more than `maxBytes`.
std::optional<std::vector<std::uint8_t>> readFrame(int fd, const char (&magic)[4], std::size_t maxBytes);

// Reads until `n` bytes or the end of the stream (retrying interrupted reads); returns the
// bytes read. Throws Failure (run failed) on a read error.
std::size_t readFully(int fd, void* buffer, std::size_t n);
// Writes all `n` bytes; false when the reader has gone (EPIPE) or on any other error.
bool writeFully(int fd, const void* buffer, std::size_t n);

}  // namespace toolkit::wire
