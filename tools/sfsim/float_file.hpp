// A file of raw little-endian float32 values read a block at a time, so that a file input
// costs the same memory whatever the length of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sfsim {

class FloatFileReader {
 public:
  // Opens the file, which holds `count` values. Throws Failure (run failed).
  FloatFileReader(const std::filesystem::path& file, std::uint64_t count);
  ~FloatFileReader();
  FloatFileReader(const FloatFileReader&) = delete;
  FloatFileReader& operator=(const FloatFileReader&) = delete;

  std::uint64_t size() const { return count_; }
  // The value at `index` (< size()); reading forwards touches the file once a block.
  float at(std::uint64_t index) {
    if (index - first_ >= block_.size()) load(index);
    return block_[static_cast<std::size_t>(index - first_)];
  }

 private:
  static constexpr std::size_t kBlockValues = 1 << 16;
  void load(std::uint64_t index);

  std::filesystem::path file_;
  int fd_ = -1;
  std::uint64_t count_ = 0;
  std::uint64_t first_ = 0;
  std::vector<float> block_;
  std::vector<unsigned char> bytes_;
};

}  // namespace sfsim
