#include "common/csv.hpp"

#include <charconv>

#include "common/failure.hpp"

namespace toolkit {

void CsvWriter::header(const std::vector<std::string>& columns) {
  std::string text;
  for (const std::string& c : columns) text += (text.empty() ? "" : ",") + c;
  text += '\n';
  write(text.data(), text.size());
  line_.assign(columns.size() * (kMaxNumberChars + 1) + 2, '\0');
  cursor_ = line_.data();
}

void CsvWriter::add(std::uint64_t v) {
  separate();
  cursor_ = std::to_chars(cursor_, cursor_ + 24, v).ptr;
}

void CsvWriter::endRow() {
  *cursor_++ = '\n';
  write(line_.data(), static_cast<std::size_t>(cursor_ - line_.data()));
  cursor_ = line_.data();
}

void CsvWriter::finish() {
  if (std::fflush(out_) != 0 || std::ferror(out_)) throw runFailed(label_ + ": cannot write: " + errnoText());
}

void CsvWriter::write(const char* data, std::size_t n) {
  if (std::fwrite(data, 1, n, out_) != n) throw runFailed(label_ + ": cannot write: " + errnoText());
}

}  // namespace toolkit
