#include <cstring>
#include <optional>

#include "common.hpp"
#include "common/mat_file.hpp"
#include "signal_log.hpp"
#include "simstruc.h"

namespace sfsim {

namespace {

// Rows arrive one step at a time, but a MAT-file stores each variable column by column:
// a block of rows is gathered, turned into columns and appended, so memory holds one
// block whatever the length of the run.
class MatSink : public Sink {
 public:
  MatSink(std::filesystem::path file, std::string label, ModelInfo model)
      : file_(std::move(file)), label_(std::move(label)), model_(std::move(model)) {}

  void begin(const LogHeader& header) override {
    header_ = header;
    mat_.emplace(file_, toolkit::MatFile::Format::V73, label_);
    for (const SignalInfo& s : header_.signals) {
      std::string name = s.name;
      for (char& c : name)
        if (c == '.') c = '_';
      names_.push_back(std::move(name));
    }
    rowBytes_ = header_.rowBytes();
    rows_.resize(rowBytes_ * kBlockRows);
  }

  void row(std::uint64_t step, const std::byte* data) override {
    if (buffered_ == 0) firstStep_ = step;
    std::memcpy(&rows_[buffered_ * rowBytes_], data, rowBytes_);
    if (++buffered_ == kBlockRows) flush();
  }

  void finish() override {
    flush();
    if (!appended_) {
      // No rows at all: the variables still exist, empty.
      for (std::size_t i = 0; i < header_.signals.size(); ++i) {
        const SignalInfo& s = header_.signals[i];
        mat_->writeMatrix(names_[i], s.dataType == SS_DOUBLE, 0, static_cast<std::size_t>(s.width), nullptr);
      }
      mat_->writeMatrix("step", true, 0, 1, nullptr);
      mat_->writeMatrix("t", true, 0, 1, nullptr);
    }
    const double build = model_.build;
    mat_->writeText("model_file", model_.file);
    mat_->writeMatrix("model_build", true, 1, 1, &build);
    mat_->writeMatrix("model_period", true, 1, 1, &header_.period);
    mat_->close();
  }

 private:
  static constexpr std::size_t kBlockRows = 4096;

  void flush() {
    if (buffered_ == 0) return;
    const std::size_t n = buffered_;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < header_.signals.size(); ++i) {
      const SignalInfo& s = header_.signals[i];
      const std::size_t elem = s.dataType == SS_DOUBLE ? sizeof(double) : sizeof(float);
      const std::size_t width = static_cast<std::size_t>(s.width);
      column_.resize(n * width * elem);
      for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < width; ++j) {
          std::memcpy(&column_[(j * n + k) * elem], &rows_[k * rowBytes_ + offset + j * elem], elem);
        }
      }
      offset += width * elem;
      mat_->appendRows(names_[i], s.dataType == SS_DOUBLE, n, width, column_.data());
    }
    steps_.resize(n);
    times_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      steps_[k] = static_cast<double>(firstStep_ + k);
      times_[k] = steps_[k] * header_.period;
    }
    mat_->appendRows("step", true, n, 1, steps_.data());
    mat_->appendRows("t", true, n, 1, times_.data());
    appended_ = true;
    buffered_ = 0;
  }

  std::filesystem::path file_;
  std::string label_;
  LogHeader header_;
  std::optional<toolkit::MatFile> mat_;
  std::vector<std::string> names_;
  std::size_t rowBytes_ = 0;
  std::vector<std::byte> rows_;
  std::vector<std::byte> column_;
  ModelInfo model_;
  std::vector<double> steps_;
  std::vector<double> times_;
  std::size_t buffered_ = 0;
  std::uint64_t firstStep_ = 0;
  bool appended_ = false;
};

}  // namespace

std::unique_ptr<Sink> makeMatSink(std::filesystem::path file, std::string label, ModelInfo model) {
  return std::make_unique<MatSink>(std::move(file), std::move(label), std::move(model));
}

}  // namespace sfsim
