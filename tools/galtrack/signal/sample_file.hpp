// Raw recorded sample files: interleaved little-endian I,Q (complex) or plain real
// samples, without a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace galtrack {

enum class SampleFormat { CI8, CI16, CF32, RI8, RI16 };

// "ci8", "ci16", "cf32", "ri8", "ri16", any letter case.
std::optional<SampleFormat> parseFormat(std::string_view name);
std::string_view formatName(SampleFormat format);
bool isComplex(SampleFormat format);
// Bytes of one sample (both components for complex formats).
std::size_t bytesPerSample(SampleFormat format);

// The part of a recording a run reads: from `skip` samples on, at most `limit` of them;
// with `conjugate`, every complex sample's Q negated.
struct RecordingPart {
  std::string path;
  SampleFormat format = SampleFormat::CI8;
  // Counts of 64 bits: an hour at 20 Msps is more than a 32-bit size holds.
  std::uint64_t skip = 0;
  std::uint64_t limit = 0;
  bool conjugate = false;
};

class FileSource {
 public:
  // "-" reads standard input. Throws std::runtime_error naming the file if it cannot be
  // opened for reading.
  FileSource(const std::string& path, SampleFormat format);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Reads up to out.size() / 2 samples (complex, as interleaved I,Q floats) or out.size()
  // samples (real) and returns the number of samples read; 0 at the end of the file. A
  // partial sample at the end of the file is dropped. Integer samples keep their values
  // (no scaling). Throws std::runtime_error on a read error, and for a float sample that
  // is not finite, naming its index and byte offset: such a file is no recording.
  std::size_t read(std::span<float> out);
  // Discards up to `samples` samples; returns how many were skipped. Works on pipes.
  std::uint64_t skip(std::uint64_t samples);

  bool complex() const { return isComplex(format_); }
  SampleFormat format() const { return format_; }

 private:
  std::string path_;
  SampleFormat format_;
  std::FILE* file_ = nullptr;
  bool ownsFile_ = false;
  std::vector<unsigned char> buffer_;
  std::uint64_t samplesRead_ = 0;  // the index of the next sample in the file
};

// Writes samples (interleaved I,Q for complex formats) in `format`. Integer formats round
// to nearest (halves away from zero) and clip to the type's range; NaN is written as 0.
// Throws std::runtime_error if the stream fails.
void writeSamples(std::ostream& out, SampleFormat format, std::span<const float> samples);

// A recording of `samples` in `format` in the temporary folder, for as long as the object
// lives: <stem>_<process id>.<format>, written whole when it is made and removed when it
// goes, so that programs running side by side never share one. Throws std::runtime_error
// naming the file if it cannot be written (and leaves none behind).
class TemporaryRecording {
 public:
  TemporaryRecording(std::string_view stem, SampleFormat format, std::span<const float> samples);
  ~TemporaryRecording();
  TemporaryRecording(const TemporaryRecording&) = delete;
  TemporaryRecording& operator=(const TemporaryRecording&) = delete;

  const std::string& path() const { return part_.path; }
  // All of it, as a run reads it.
  const RecordingPart& whole() const { return part_; }

 private:
  RecordingPart part_;
};

}  // namespace galtrack
