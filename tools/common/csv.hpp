// CSV as both tools write it: a header of column names, then one line per row, every
// value in the shortest text that reads back to the same bits (common/numbers.hpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/numbers.hpp"

namespace toolkit {

// Writes to a stream it does not own. A row is built in a buffer sized by the header, so
// that writing a row allocates nothing. Write errors throw Failure (run failed) naming
// `label`.
class CsvWriter {
 public:
  CsvWriter(std::FILE* out, std::string label) : out_(out), label_(std::move(label)) {}

  void header(const std::vector<std::string>& columns);
  void add(double v) {
    separate();
    cursor_ = formatNumber(cursor_, v);
  }
  void add(float v) {
    separate();
    cursor_ = formatNumber(cursor_, v);
  }
  void add(std::uint64_t v);
  void endRow();
  // Flushes the stream and reports any error it met.
  void finish();

 private:
  void separate() {
    if (cursor_ != line_.data()) *cursor_++ = ',';
  }
  void write(const char* data, std::size_t n);

  std::FILE* out_;
  std::string label_;
  std::vector<char> line_;
  char* cursor_ = nullptr;
};

}  // namespace toolkit
