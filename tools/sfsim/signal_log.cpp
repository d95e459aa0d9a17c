#include "signal_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "common.hpp"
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

std::string errnoText() { return std::strerror(errno); }

// ---- CSV ---------------------------------------------------------------------------------

class CsvSink : public Sink {
 public:
  CsvSink(std::FILE* out, std::string label) : out_(out), label_(std::move(label)) {}

  void begin(const LogHeader& header) override {
    header_ = header;
    std::string line = "step,t";
    std::size_t elements = 0;
    for (const auto& s : header_.signals) {
      for (int j = 0; j < s.width; ++j) line += "," + s.name + "[" + std::to_string(j) + "]";
      elements += static_cast<std::size_t>(s.width);
    }
    line += '\n';
    write(line.data(), line.size());
    buffer_.resize((elements + 2) * (kMaxNumberChars + 1) + 1);
  }

  void row(std::uint64_t step, const std::byte* data) override {
    char* p = buffer_.data();
    p = std::to_chars(p, p + 24, step).ptr;
    *p++ = ',';
    p = formatNumber(p, static_cast<double>(step) * header_.period);
    for (const auto& s : header_.signals) {
      for (int j = 0; j < s.width; ++j) {
        *p++ = ',';
        if (s.dataType == SS_DOUBLE) {
          double v;
          std::memcpy(&v, data, sizeof v);
          data += sizeof v;
          p = formatNumber(p, v);
        } else {
          float v;
          std::memcpy(&v, data, sizeof v);
          data += sizeof v;
          p = formatNumber(p, v);
        }
      }
    }
    *p++ = '\n';
    write(buffer_.data(), static_cast<std::size_t>(p - buffer_.data()));
  }

  void finish() override {
    if (std::fflush(out_) != 0 || std::ferror(out_)) throw runFailed(label_ + ": cannot write: " + errnoText());
  }

 private:
  void write(const char* data, std::size_t n) {
    if (std::fwrite(data, 1, n, out_) != n) throw runFailed(label_ + ": cannot write: " + errnoText());
  }

  std::FILE* out_;
  std::string label_;
  LogHeader header_;
  std::vector<char> buffer_;
};

// ---- progress ------------------------------------------------------------------------------

class ProgressSink : public Sink {
 public:
  explicit ProgressSink(std::unique_ptr<Sink> inner) : inner_(std::move(inner)) {}
  ~ProgressSink() override { clear(); }

  void begin(const LogHeader& header) override {
    steps_ = header.steps;
    start_ = Clock::now();
    inner_->begin(header);
  }

  void row(std::uint64_t step, const std::byte* data) override {
    inner_->row(step, data);
    if ((step & 1023) == 0 && step > 0) tick(step);
  }

  void finish() override {
    inner_->finish();
    clear();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Short runs never show the bar; long ones redraw it a few times a second.
  void tick(std::uint64_t step) {
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - lastDraw_ < std::chrono::milliseconds(200)) return;
    lastDraw_ = now;
    constexpr int kCells = 40;
    const double done = steps_ ? static_cast<double>(step) / static_cast<double>(steps_) : 1.0;
    const int cells = static_cast<int>(done * kCells);
    char bar[kCells + 1];
    for (int i = 0; i < kCells; ++i) bar[i] = i < cells ? '#' : '-';
    bar[kCells] = '\0';
    std::fprintf(stderr, "\r[%s] %3d%% %llu/%llu steps", bar, static_cast<int>(done * 100.0),
                 static_cast<unsigned long long>(step), static_cast<unsigned long long>(steps_));
    std::fflush(stderr);
    drawn_ = true;
  }

  void clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

  std::unique_ptr<Sink> inner_;
  std::uint64_t steps_ = 0;
  Clock::time_point start_{};
  Clock::time_point lastDraw_{};
  bool drawn_ = false;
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
    if (std::fflush(out_) != 0) throw runFailed("cannot write the signal stream: " + errnoText());
  }

 private:
  void put(const void* p, std::size_t n) {
    if (n && std::fwrite(p, 1, n, out_) != n) throw runFailed("cannot write the signal stream: " + errnoText());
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

// ---- output file -----------------------------------------------------------------------------

OutputFile::OutputFile(fs::path target) : target_(std::move(target)) {
  fs::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) throw runFailed(target_.string() + ": cannot create a file in " + folder.string() + ": " + errnoText());
  temp_ = pattern;
  // mkstemp makes the file private; the result should look like any file the user writes.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  if (committed_) return;
  if (stream_) {
    std::fclose(stream_);
  } else if (fd_ >= 0) {
    close(fd_);
  }
  unlink(temp_.c_str());
}

std::FILE* OutputFile::stream() {
  if (!stream_) {
    stream_ = fdopen(fd_, "wb");
    if (!stream_) throw runFailed(target_.string() + ": cannot write: " + errnoText());
  }
  return stream_;
}

void OutputFile::commit() {
  int rc = 0;
  if (stream_) {
    rc = std::fclose(stream_);
    stream_ = nullptr;
  } else {
    rc = close(fd_);
  }
  fd_ = -1;
  if (rc != 0) throw runFailed(target_.string() + ": cannot write: " + errnoText());
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw runFailed(target_.string() + ": cannot replace the file: " + errnoText());
  }
  committed_ = true;
}

}  // namespace sfsim
