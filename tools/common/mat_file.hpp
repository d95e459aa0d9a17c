// MAT-files through matio (64-bit builds only: matio is a 64-bit library here). Level 5
// for results that are small and written at once; version 7.3 (HDF5) for logs that grow
// with the run, appended a block of rows at a time so that memory stays flat.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct _mat_t;

namespace toolkit {

class MatFile {
 public:
  enum class Format { Level5, V73 };
  // Creates (or truncates) `file`. Errors throw Failure (run failed) naming `label`.
  MatFile(const std::filesystem::path& file, Format format, std::string label);
  ~MatFile();
  MatFile(const MatFile&) = delete;
  MatFile& operator=(const MatFile&) = delete;

  // A rows-by-cols variable of doubles or singles, data in column-major order.
  void writeMatrix(const std::string& name, bool isDouble, std::size_t rows, std::size_t cols, const void* data);
  void writeText(const std::string& name, const std::string& text);
  // Appends rows (column-major, `cols` wide) to a variable; the first call creates it.
  // Version 7.3 only.
  void appendRows(const std::string& name, bool isDouble, std::size_t rows, std::size_t cols, const void* data);
  // Closes the file, reporting an error the library met on the way.
  void close();

 private:
  void put(const std::string& name, bool isDouble, std::size_t rows, std::size_t cols, const void* data, bool append);

  _mat_t* mat_ = nullptr;
  Format format_;
  std::string label_;
};

}  // namespace toolkit
