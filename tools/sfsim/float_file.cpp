#include "float_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common.hpp"
#include "common/text.hpp"

namespace sfsim {

FloatFileReader::FloatFileReader(const std::filesystem::path& file, std::uint64_t count)
    : file_(file), count_(count) {
  fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw runFailed(toolkit::shownPath(file_) + ": cannot open: " + toolkit::errnoText());
}

FloatFileReader::~FloatFileReader() {
  if (fd_ >= 0) close(fd_);
}

void FloatFileReader::load(std::uint64_t index) {
  first_ = index - index % kBlockValues;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockValues, count_ - first_));
  bytes_.resize(4 * n);
  std::size_t done = 0;
  while (done < bytes_.size()) {
    const ssize_t k = pread(fd_, bytes_.data() + done, bytes_.size() - done, static_cast<off_t>(4 * first_ + done));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw runFailed(toolkit::shownPath(file_) + ": cannot read: " + toolkit::errnoText());
    if (k == 0) throw runFailed(toolkit::shownPath(file_) + ": the file became shorter while the model ran");
    done += static_cast<std::size_t>(k);
  }
  block_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* b = &bytes_[4 * i];
    const std::uint32_t u =
        std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    std::memcpy(&block_[i], &u, sizeof u);
  }
}

}  // namespace sfsim
