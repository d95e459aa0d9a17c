// One PNG made of others stacked top to bottom: images drawn apart, as horizontal strips
// of one figure, become that figure. Each strip is decoded whole (they are small, and may
// be decoded side by side) and its rows go straight on into the figure's single
// compressed stream, so a figure is written while its later strips are still being drawn.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace toolkit {

// zlib's level for a stacked figure. Plots are mostly flat colour: level 1 writes them
// some 7 % larger than level 6 in two fifths of its time (bench_png_stack).
inline constexpr int kStackZlibLevel = 1;

// An image as 8-bit RGB rows, top first.
struct RgbImage {
  std::uint32_t widthPx = 0;
  std::uint32_t heightPx = 0;
  std::vector<unsigned char> rgb;
};

// The most pixels a strip may have: far more than any figure's, far fewer than would
// exhaust memory.
inline constexpr std::uint64_t kMaxStripPixels = std::uint64_t{1} << 24;

// `png`, a whole PNG file in memory, decoded (an alpha channel laid on white). Throws
// std::runtime_error when it is no PNG, is cut short, or its header claims more than
// `maxPixels` pixels.
RgbImage decodePng(std::string_view png, std::uint64_t maxPixels = kMaxStripPixels);

// The filter each row is written with: PNG's own choice per row (Adaptive) or one for all.
// On plots no filter is both the fastest and the smallest.
enum class RowFilter { None, Sub, Up, Adaptive };
inline constexpr RowFilter kStackRowFilter = RowFilter::None;

class PngStack {
 public:
  // Creates `file`, an 8-bit RGB PNG of `widthPx` by `heightPx` whose rows are to come.
  // Throws std::runtime_error when it cannot be written.
  PngStack(const std::filesystem::path& file, std::uint32_t widthPx, std::uint32_t heightPx,
           int zlibLevel = kStackZlibLevel, RowFilter filter = kStackRowFilter);
  ~PngStack();  // a figure left unfinished is removed: never a file cut short
  PngStack(const PngStack&) = delete;
  PngStack& operator=(const PngStack&) = delete;

  // Appends every row of `strip`. Throws std::runtime_error, and the figure is lost, when
  // it is not as wide as the figure or has more rows than are left.
  void append(const RgbImage& strip);
  // Ends the file once every row is in; throws std::runtime_error if rows are missing or
  // the file cannot be written.
  void finish();

  std::uint32_t rowsLeft() const { return heightPx_ - rowsWritten_; }

  struct Writer;  // libpng's state

 private:
  void abandon() noexcept;

  std::filesystem::path file_;
  std::uint32_t widthPx_;
  std::uint32_t heightPx_;
  std::uint32_t rowsWritten_ = 0;
  std::unique_ptr<Writer> writer_;
};

}  // namespace toolkit
