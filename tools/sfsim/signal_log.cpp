#include "signal_log.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>

#include "common.hpp"
#include "common/csv.hpp"
#include "common/progress.hpp"
#include "simstruc.h"

namespace sfsim {

namespace fs = std::filesystem;

std::size_t SignalInfo::bytes() const {
  return static_cast<std::size_t>(width) * (dataType == SS_DOUBLE ? sizeof(double) : sizeof(float));
}

std::size_t LogHeader::rowBytes() const {
  std::size_t n = 0;
  for (const auto& s : signals) n += s.bytes();
  return n;
}

namespace {

// ---- CSV ---------------------------------------------------------------------------------

class CsvSink : public Sink {
 public:
  CsvSink(std::FILE* out, std::string label) : csv_(out, std::move(label)) {}

  void begin(const LogHeader& header) override {
    header_ = header;
    std::vector<std::string> columns = {"step", "t"};
    for (const auto& s : header_.signals) {
      for (int j = 0; j < s.width; ++j) columns.push_back(s.name + "[" + std::to_string(j) + "]");
    }
    csv_.header(columns);
  }

  void row(std::uint64_t step, const std::byte* data) override {
    csv_.add(step);
    csv_.add(static_cast<double>(step) * header_.period);
    for (const auto& s : header_.signals) {
      for (int j = 0; j < s.width; ++j) {
        if (s.dataType == SS_DOUBLE) {
          double v;
          std::memcpy(&v, data, sizeof v);
          data += sizeof v;
          csv_.add(v);
        } else {
          float v;
          std::memcpy(&v, data, sizeof v);
          data += sizeof v;
          csv_.add(v);
        }
      }
    }
    csv_.endRow();
  }

  void finish() override { csv_.finish(); }

 private:
  toolkit::CsvWriter csv_;
  LogHeader header_;
};

// ---- progress ------------------------------------------------------------------------------

class ProgressSink : public Sink {
 public:
  explicit ProgressSink(std::unique_ptr<Sink> inner) : inner_(std::move(inner)) {}

  void begin(const LogHeader& header) override {
    bar_.emplace(static_cast<double>(header.steps), "steps", 0, true, 1024);
    inner_->begin(header);
  }
  void row(std::uint64_t step, const std::byte* data) override {
    inner_->row(step, data);
    bar_->show(static_cast<double>(step));
  }
  void finish() override {
    inner_->finish();
    bar_->clear();
  }

 private:
  std::unique_ptr<Sink> inner_;
  std::optional<toolkit::ProgressBar> bar_;
};

// ---- worker stream -----------------------------------------------------------------------

constexpr char kStreamMagic[8] = {'S', 'F', 'S', 'I', 'M', 'S', 'T', '1'};
constexpr char kStreamEnd[8] = {'S', 'F', 'S', 'I', 'M', 'E', 'N', 'D'};

class StreamSink : public Sink {
 public:
  explicit StreamSink(std::FILE* out) : out_(out) {}

  void begin(const LogHeader& header) override {
    rowBytes_ = header.rowBytes();
    put(kStreamMagic, sizeof kStreamMagic);
    putValue(header.period);
    putValue(header.steps);
    putValue(static_cast<std::uint32_t>(header.signals.size()));
    for (const auto& s : header.signals) {
      putValue(static_cast<std::int32_t>(s.dataType));
      putValue(static_cast<std::int32_t>(s.width));
      putValue(static_cast<std::uint32_t>(s.name.size()));
      put(s.name.data(), s.name.size());
    }
  }
  void row(std::uint64_t, const std::byte* data) override { put(data, rowBytes_); }
  void finish() override {
    put(kStreamEnd, sizeof kStreamEnd);
    if (std::fflush(out_) != 0) throw runFailed("cannot write the signal stream: " + toolkit::errnoText());
  }

 private:
  void put(const void* p, std::size_t n) {
    if (n && std::fwrite(p, 1, n, out_) != n) throw runFailed("cannot write the signal stream: " + toolkit::errnoText());
  }
  template <class T>
  void putValue(T v) {
    put(&v, sizeof v);
  }

  std::FILE* out_;
  std::size_t rowBytes_ = 0;
};

template <class T>
bool getValue(std::FILE* in, T& v) {
  return std::fread(&v, sizeof v, 1, in) == 1;
}

}  // namespace

std::unique_ptr<Sink> makeCsvSink(std::FILE* out, std::string label) {
  return std::make_unique<CsvSink>(out, std::move(label));
}

std::unique_ptr<Sink> withProgress(std::unique_ptr<Sink> inner) {
  if (!isatty(STDERR_FILENO)) return inner;
  return std::make_unique<ProgressSink>(std::move(inner));
}

std::unique_ptr<Sink> makeStreamSink(std::FILE* out) { return std::make_unique<StreamSink>(out); }

bool readStream(std::FILE* in, Sink& sink) {
  char magic[8];
  if (std::fread(magic, 1, sizeof magic, in) != sizeof magic || std::memcmp(magic, kStreamMagic, sizeof magic) != 0) {
    return false;
  }
  LogHeader header;
  std::uint32_t count = 0;
  if (!getValue(in, header.period) || !getValue(in, header.steps) || !getValue(in, count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int32_t type = 0, width = 0;
    std::uint32_t len = 0;
    if (!getValue(in, type) || !getValue(in, width) || !getValue(in, len) || len > 4096 || width < 0) return false;
    SignalInfo s;
    s.dataType = type;
    s.width = width;
    s.name.resize(len);
    if (len && std::fread(s.name.data(), 1, len, in) != len) return false;
    header.signals.push_back(std::move(s));
  }
  sink.begin(header);
  std::vector<std::byte> row(header.rowBytes());
  for (std::uint64_t k = 0; k < header.steps; ++k) {
    if (!row.empty() && std::fread(row.data(), 1, row.size(), in) != row.size()) return false;
    sink.row(k, row.data());
  }
  if (std::fread(magic, 1, sizeof magic, in) != sizeof magic || std::memcmp(magic, kStreamEnd, sizeof magic) != 0) {
    return false;
  }
  sink.finish();
  return true;
}

}  // namespace sfsim
