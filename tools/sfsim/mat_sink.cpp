#include <cstring>

#include "common.hpp"
#include "signal_log.hpp"
#include "simstruc.h"

#if SFSIM_HAVE_MATIO
#include <matio.h>
#endif

namespace sfsim {

#if SFSIM_HAVE_MATIO

namespace {

// Rows arrive one step at a time, but a MAT-file stores each variable column by column,
// so the whole run is kept and transposed when it ends.
class MatSink : public Sink {
 public:
  MatSink(std::filesystem::path file, std::string label) : file_(std::move(file)), label_(std::move(label)) {}

  void begin(const LogHeader& header) override {
    header_ = header;
    rows_.reserve(header.rowBytes() * header.steps);
  }

  void row(std::uint64_t, const std::byte* data) override {
    rows_.insert(rows_.end(), data, data + header_.rowBytes());
    ++steps_;
  }

  void finish() override {
    mat_t* mat = Mat_CreateVer(file_.c_str(), "MATLAB 5.0 MAT-file, written by sfsim", MAT_FT_MAT5);
    if (!mat) throw runFailed(label_ + ": cannot create the MAT-file");
    try {
      const std::size_t rowBytes = header_.rowBytes();
      std::size_t offset = 0;
      std::vector<std::byte> column;
      for (const SignalInfo& s : header_.signals) {
        const std::size_t elem = s.dataType == SS_DOUBLE ? sizeof(double) : sizeof(float);
        const std::size_t width = static_cast<std::size_t>(s.width);
        column.resize(steps_ * width * elem);
        for (std::size_t k = 0; k < steps_; ++k) {
          for (std::size_t j = 0; j < width; ++j) {
            std::memcpy(&column[(j * steps_ + k) * elem], &rows_[k * rowBytes + offset + j * elem], elem);
          }
        }
        offset += width * elem;
        std::string name = s.name;
        for (char& c : name)
          if (c == '.') c = '_';
        write(mat, name, s.dataType, width, column.data());
      }
      std::vector<double> t(steps_);
      for (std::size_t k = 0; k < steps_; ++k) t[k] = static_cast<double>(k) * header_.period;
      write(mat, "t", SS_DOUBLE, 1, t.data());
    } catch (...) {
      Mat_Close(mat);
      throw;
    }
    if (Mat_Close(mat) != 0) throw runFailed(label_ + ": cannot write the MAT-file");
  }

 private:
  void write(mat_t* mat, const std::string& name, int dataType, std::size_t width, void* data) {
    std::size_t dims[2] = {steps_, width};
    const bool dbl = dataType == SS_DOUBLE;
    matvar_t* var = Mat_VarCreate(name.c_str(), dbl ? MAT_C_DOUBLE : MAT_C_SINGLE, dbl ? MAT_T_DOUBLE : MAT_T_SINGLE,
                                  2, dims, data, MAT_F_DONT_COPY_DATA);
    if (!var) throw runFailed(label_ + ": cannot create the MAT-file variable " + name);
    const int rc = Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE);
    Mat_VarFree(var);
    if (rc != 0) throw runFailed(label_ + ": cannot write the MAT-file variable " + name);
  }

  std::filesystem::path file_;
  std::string label_;
  LogHeader header_;
  std::vector<std::byte> rows_;
  std::size_t steps_ = 0;
};

}  // namespace

std::unique_ptr<Sink> makeMatSink(std::filesystem::path file, std::string label) {
  return std::make_unique<MatSink>(std::move(file), std::move(label));
}
bool haveMatFiles() { return true; }

#else

std::unique_ptr<Sink> makeMatSink(std::filesystem::path, std::string label) {
  throw badModel(label + ": this sfsim was built without MAT-file support (matio)");
}
bool haveMatFiles() { return false; }

#endif

}  // namespace sfsim
