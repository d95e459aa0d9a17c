#include "common/wire.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/failure.hpp"

namespace toolkit::wire {

std::vector<std::uint8_t> frame(const char (&magic)[4], const std::vector<std::uint8_t>& payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> out(8 + payload.size());
  std::memcpy(out.data(), magic, 4);
  std::memcpy(out.data() + 4, &length, 4);
  if (!payload.empty()) std::memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

std::optional<std::vector<std::uint8_t>> readFrame(int fd, const char (&magic)[4], std::size_t maxBytes) {
  char got[4];
  std::uint32_t length = 0;
  if (readFully(fd, got, 4) != 4 || std::memcmp(got, magic, 4) != 0) return std::nullopt;
  if (readFully(fd, &length, 4) != 4 || length > maxBytes) return std::nullopt;
  std::vector<std::uint8_t> payload(length);
  if (readFully(fd, payload.data(), length) != length) return std::nullopt;
  return payload;
}

std::size_t readFully(int fd, void* buffer, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t k = ::read(fd, p + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw runFailed("cannot read from the other process: " + errnoText());
    if (k == 0) break;
    done += static_cast<std::size_t>(k);
  }
  return done;
}

bool writeFully(int fd, const void* buffer, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace toolkit::wire
