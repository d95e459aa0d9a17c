// galtrack's sample-file reader on any file content, in every format, skipped into and
// read in pieces of any size. Besides not crashing, the reader must give back exactly the
// file: every whole sample once, written back to the same bytes, and refuse a float
// recording only at its first sample that is not finite.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "signal/sample_file.hpp"

namespace {

using galtrack::SampleFormat;

constexpr SampleFormat kFormats[] = {SampleFormat::CI8, SampleFormat::CI16, SampleFormat::CF32, SampleFormat::RI8,
                                     SampleFormat::RI16};

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "fault: %s\n", what.c_str());
  std::abort();
}

// One in-memory file, rewritten for every case and opened by path as a user's file is.
struct MemoryFile {
  int fd = ::memfd_create("samples", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void set(std::span<const std::uint8_t> bytes) const {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      fault("cannot write the in-memory sample file");
    }
  }
};

const MemoryFile& memoryFile() {
  static const MemoryFile f;
  if (f.fd < 0) fault("memfd_create failed");
  return f;
}

// Byte offset of the first sample of `bytes` with a component that is not finite, or -1.
long long firstNonFiniteSample(std::span<const std::uint8_t> bytes, std::size_t sampleBytes) {
  for (std::size_t s = 0; s + sampleBytes <= bytes.size(); s += sampleBytes) {
    for (std::size_t c = s; c < s + sampleBytes; c += 4) {
      float v;
      std::memcpy(&v, bytes.data() + c, sizeof v);
      if (!std::isfinite(v)) return static_cast<long long>(s);
    }
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memoryFile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in(data, size);
  const SampleFormat format = kFormats[in.below(5)];
  const std::size_t skipSamples = in.below(64);
  const std::size_t pieceSamples = 1 + in.below(32);
  const bool oddPiece = in.below(2) == 1;  // a span one float longer than whole samples need
  const std::span<const std::uint8_t> content = in.rest();
  memoryFile().set(content);

  const std::size_t comps = galtrack::isComplex(format) ? 2 : 1;
  const std::size_t sampleBytes = galtrack::bytesPerSample(format);
  const std::size_t total = content.size() / sampleBytes;
  const long long bad = format == SampleFormat::CF32 ? firstNonFiniteSample(content, sampleBytes) : -1;

  std::vector<float> got;
  std::size_t skipped = 0;
  try {
    galtrack::FileSource src(memoryFile().path, format);
    skipped = src.skip(skipSamples);
    std::vector<float> piece(pieceSamples * comps + (oddPiece ? 1 : 0));
    for (;;) {
      const std::size_t n = src.read(piece);
      if (n > piece.size() / comps) fault("read more samples than the span holds");
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n * comps));
      if (n == 0) break;
    }
  } catch (const std::runtime_error& e) {
    const std::string why = e.what();
    const std::string expected = "(byte offset " + std::to_string(bad) + ") is not finite";
    if (bad < 0 || why.find(expected) == std::string::npos) fault("unexpected refusal: " + why);
    return 0;
  }
  if (bad >= 0) fault("a sample that is not finite at byte " + std::to_string(bad) + " was read");
  if (skipped != std::min(skipSamples, total)) fault("skipped " + std::to_string(skipped) + " samples");
  if (got.size() != (total - skipped) * comps) fault("read " + std::to_string(got.size()) + " values");
  std::ostringstream back;
  galtrack::writeSamples(back, format, got);
  const std::string written = back.str();
  const std::string expected(reinterpret_cast<const char*>(content.data()) + skipped * sampleBytes,
                             (total - skipped) * sampleBytes);
  if (written != expected) fault("the samples read do not write back to the file's bytes");
  return 0;
}
