// What the fuzz targets share: the entry points, the reading of an input's bytes, and the
// plug-ins they drive.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace fuzzing {

// The bytes of one fuzz input, taken from the front as the target needs them. Once they
// run out every value reads as zero, so that a short input still describes a whole case.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A whole number from 0 to n - 1 (n > 0).
  unsigned below(unsigned n) { return byte() % n; }
  template <class T>
  T value() {
    unsigned char raw[sizeof(T)] = {};
    for (auto& b : raw) b = byte();
    T v;
    std::memcpy(&v, raw, sizeof v);
    return v;
  }
  std::span<const std::uint8_t> rest() {
    std::span<const std::uint8_t> r(data_ + pos_, size_ - pos_);
    pos_ = size_;
    return r;
  }
  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The plug-ins of this build: GALILEO_FUZZ_PLUGIN_DIR, or those of the build tree.
inline std::filesystem::path pluginDir() {
  const char* env = std::getenv("GALILEO_FUZZ_PLUGIN_DIR");
  return env ? std::filesystem::path(env) : std::filesystem::path(GALILEO_PLUGIN_DIR);
}

// Keeps every plug-in of `dir` mapped for the life of the process, so that a case that
// loads and unloads them costs no mapping and their coverage counters stay in place.
inline void keepPluginsLoaded(const std::filesystem::path& dir) {
  const std::string ext = sizeof(void*) == 4 ? ".mexw32" : ".mexw64";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ext) ::dlopen(e.path().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

}  // namespace fuzzing

// The entry points every target defines, for libFuzzer and for the corpus replay.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
