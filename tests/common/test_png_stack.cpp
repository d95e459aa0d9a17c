#include "common/png_stack.hpp"
#include "png_pixels.hpp"
#include "scratch_folder.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using testsupport::Pixels;

// A strip whose every pixel differs from its neighbours and from the other strip's.
Pixels pattern(std::uint32_t width, std::uint32_t height, unsigned seed) {
  Pixels p{width, height, std::vector<unsigned char>(std::size_t{width} * height * 3)};
  for (std::size_t k = 0; k < p.rgb.size(); ++k) p.rgb[k] = static_cast<unsigned char>(k * 7 + seed * 31 + k / 5);
  return p;
}

std::string encode(const Pixels& p, std::uint32_t format = PNG_FORMAT_RGB) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = format;
  std::vector<unsigned char> source = p.rgb;
  if (format == PNG_FORMAT_RGBA) {  // the same colours, half of them see-through
    source.clear();
    for (std::size_t k = 0; k < p.rgb.size(); k += 3) {
      const bool clear = (k / 3) % 2 == 1;
      source.insert(source.end(), {p.rgb[k], p.rgb[k + 1], p.rgb[k + 2], static_cast<unsigned char>(clear ? 0 : 255)});
    }
  }
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, source.data(), 0, nullptr));
  std::string bytes(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, source.data(), 0, nullptr)) << image.message;
  bytes.resize(size);
  return bytes;
}

// `png` with its header claiming `width` by `height` pixels, its checksum made good, so
// that only the size is wrong.
std::string claimingSize(std::string png, std::uint32_t width, std::uint32_t height) {
  constexpr std::size_t kIhdrType = 12, kIhdrData = 16, kIhdrCrc = 29;
  for (int b = 0; b < 4; ++b) {
    png[kIhdrData + b] = static_cast<char>(width >> (24 - 8 * b));
    png[kIhdrData + 4 + b] = static_cast<char>(height >> (24 - 8 * b));
  }
  const auto* typeAndData = reinterpret_cast<const Bytef*>(png.data() + kIhdrType);
  const uLong crc = crc32(0, typeAndData, static_cast<uInt>(kIhdrCrc - kIhdrType));
  for (int b = 0; b < 4; ++b) png[kIhdrCrc + b] = static_cast<char>(crc >> (24 - 8 * b));
  return png;
}

class PngStackTest : public ::testing::Test {
 protected:
  testsupport::ScratchFolder scratch_{"png-stack-test"};
  const fs::path dir_ = scratch_.path();
  const fs::path out_ = dir_ / "figure.png";
};

TEST_F(PngStackTest, DecodesToTheStripsRowsPixelForPixel) {
  const Pixels top = pattern(5, 3, 1);
  const Pixels bottom = pattern(5, 2, 2);
  for (const toolkit::RowFilter filter :
       {toolkit::RowFilter::None, toolkit::RowFilter::Sub, toolkit::RowFilter::Up, toolkit::RowFilter::Adaptive}) {
    for (const int level : {1, 6}) {
      toolkit::PngStack stack(out_, 5, 5, level, filter);
      stack.append(toolkit::decodePng(encode(top)));
      EXPECT_EQ(stack.rowsLeft(), 2u);
      stack.append(toolkit::decodePng(encode(bottom)));
      stack.finish();
      const Pixels figure = testsupport::readPixels(out_);
      ASSERT_EQ(figure.width, 5u);
      ASSERT_EQ(figure.height, 5u);
      std::vector<unsigned char> expected = top.rgb;
      expected.insert(expected.end(), bottom.rgb.begin(), bottom.rgb.end());
      EXPECT_EQ(figure.rgb, expected) << "level " << level << ", filter " << static_cast<int>(filter);
    }
  }
}

// A strip with an alpha channel is laid on white, as a viewer shows it.
TEST_F(PngStackTest, SeeThroughPixelsBecomeWhite) {
  const Pixels strip = pattern(4, 1, 3);
  toolkit::PngStack stack(out_, 4, 1);
  stack.append(toolkit::decodePng(encode(strip, PNG_FORMAT_RGBA)));
  stack.finish();
  const Pixels figure = testsupport::readPixels(out_);
  for (std::size_t k = 0; k < strip.rgb.size(); ++k) {
    EXPECT_EQ(figure.rgb[k], (k / 3) % 2 == 1 ? 255 : strip.rgb[k]) << "byte " << k;
  }
}

// A figure that cannot be whole leaves no file at all, whatever went wrong.
TEST_F(PngStackTest, AFigureThatCannotBeWholeLeavesNoFile) {
  const std::string good = encode(pattern(4, 2, 1));
  const std::string wide = encode(pattern(5, 2, 1));
  struct Case {
    const char* name;
    std::vector<std::string> strips;
    const char* why;
  };
  const Case cases[] = {
      {"no PNG", {good, "GIF89a"}, "a strip is no PNG"},
      {"cut short", {good, good.substr(0, good.size() - 18)}, "a strip cannot be decoded"},
      {"too wide", {wide}, "a strip is 5 pixels wide, not 4"},
      {"too tall", {good, good, good}, "a strip of 2 rows overruns the figure's 1 left"},
      {"rows missing", {good}, "a stacked figure misses its last 3 rows"},
      // 3 x 100000 x 100000 bytes wraps to some 4 GB in 32 bits.
      {"huge header", {good, claimingSize(good, 100000, 100000)}, "a strip of 100000 by 100000 pixels is larger"},
  };
  for (const Case& c : cases) {
    try {
      toolkit::PngStack stack(out_, 4, 5);
      for (const std::string& s : c.strips) stack.append(toolkit::decodePng(s));
      stack.finish();
      ADD_FAILURE() << c.name << ": stacked";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(out_)) << c.name;
  }
}

TEST_F(PngStackTest, AFigureDroppedUnfinishedIsRemoved) {
  {
    toolkit::PngStack stack(out_, 4, 4);
    stack.append(toolkit::decodePng(encode(pattern(4, 2, 1))));
    EXPECT_TRUE(fs::exists(out_));
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(PngStackTest, AFolderThatCannotBeWrittenIsSaidSo) {
  try {
    toolkit::PngStack stack(dir_ / "no such folder" / "figure.png", 4, 4);
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write figure.png");
  }
}

}  // namespace
