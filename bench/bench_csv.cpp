// Writing a results row: the toolkit's exact shortest text beside the ten-digit printf it
// replaced in galtrack's track.csv (22 doubles a row, to /dev/null).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/csv.hpp"

namespace {

constexpr int kColumns = 22;

std::vector<double> rowValues() {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> spread(0.0, 1e4);
  std::vector<double> v(kColumns);
  for (double& x : v) x = spread(rng) / 3.0;
  return v;
}

void BM_CsvExactRow(benchmark::State& state) {
  std::FILE* out = std::fopen("/dev/null", "w");
  toolkit::CsvWriter csv(out, "/dev/null");
  csv.header(std::vector<std::string>(kColumns, "c"));
  const std::vector<double> v = rowValues();
  for (auto _ : state) {
    for (double x : v) csv.add(x);
    csv.endRow();
  }
  csv.finish();
  std::fclose(out);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CsvExactRow);

void BM_PrintfTenDigitRow(benchmark::State& state) {
  std::FILE* out = std::fopen("/dev/null", "w");
  const std::vector<double> v = rowValues();
  for (auto _ : state) {
    for (int k = 0; k < kColumns; ++k) std::fprintf(out, "%s%.10g", k ? "," : "", v[static_cast<std::size_t>(k)]);
    std::fputc('\n', out);
  }
  std::fclose(out);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintfTenDigitRow);

}  // namespace

BENCHMARK_MAIN();
