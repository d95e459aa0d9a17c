#include "common/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/failure.hpp"
#include "common/text.hpp"

namespace toolkit {

namespace fs = std::filesystem;

namespace {

fs::path folderOf(const fs::path& p) {
  const fs::path folder = p.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// mkstemp and mkdtemp make their result private; output should look like any file the
// user writes.
mode_t userMode(mode_t full) {
  const mode_t mask = umask(0);
  umask(mask);
  return full & ~mask;
}

}  // namespace

// ---- one file ----------------------------------------------------------------------------

OutputFile::OutputFile(fs::path target) : target_(std::move(target)) {
  const fs::path folder = folderOf(target_);
  std::string pattern = (folder / ("." + target_.filename().string() + ".XXXXXX")).string();
  fd_ = mkstemp(pattern.data());
  if (fd_ < 0) {
    throw runFailed(shownPath(target_) + ": cannot create a file in " + shownPath(folder) + ": " + errnoText());
  }
  pending_ = PendingPath(pattern, PendingPath::File);
  temp_ = pattern;
  fchmod(fd_, userMode(0666));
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
    if (!stream_) throw runFailed(shownPath(target_) + ": cannot write: " + errnoText());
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
  if (rc != 0) throw runFailed(shownPath(target_) + ": cannot write: " + errnoText());
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw runFailed(shownPath(target_) + ": cannot replace the file: " + errnoText());
  }
  committed_ = true;
  pending_.release();
}

// ---- a folder of files -------------------------------------------------------------------

OutputFolder::OutputFolder(fs::path target, std::vector<std::string> ownedNames)
    : target_(std::move(target)), owned_(std::move(ownedNames)) {
  std::error_code ec;
  const auto st = fs::status(target_, ec);
  if (fs::exists(st) && !fs::is_directory(st)) {
    throw badInput(shownPath(target_) + " exists and is not a folder");
  }
}

OutputFolder::~OutputFolder() {
  if (!committed_) discard();
}

void OutputFolder::stage() {
  // The staging folder sits beside the target so that moving it in is a rename.
  fs::path whole = fs::absolute(target_).lexically_normal();
  if (whole.filename().empty()) whole = whole.parent_path();  // "out/" or "."
  const fs::path parent = whole.parent_path();
  for (fs::path p = parent; !p.empty() && !fs::exists(p); p = p.parent_path()) {
    madeParents_.insert(madeParents_.begin(), p);
    if (p == p.parent_path()) break;
  }
  for (const fs::path& p : madeParents_) {
    std::error_code ec;
    if (!fs::create_directory(p, ec) && ec) {
      throw runFailed("cannot make the folder " + shownPath(p) + ": " + ec.message());
    }
  }
  std::string pattern = (parent / ("." + whole.filename().string() + ".XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    throw runFailed("cannot make a folder beside " + shownPath(target_) + ": " + errnoText());
  }
  pendingFolder_ = PendingPath(pattern, PendingPath::Folder);
  staging_ = pattern;
  chmod(staging_.c_str(), userMode(0777));
  for (const std::string& name : owned_) pending_.emplace_back((staging_ / name).string(), PendingPath::File);
}

fs::path OutputFolder::file(const std::string& name) {
  if (std::find(owned_.begin(), owned_.end(), name) == owned_.end()) {
    throw std::logic_error("OutputFolder: " + name + " is not one of the folder's files");
  }
  if (staging_.empty()) stage();
  return staging_ / name;
}

void OutputFolder::commit() {
  if (staging_.empty()) stage();
  std::error_code ec;
  if (!fs::exists(target_, ec)) {
    if (std::rename(staging_.c_str(), target_.c_str()) != 0) {
      throw runFailed("cannot move the results into " + shownPath(target_) + ": " + errnoText());
    }
  } else {
    // Whatever could stop the move is found before anything moves.
    for (const std::string& name : owned_) {
      if (fs::is_directory(fs::symlink_status(target_ / name, ec))) {
        throw runFailed("cannot replace " + shownPath(target_ / name) + ": it is a folder");
      }
    }
    for (const std::string& name : owned_) {
      const fs::path staged = staging_ / name;
      const fs::path placed = target_ / name;
      if (fs::exists(fs::symlink_status(staged, ec))) {
        if (std::rename(staged.c_str(), placed.c_str()) != 0) {
          throw runFailed("cannot move " + name + " into " + shownPath(target_) + ": " + errnoText());
        }
      } else if (fs::exists(fs::symlink_status(placed, ec))) {
        // An earlier run's file that this run did not write.
        if (unlink(placed.c_str()) != 0) {
          throw runFailed("cannot remove the earlier " + shownPath(placed) + ": " + errnoText());
        }
      }
    }
    rmdir(staging_.c_str());
  }
  committed_ = true;
  pending_.clear();
  pendingFolder_.release();
}

void OutputFolder::discard() noexcept {
  if (!staging_.empty()) {
    for (const std::string& name : owned_) unlink((staging_ / name).c_str());
    rmdir(staging_.c_str());
  }
  for (auto it = madeParents_.rbegin(); it != madeParents_.rend(); ++it) rmdir(it->c_str());
}

}  // namespace toolkit
