#include "sources.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/failure.hpp"
#include "common/text.hpp"

namespace galtrack {

SimulatedSource::~SimulatedSource() {
  if (partialPath_.empty()) return;
  recording_.close();
  std::remove(partialPath_.c_str());
}

void SimulatedSource::recordTo(const std::string& path, SampleFormat format) {
  const std::filesystem::path target(path);
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::string partial = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(partial.data());
  if (fd < 0 || std::filesystem::is_directory(target)) {
    if (fd >= 0) {
      ::close(fd);
      std::remove(partial.c_str());
    }
    throw toolkit::badInput("cannot write samples to " + toolkit::quotedForLine(path));
  }
  ::close(fd);
  partialPath_ = partial;
  recording_.open(partialPath_, std::ios::binary | std::ios::trunc);
  if (!recording_) throw toolkit::badInput("cannot write samples to " + toolkit::quotedForLine(path));
  recordingPath_ = path;
  recordingFormat_ = format;
}

std::size_t SimulatedSource::read(std::span<float> out) {
  const std::size_t per = sim_.complex() ? 2 : 1;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size() / per));
  if (n == 0) return 0;
  sim_.generate(out.first(n * per));
  left_ -= n;
  if (recording_.is_open()) record(out.first(n * per));
  return n;
}

void SimulatedSource::record(std::span<const float> floats) {
  try {
    writeSamples(recording_, recordingFormat_, floats);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("cannot write samples to " + toolkit::quotedForLine(recordingPath_));
  }
}

void SimulatedSource::publishRecording() {
  if (partialPath_.empty()) return;
  if (left_ != 0) throw std::logic_error("a recording published before the end of its stream");
  recording_.close();
  std::error_code ec;
  if (recording_.fail()) ec = std::make_error_code(std::errc::io_error);
  if (!ec) {
    // mkstemp's owner-only mode would follow the file; give it what a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    std::filesystem::permissions(partialPath_, static_cast<std::filesystem::perms>(0666 & ~mask), ec);
  }
  if (!ec) std::filesystem::rename(partialPath_, recordingPath_, ec);
  if (ec) throw std::runtime_error("cannot write samples to " + toolkit::quotedForLine(recordingPath_) + ": " + ec.message());
  partialPath_.clear();
}

RecordedSource::RecordedSource(const RecordingPart& part) : limit_(part.limit), conjugate_(part.conjugate) {
  try {
    file_ = std::make_unique<FileSource>(part.path, part.format);
    if (const std::uint64_t skipped = file_->skip(part.skip); skipped < part.skip) {
      throw toolkit::badInput(toolkit::shownName(part.path) + " holds " + std::to_string(skipped) +
                              " samples, fewer than the " + std::to_string(part.skip) + " that --skip passes over");
    }
  } catch (const toolkit::Failure&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw toolkit::badInput(e.what());
  }
  per_ = file_->complex() ? 2 : 1;
}

std::size_t RecordedSource::read(std::span<float> out) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit_, out.size() / per_));
  if (n == 0) return 0;
  std::size_t got = 0;
  try {
    got = file_->read(out.first(n * per_));
  } catch (const std::runtime_error& e) {
    throw toolkit::badInput(e.what());
  }
  if (conjugate_) {
    for (std::size_t k = 1; k < got * per_; k += 2) out[k] = -out[k];
  }
  limit_ -= got;
  return got;
}

PrefetchSource::PrefetchSource(std::unique_ptr<Source> inner, std::size_t floatsPerSample, std::size_t blockSamples,
                               std::size_t depth)
    : inner_(std::move(inner)), per_(floatsPerSample), blockSamples_(blockSamples), depth_(depth) {
  producer_ = std::thread([this] { produce(); });
}

PrefetchSource::~PrefetchSource() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  producer_.join();
}

// Blocks of whole samples until the inner source ends or fails; the last block pushed is
// the empty end marker, carrying the failure if there was one.
void PrefetchSource::produce() {
  for (;;) {
    Block block;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        block.floats = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    try {
      block.floats.resize(blockSamples_ * per_);
      const std::size_t n = fill(*inner_, block.floats, per_);
      block.floats.resize(n * per_);
    } catch (...) {
      block.floats.clear();
      block.failure = std::current_exception();
    }
    const bool last = block.floats.empty();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || ready_.size() < depth_; });
    if (stopping_) return;
    ready_.push_back(std::move(block));
    lock.unlock();
    changed_.notify_all();
    if (last) return;
  }
}

bool PrefetchSource::nextBlock() {
  if (ended_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  if (current_.floats.capacity() > 0) spare_.push_back(std::move(current_.floats));
  changed_.wait(lock, [this] { return !ready_.empty(); });
  current_ = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  changed_.notify_all();
  used_ = 0;
  if (current_.failure) {
    ended_ = true;
    std::rethrow_exception(current_.failure);
  }
  if (current_.floats.empty()) ended_ = true;
  return !ended_;
}

std::size_t PrefetchSource::read(std::span<float> out) {
  std::size_t done = 0;  // floats
  const std::size_t wanted = out.size() / per_ * per_;
  while (done < wanted) {
    if (used_ == current_.floats.size() && !nextBlock()) break;
    const std::size_t n = std::min(wanted - done, current_.floats.size() - used_);
    std::memcpy(out.data() + done, current_.floats.data() + used_, n * sizeof(float));
    used_ += n;
    done += n;
  }
  return done / per_;
}

std::span<const float> PrefetchSource::next(std::span<float> /*scratch*/, std::size_t per) {
  if (per != per_) throw std::logic_error("a read-ahead asked for samples of another size");
  if (used_ == current_.floats.size() && !nextBlock()) return {};
  const std::span<const float> rest(current_.floats.data() + used_, current_.floats.size() - used_);
  used_ = current_.floats.size();
  return rest;
}

std::span<const float> Source::next(std::span<float> scratch, std::size_t per) {
  return scratch.first(fill(*this, scratch, per) * per);
}

std::size_t fill(Source& source, std::span<float> out, std::size_t per) {
  std::size_t done = 0;
  while (done * per < out.size()) {
    const std::size_t n = source.read(out.subspan(done * per));
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace galtrack
