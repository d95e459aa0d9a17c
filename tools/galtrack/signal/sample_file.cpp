/*
 * Converts between raw little-endian sample bytes and floats, in both directions. Reading pulls
 * bytes through a reusable buffer, decodes them by component width and keeps a running sample
 * count, which error messages turn into a position in the stream. Skipping is built on reading, so
 * both advance the same count. Writing rounds, clips and packs the floats again, and the temporary
 * recording uses it to create a file whose lifetime is tied to an object.
 */
#include "sample_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>

#include "common/text.hpp"

namespace galtrack {
namespace {

// Bytes of one real number of the format.
std::size_t componentBytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::CI8:
    case SampleFormat::RI8: return 1;
    case SampleFormat::CI16:
    case SampleFormat::RI16: return 2;
    case SampleFormat::CF32: return 4;
  }
  // Reached only for a value outside the enumerators; a nonzero width keeps the divisions by
  // sample size defined.
  return 1;
}

// Clips before the cast, because converting an out-of-range floating value to an integer is
// undefined. NaN is handled first, since it fails both comparisons and would reach that cast. For
// int8, 127.5 rounds to 128 and gives 127, while -2.5 gives -3.
template <typename Int>
Int roundClip(float x) {
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (std::isnan(x)) return 0;
  const double r = std::round(static_cast<double>(x));
  if (r <= lo) return std::numeric_limits<Int>::min();
  if (r >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

// Bytes per fread in read(), but float values per pass in writeSamples(). It is a multiple of
// every sample size here (1, 2, 4 or 8 bytes), so a full read chunk ends on a whole sample: 8192
// of them for cf32.
constexpr std::size_t kChunkBytes = 1 << 16;

// Index of the first value of `values` that is not finite, or values.size().
std::size_t firstNonFinite(std::span<const float> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return i;
  }
  return values.size();
}

}  // namespace

std::optional<SampleFormat> parseFormat(std::string_view name) {
  const std::string s = toolkit::lowerCase(name);
  if (s == "ci8") return SampleFormat::CI8;
  if (s == "ci16") return SampleFormat::CI16;
  if (s == "cf32") return SampleFormat::CF32;
  if (s == "ri8") return SampleFormat::RI8;
  if (s == "ri16") return SampleFormat::RI16;
  return std::nullopt;
}

std::string_view formatName(SampleFormat f) {
  switch (f) {
    case SampleFormat::CI8: return "ci8";
    case SampleFormat::CI16: return "ci16";
    case SampleFormat::CF32: return "cf32";
    case SampleFormat::RI8: return "ri8";
    case SampleFormat::RI16: return "ri16";
  }
  return "";
}

bool isComplex(SampleFormat f) {
  return f == SampleFormat::CI8 || f == SampleFormat::CI16 || f == SampleFormat::CF32;
}

std::size_t bytesPerSample(SampleFormat f) { return componentBytes(f) * (isComplex(f) ? 2 : 1); }

FileSource::FileSource(const std::string& path, SampleFormat format)
    : path_(path), format_(format) {
  if (path == "-") {
    // ownsFile_ stays false, so the destructor leaves stdin open.
    file_ = stdin;
    return;
  }
  struct stat st {};
  // On Linux, fopen can open a directory for reading and only the later read fails, so it is
  // refused here. If stat itself fails, fopen below reports the reason.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw std::runtime_error("cannot read sample file " + toolkit::quotedForLine(path) + ": is a directory");
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    throw std::runtime_error("cannot open sample file " + toolkit::quotedForLine(path) + ": " + std::strerror(errno));
  }
  ownsFile_ = true;
}

FileSource::~FileSource() {
  if (ownsFile_) std::fclose(file_);
}

