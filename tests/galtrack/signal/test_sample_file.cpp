/*
 * Checks the sample-file writer and reader against each other through real files in the test
 * temporary folder. Tests write floats with writeSamples, read them back through FileSource and
 * compare values, sample counts or error texts. The same writer run into memory pins the byte
 * layout and gives the reference for what a temporary recording holds on disk. Counts from read
 * and skip are in samples, so a complex format takes two floats for each one counted.
 */
#include "signal/sample_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

using galtrack::FileSource;
using galtrack::SampleFormat;

namespace {

// The 32-bit and 64-bit test programs run side by side: each process writes files of its own.
std::string tempPath(const std::string& name) {
  return testing::TempDir() + "galtrack_" + std::to_string(::getpid()) + "_" + name;
}

// The stream is local, so its destructor flushes and closes the file before the return; callers
// open the path for reading straight afterwards.
void writeFile(const std::string& path, SampleFormat f, const std::vector<float>& v) {
  std::ofstream out(path, std::ios::binary);
  galtrack::writeSamples(out, f, v);
}

std::string bytesOf(SampleFormat f, const std::vector<float>& v) {
  std::ostringstream out;
  galtrack::writeSamples(out, f, v);
  return out.str();
}

}  // namespace

TEST(SampleFile, FormatNames) {
  for (auto f : {SampleFormat::CI8, SampleFormat::CI16, SampleFormat::CF32, SampleFormat::RI8,
                 SampleFormat::RI16}) {
    EXPECT_EQ(galtrack::parseFormat(galtrack::formatName(f)), f);
  }
  // The upper-case name parses to the same format.
  EXPECT_EQ(galtrack::parseFormat("CF32"), SampleFormat::CF32);
  EXPECT_FALSE(galtrack::parseFormat("cu8"));
  EXPECT_TRUE(galtrack::isComplex(SampleFormat::CI16));
  EXPECT_FALSE(galtrack::isComplex(SampleFormat::RI16));
}

TEST(SampleFile, LittleEndianLayout) {
  // 258 is 0x0102, so its low byte 02 comes first; -2 is 0xFFFE and gives FE FF.
  EXPECT_EQ(bytesOf(SampleFormat::CI16, {258.0f, -2.0f}), std::string("\x02\x01\xFE\xFF", 4));
  // 1.0f is 0x3F800000. The explicit length keeps the leading zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(bytesOf(SampleFormat::CF32, {1.0f}), std::string("\x00\x00\x80\x3F", 4));
  EXPECT_EQ(bytesOf(SampleFormat::RI8, {-1.0f, 5.0f}), std::string("\xFF\x05", 2));
}

// One case: the floats handed to the writer and those expected back after the format's rounding
// and clipping, in equal number.
struct RoundTrip {
  SampleFormat format;
  std::vector<float> written;
  std::vector<float> read;
};

