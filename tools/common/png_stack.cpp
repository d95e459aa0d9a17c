#include "common/png_stack.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace toolkit {

// libpng reports an error by a long jump back to the setjmp of the call that failed: the
// functions holding one below keep nothing on their stack that has a destructor.
struct PngStack::Writer {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[200] = "";
};

namespace {

constexpr int kChannels = 3;  // 8-bit RGB

extern "C" void pngFailed(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngStack::Writer*>(png_get_error_ptr(png));
  std::snprintf(w->message, sizeof w->message, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void pngWarned(png_structp, png_const_charp) {}

int pngFilter(RowFilter f) {
  switch (f) {
    case RowFilter::None: return PNG_FILTER_NONE;
    case RowFilter::Sub: return PNG_FILTER_SUB;
    case RowFilter::Up: return PNG_FILTER_UP;
    case RowFilter::Adaptive: break;
  }
  return PNG_ALL_FILTERS;
}

bool startImage(PngStack::Writer& w, png_uint_32 widthPx, png_uint_32 heightPx, int zlibLevel, int filters) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_init_io(w.png, w.file);
  png_set_IHDR(w.png, w.info, widthPx, heightPx, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w.png, zlibLevel);
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(w.png, w.info);
  return true;
}

bool writeRows(PngStack::Writer& w, const unsigned char* rows, png_uint_32 count, std::size_t strideBytes) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  for (png_uint_32 r = 0; r < count; ++r) png_write_row(w.png, rows + r * strideBytes);
  return true;
}

bool endImage(PngStack::Writer& w) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_write_end(w.png, w.info);
  return true;
}

}  // namespace

PngStack::PngStack(const std::filesystem::path& file, std::uint32_t widthPx, std::uint32_t heightPx, int zlibLevel,
                   RowFilter filter)
    : file_(file), widthPx_(widthPx), heightPx_(heightPx), writer_(std::make_unique<Writer>()) {
  Writer& w = *writer_;
  w.file = std::fopen(file.c_str(), "wb");
  if (!w.file) throw std::runtime_error("cannot write " + file.filename().string());
  // The figure goes out in a few large writes rather than a hundred small ones.
  std::setvbuf(w.file, nullptr, _IOFBF, std::size_t{1} << 20);
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, pngFailed, pngWarned);
  w.info = w.png ? png_create_info_struct(w.png) : nullptr;
  if (!w.info || !startImage(w, widthPx, heightPx, zlibLevel, pngFilter(filter))) {
    const std::string why = w.message[0] ? w.message : "out of memory";
    abandon();
    throw std::runtime_error("cannot start " + file.filename().string() + ": " + why);
  }
}

PngStack::~PngStack() { abandon(); }

void PngStack::abandon() noexcept {
  if (!writer_) return;
  Writer& w = *writer_;
  if (w.png) png_destroy_write_struct(&w.png, w.info ? &w.info : nullptr);
  if (w.file) std::fclose(w.file);
  writer_.reset();
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

RgbImage decodePng(std::string_view png, std::uint64_t maxPixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    throw std::runtime_error(std::string("a strip is no PNG: ") + image.message);
  }
  // The header's size is the file's word: bounded before anything is allocated for it, and
  // the buffer's size formed in 64 bits (libpng's own size macro wraps at 32).
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (pixels > maxPixels) {
    png_image_free(&image);
    throw std::runtime_error("a strip of " + std::to_string(image.width) + " by " + std::to_string(image.height) +
                             " pixels is larger than any figure");
  }
  image.format = PNG_FORMAT_RGB;
  RgbImage out{image.width, image.height, {}};
  try {
    out.rgb.resize(static_cast<std::size_t>(pixels) * kChannels);
  } catch (...) {
    png_image_free(&image);
    throw;
  }
  const png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error(std::string("a strip cannot be decoded: ") + image.message);
  }
  return out;
}

void PngStack::append(const RgbImage& strip) {
  if (!writer_) throw std::logic_error("a stacked PNG appended to after it failed or was finished");
  const auto refuse = [&](const std::string& why) {
    abandon();
    throw std::runtime_error(why);
  };
  if (strip.widthPx != widthPx_) {
    refuse("a strip is " + std::to_string(strip.widthPx) + " pixels wide, not " + std::to_string(widthPx_));
  }
  if (strip.heightPx > rowsLeft()) {
    refuse("a strip of " + std::to_string(strip.heightPx) + " rows overruns the figure's " +
           std::to_string(rowsLeft()) + " left");
  }
  const std::size_t stride = std::size_t{widthPx_} * kChannels;
  if (strip.rgb.size() != stride * strip.heightPx) throw std::logic_error("a strip's pixels are not its size");
  Writer& w = *writer_;
  const png_uint_32 rows = strip.heightPx;
  if (!writeRows(w, strip.rgb.data(), rows, stride)) {
    const std::string why = w.message;
    abandon();
    throw std::runtime_error("cannot write " + file_.filename().string() + ": " + why);
  }
  rowsWritten_ += rows;
}

void PngStack::finish() {
  if (!writer_) throw std::logic_error("a stacked PNG finished after it failed or was finished");
  if (rowsLeft() != 0) {
    const std::string missing = std::to_string(rowsLeft());
    abandon();
    throw std::runtime_error("a stacked figure misses its last " + missing + " rows");
  }
  Writer& w = *writer_;
  const bool ended = endImage(w);
  const std::string why = ended ? "" : w.message;
  png_destroy_write_struct(&w.png, &w.info);
  const bool closed = std::fclose(w.file) == 0;
  w.file = nullptr;
  if (!ended || !closed) {
    abandon();
    throw std::runtime_error("cannot write " + file_.filename().string() + (ended ? "" : ": " + why));
  }
  writer_.reset();  // done: the file stays
}

}  // namespace toolkit