std::size_t FileSource::read(std::span<float> out) {
  const std::size_t comps = isComplex(format_) ? 2 : 1;
  const std::size_t cb = componentBytes(format_);
  const std::size_t sb = cb * comps;
  // A leftover float is not filled: 5 floats hold 2 complex samples.
  const std::size_t wanted = out.size() / comps;
  std::size_t got = 0;
  while (got < wanted) {
    const std::size_t n = std::min(wanted - got, kChunkBytes / sb);
    buffer_.resize(n * sb);
    const std::size_t bytes = std::fread(buffer_.data(), 1, n * sb, file_);
    // A short count means either end of file or an error; only ferror tells them apart.
    if (bytes < n * sb && std::ferror(file_)) {
      throw std::runtime_error("error reading sample file " + toolkit::quotedForLine(path_) + ": " +
                               std::strerror(errno));
    }
    // The division drops a partial last sample: 10 bytes of cf32 give 1 sample.
    const std::size_t samples = bytes / sb;
    const unsigned char* b = buffer_.data();
    float* o = out.data() + got * comps;
    const std::size_t values = samples * comps;
    switch (cb) {
      case 1:
        for (std::size_t i = 0; i < values; ++i) o[i] = static_cast<std::int8_t>(b[i]);
        break;
      case 2:
        for (std::size_t i = 0; i < values; ++i) {
          // Assembled by shifts, so the host's byte order does not matter. Bytes FE FF give
          // 0xFFFE, which is -2 as int16.
          const auto u = static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
          o[i] = static_cast<std::int16_t>(u);
        }
        break;
      case 4:
        for (std::size_t i = 0; i < values; ++i) {
          const std::uint32_t u = static_cast<std::uint32_t>(b[4 * i]) |
                                  (static_cast<std::uint32_t>(b[4 * i + 1]) << 8) |
                                  (static_cast<std::uint32_t>(b[4 * i + 2]) << 16) |
                                  (static_cast<std::uint32_t>(b[4 * i + 3]) << 24);
          std::memcpy(&o[i], &u, sizeof u);
        }
        if (const std::size_t bad = firstNonFinite({o, values}); bad < values) {
          // samplesRead_ is not advanced until the call ends, so this call's earlier chunks are
          // added through got. With samplesRead_ 1000, got 8192 and bad 5 in cf32, the index is
          // 1000 + 8192 + 2 = 9194, at byte 73552.
          const std::uint64_t index = samplesRead_ + got + bad / comps;
          throw std::runtime_error("sample " + std::to_string(index) + " of " + toolkit::quotedForLine(path_) + " (byte offset " +
                                   std::to_string(index * sb) + ") is not finite (" +
                                   (std::isnan(o[bad]) ? "nan" : "inf") + ")");
        }
        break;
    }
    got += samples;
    // Without this, got would stop growing and the loop would not end.
    if (bytes < n * sb) break;  // end of file
  }
  samplesRead_ += got;
  return got;
}

// Decodes and discards instead of seeking, which also keeps samplesRead_ right. A float sample
// that is not finite therefore throws even in the skipped stretch.
std::uint64_t FileSource::skip(std::uint64_t samples) {
  const std::size_t comps = isComplex(format_) ? 2 : 1;
  std::vector<float> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(samples, 1 << 14)) * comps);
  std::uint64_t skipped = 0;
  while (skipped < samples) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(samples - skipped, scratch.size() / comps));
    const std::size_t got = read(std::span<float>(scratch.data(), n * comps));
    skipped += got;
    if (got < n) break;
  }
  return skipped;
}

void writeSamples(std::ostream& out, SampleFormat format, std::span<const float> samples) {
  const std::size_t cb = componentBytes(format);
  std::vector<char> buf;
  buf.reserve(std::min<std::size_t>(samples.size(), kChunkBytes) * cb);
  for (std::size_t start = 0; start < samples.size(); start += kChunkBytes) {
    const std::size_t end = std::min(samples.size(), start + kChunkBytes);
    buf.clear();
    for (std::size_t i = start; i < end; ++i) {
      const float x = samples[i];
      switch (format) {
        case SampleFormat::CI8:
        case SampleFormat::RI8:
          buf.push_back(static_cast<char>(roundClip<std::int8_t>(x)));
          break;
        case SampleFormat::CI16:
        case SampleFormat::RI16: {
          // Made unsigned before splitting, so a negative value yields its two's complement bytes:
          // -2 is written as FE FF.
          const auto u = static_cast<std::uint16_t>(roundClip<std::int16_t>(x));
          buf.push_back(static_cast<char>(u & 0xFF));
          buf.push_back(static_cast<char>(u >> 8));
          break;
        }
        case SampleFormat::CF32: {
          std::uint32_t u;
          // Float bits are copied unchanged, so NaN and infinities reach the output here, and
          // read() would reject them.
          std::memcpy(&u, &x, sizeof u);
          for (int k = 0; k < 4; ++k) buf.push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
          break;
        }
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (!out) throw std::runtime_error("failed to write samples");
  }
}

TemporaryRecording::TemporaryRecording(std::string_view stem, SampleFormat format, std::span<const float> samples) {
  const std::string name = std::string(stem) + "_" + std::to_string(::getpid()) + "." + std::string(formatName(format));
  const std::uint64_t count = isComplex(format) ? samples.size() / 2 : samples.size();
  part_ = RecordingPart{(std::filesystem::temp_directory_path() / name).string(), format, 0, count, false};
  try {
    std::ofstream out(part_.path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + part_.path);
    writeSamples(out, format, samples);
    // Closing flushes what the stream still buffers; a failure then shows in the check below,
    // whereas the stream's destructor would hide it.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + part_.path);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the file is removed here. The
    // stream has already been closed by unwinding, and the error_code overload keeps a failed
    // removal from replacing the original exception.
    std::error_code ec;
    std::filesystem::remove(part_.path, ec);
    throw;
  }
}

TemporaryRecording::~TemporaryRecording() {
  std::error_code ec;
  std::filesystem::remove(part_.path, ec);
}

}  // namespace galtrack
