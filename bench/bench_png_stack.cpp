// Six strips of 1200 x 250 pixels, drawn by gnuplot as galtrack's track plot is (noisy
// curves of 2000 points, a grid, keys), stacked into one PNG at each zlib level and row
// filter: the time of the stacking of the decoded strips, and the bytes it writes; and
// the time of the decoding, which galtrack does for each strip on a thread of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/png_stack.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kStrips = 6;
constexpr std::uint32_t kWidthPx = 1200;
constexpr std::uint32_t kStripPx = 250;

struct Strips {
  fs::path folder;
  std::vector<std::string> png;  // empty without gnuplot
  ~Strips() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const Strips& strips() {
  static const Strips s = [] {
    Strips out;
    char tmpl[] = "/tmp/bench-png-stack-XXXXXX";
    if (!mkdtemp(tmpl)) return out;  // no strips: the benchmarks say so
    out.folder = tmpl;
    std::ofstream gp(out.folder / "strips.gp");
    gp << "set samples 2000\nset grid\nset key outside right top\nset lmargin at screen 0.08\n"
          "set rmargin at screen 0.80\n";
    for (int k = 0; k < kStrips; ++k) {
      gp << "set terminal pngcairo size " << kWidthPx << "," << kStripPx << " font ',10'\n"
         << "set output 'strip" << k << ".png'\n"
         << "plot [0:2] '+' using 1:(sin(" << k + 1 << "*$1) + 0.3*rand(0)) with lines title 'a', "
         << "'+' using 1:(0.5*rand(0)) with lines title 'b', '+' using 1:(rand(0) - 1) with points pt 7 ps 0.25 "
            "title 'c'\n";
    }
    gp.close();
    const std::string cmd = "cd '" + out.folder.string() + "' && gnuplot strips.gp 2> /dev/null";
    if (std::system(cmd.c_str()) == 0) {
      for (int k = 0; k < kStrips; ++k) out.png.push_back(slurp(out.folder / ("strip" + std::to_string(k) + ".png")));
    }
    return out;
  }();
  return s;
}

void BM_Stack(benchmark::State& state) {
  const Strips& s = strips();
  if (s.png.empty()) {
    state.SkipWithError("gnuplot cannot draw the strips");
    return;
  }
  const int level = static_cast<int>(state.range(0));
  const auto filter = static_cast<toolkit::RowFilter>(state.range(1));
  const fs::path file = s.folder / "figure.png";
  std::vector<toolkit::RgbImage> decoded;
  for (const std::string& png : s.png) decoded.push_back(toolkit::decodePng(png));
  for (auto _ : state) {
    toolkit::PngStack stack(file, kWidthPx, kStrips * kStripPx, level, filter);
    for (const toolkit::RgbImage& strip : decoded) stack.append(strip);
    stack.finish();
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(file));
}

// The strips' decoding alone, the part of the stacking no setting changes.
void BM_DecodeStrips(benchmark::State& state) {
  const Strips& s = strips();
  if (s.png.empty()) {
    state.SkipWithError("gnuplot cannot draw the strips");
    return;
  }
  for (auto _ : state) {
    for (const std::string& png : s.png) benchmark::DoNotOptimize(toolkit::decodePng(png));
  }
}
BENCHMARK(BM_DecodeStrips)->Unit(benchmark::kMillisecond);

void levelsAndFilters(benchmark::internal::Benchmark* b) {
  b->ArgNames({"level", "filter"});
  for (const int filter : {static_cast<int>(toolkit::RowFilter::None), static_cast<int>(toolkit::RowFilter::Up),
                           static_cast<int>(toolkit::RowFilter::Adaptive)}) {
    for (const int level : {1, 2, 3, 6}) b->Args({level, filter});
  }
}

BENCHMARK(BM_Stack)->Apply(levelsAndFilters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
