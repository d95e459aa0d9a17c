// The pixels of a PNG file as a test compares them (libpng).
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace testsupport {

// An image as 8-bit RGB rows, top first.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> rgb;
};

// The pixels of PNG `file`; none (0 by 0) when it is no PNG or cannot be decoded.
inline Pixels readPixels(const std::filesystem::path& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, file.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  Pixels p{image.width, image.height, std::vector<unsigned char>(std::size_t{image.width} * image.height * 3)};
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return {};
  return p;
}

}  // namespace testsupport