// Rounding to nearest with halves away from zero, clipping at the type's range.
TEST(SampleFile, WriteThenReadRoundsAndClips) {
  const RoundTrip cases[] = {
      {SampleFormat::CI8, {2.5f, -2.5f, 0.49f, -0.51f, 200.0f, -200.0f},
       {3, -3, 0, -1, 127, -128}},
      {SampleFormat::RI8, {1.4f, 126.6f, -127.5f}, {1, 127, -128}},
      {SampleFormat::CI16, {40000.0f, -40000.0f, 1234.5f, -7.2f}, {32767, -32768, 1235, -7}},
      {SampleFormat::RI16, {-32767.6f, 0.0f, 3.0f}, {-32768, 0, 3}},
      {SampleFormat::CF32, {1e-30f, -3.25f, 1e30f, 0.1f}, {1e-30f, -3.25f, 1e30f, 0.1f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(galtrack::formatName(c.format)));
    const std::string path = tempPath("roundtrip.bin");
    writeFile(path, c.format, c.written);
    FileSource src(path, c.format);
    EXPECT_EQ(src.complex(), galtrack::isComplex(c.format));
    // Eight floats more than the file holds, so a read that delivered too much would show in the
    // count.
    std::vector<float> got(c.read.size() + 8, -999.0f);
    const std::size_t comps = src.complex() ? 2 : 1;
    EXPECT_EQ(src.read(got), c.read.size() / comps);
    got.resize(c.read.size());
    EXPECT_EQ(got, c.read);
    std::vector<float> more(4);
    // The end of the file is a count of zero, not an exception; read loops rely on it to stop.
    EXPECT_EQ(src.read(more), 0u);
    std::remove(path.c_str());
  }
}

TEST(SampleFile, ChunkedReadsSkipAndAPartialLastSample) {
  const std::string path = tempPath("chunks.bin");
  std::vector<float> v;
  // Float i holds i - 10, so sample k starts with the value 2k - 10 and shows its own position.
  for (int i = 0; i < 21; ++i) v.push_back(static_cast<float>(i - 10));
  writeFile(path, SampleFormat::CI16, v);  // 10 samples and a stray I value
  FileSource src(path, SampleFormat::CI16);
  std::vector<float> buf(7);  // room for 3 samples; the odd float stays untouched
  buf[6] = 42.0f;
  EXPECT_EQ(src.read(buf), 3u);
  EXPECT_EQ(buf, (std::vector<float>{-10, -9, -8, -7, -6, -5, 42}));
  EXPECT_EQ(src.skip(4), 4u);
  EXPECT_EQ(src.read(buf), 3u);
  EXPECT_EQ(std::vector<float>(buf.begin(), buf.begin() + 6),
            (std::vector<float>{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(src.read(buf), 0u);
  EXPECT_EQ(src.skip(5), 0u);
  std::remove(path.c_str());
}

TEST(SampleFile, UnreadableFilesThrowNamingThePath) {
  const std::string missing = tempPath("does_not_exist.bin");
  try {
    FileSource src(missing, SampleFormat::CF32);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // A folder must be refused too, although on Linux opening one for reading can succeed.
  EXPECT_THROW(FileSource(testing::TempDir(), SampleFormat::CI8), std::runtime_error);
}

// A float recording with a value that is not finite is refused where the value lies,
// even when it falls in a later read than the first.
TEST(SampleFile, NonFiniteFloatSamplesAreRefusedWithTheirPlace) {
  struct Case {
    SampleFormat format;
    // Two floats make a CF32 sample: float 7 is the Q of sample 3, and float 40001 the Q of sample
    // 20000.
    std::size_t badValue;  // index among the floats written
    float value;
    const char* message;
  };
  const Case cases[] = {
      {SampleFormat::CF32, 7, std::numeric_limits<float>::quiet_NaN(), "sample 3 of '"},
      {SampleFormat::CF32, 40001, -std::numeric_limits<float>::infinity(), "sample 20000 of '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = tempPath("nonfinite.bin");
    std::vector<float> v(50000, 1.0f);
    v[c.badValue] = c.value;
    writeFile(path, c.format, v);
    FileSource src(path, c.format);
    // Each read takes up to 1000 samples, so sample 20000 opens the twenty-first read; the message
    // must count from the start of the file, not of the read.
    std::vector<float> buf(2 * 1000);
    try {
      while (src.read(buf) > 0) {
      }
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("is not finite"), std::string::npos) << e.what();
    }
    std::remove(path.c_str());
  }
}

// A recording in the temporary folder holds the samples as writeSamples writes them, counted
// per sample of its format, exactly while the object lives; one that cannot be written is
// refused by name and leaves no file.
TEST(SampleFile, TemporaryRecordingLivesAsLongAsItsObject) {
  const std::vector<float> samples{1.0f, -2.0f, 3.0f, 4.4f, -128.0f, 0.5f};
  struct Case {
    SampleFormat format;
    std::uint64_t count;
  };
  for (const Case c : {Case{SampleFormat::CI16, 3}, Case{SampleFormat::RI8, 6}, Case{SampleFormat::CF32, 3}}) {
    // Declared outside the block so that the path can still be tried once the recording is
    // destroyed.
    std::string path;
    {
      const galtrack::TemporaryRecording recording("galtrack_test_recording", c.format, samples);
      path = recording.path();
      EXPECT_EQ(recording.whole().path, path);
      EXPECT_EQ(recording.whole().format, c.format);
      EXPECT_EQ(recording.whole().skip, 0u);
      EXPECT_EQ(recording.whole().limit, c.count);
      EXPECT_FALSE(recording.whole().conjugate);
      // Declared after the recording, so it is closed before the recording's destructor runs.
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, bytesOf(c.format, samples)) << galtrack::formatName(c.format);
    }
    EXPECT_FALSE(std::ifstream(path).good()) << path << " is left behind";
  }
  try {
    const galtrack::TemporaryRecording unwritable("no_such_folder/recording", SampleFormat::CF32, samples);
    FAIL() << "a recording in a missing folder was made";
  } catch (const std::runtime_error& e) {
    // The name given is only a stem: the match stops at the underscore because the path continues
    // after it.
    EXPECT_NE(std::string(e.what()).find("no_such_folder/recording_"), std::string::npos) << e.what();
  }
}
