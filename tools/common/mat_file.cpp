#include "common/mat_file.hpp"

#include <matio.h>

#include "common/failure.hpp"

namespace toolkit {

MatFile::MatFile(const std::filesystem::path& file, Format format, std::string label)
    : format_(format), label_(std::move(label)) {
  mat_ = Mat_CreateVer(file.c_str(), nullptr, format == Format::V73 ? MAT_FT_MAT73 : MAT_FT_MAT5);
  if (!mat_) throw runFailed(label_ + ": cannot create the MAT-file");
}

MatFile::~MatFile() {
  if (mat_) Mat_Close(mat_);
}

void MatFile::put(const std::string& name, bool isDouble, std::size_t rows, std::size_t cols, const void* data,
                  bool append) {
  std::size_t dims[2] = {rows, cols};
  matvar_t* var = Mat_VarCreate(name.c_str(), isDouble ? MAT_C_DOUBLE : MAT_C_SINGLE,
                                isDouble ? MAT_T_DOUBLE : MAT_T_SINGLE, 2, dims, const_cast<void*>(data),
                                MAT_F_DONT_COPY_DATA);
  if (!var) throw runFailed(label_ + ": cannot create the MAT-file variable " + name);
  const int rc = append ? Mat_VarWriteAppend(mat_, var, MAT_COMPRESSION_NONE, 1)
                        : Mat_VarWrite(mat_, var, MAT_COMPRESSION_NONE);
  Mat_VarFree(var);
  if (rc != 0) throw runFailed(label_ + ": cannot write the MAT-file variable " + name);
}

void MatFile::writeMatrix(const std::string& name, bool isDouble, std::size_t rows, std::size_t cols,
                          const void* data) {
  put(name, isDouble, rows, cols, data, false);
}

void MatFile::appendRows(const std::string& name, bool isDouble, std::size_t rows, std::size_t cols,
                         const void* data) {
  if (format_ != Format::V73) throw std::logic_error("MatFile: rows are appended to version 7.3 files only");
  put(name, isDouble, rows, cols, data, true);
}

void MatFile::writeText(const std::string& name, const std::string& text) {
  std::size_t dims[2] = {1, text.size()};
  matvar_t* var = Mat_VarCreate(name.c_str(), MAT_C_CHAR, MAT_T_UINT8, 2, dims, const_cast<char*>(text.data()),
                                MAT_F_DONT_COPY_DATA);
  if (!var) throw runFailed(label_ + ": cannot create the MAT-file variable " + name);
  const int rc = Mat_VarWrite(mat_, var, MAT_COMPRESSION_NONE);
  Mat_VarFree(var);
  if (rc != 0) throw runFailed(label_ + ": cannot write the MAT-file variable " + name);
}

void MatFile::close() {
  _mat_t* mat = mat_;
  mat_ = nullptr;
  if (Mat_Close(mat) != 0) throw runFailed(label_ + ": cannot write the MAT-file");
}

}  // namespace toolkit
