// Output that appears whole or not at all. A file is written under a hidden temporary
// name beside its target and renamed over it on commit(); a folder's files are written
// into a hidden staging folder beside it and moved in on commit(). Until then the
// temporary paths are registered for removal on SIGINT/SIGTERM, and an object that dies
// uncommitted removes them, so a failed or interrupted run leaves the old output as it was.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/pending_paths.hpp"

namespace toolkit {

class OutputFile {
 public:
  // Creates ".NAME.XXXXXX" in the target's folder. Throws Failure (run failed).
  explicit OutputFile(std::filesystem::path target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::filesystem::path& target() const { return target_; }
  // For writers that open the file by name (matio).
  const std::filesystem::path& temp() const { return temp_; }
  // The temporary file as a stream, owned by this object.
  std::FILE* stream();
  // Closes the file, reporting any write error, and renames it over the target.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  PendingPath pending_;
  std::FILE* stream_ = nullptr;
  int fd_ = -1;
  bool committed_ = false;
};

// The folder of one run. The files a run of the tool may write are named up front: on
// commit those of them this run did not write are removed from the target, so that the
// folder never mixes two runs, while anything else the user keeps there is left alone.
class OutputFolder {
 public:
  // Checks the target (an existing folder or a new path); nothing is made before the
  // first file(). Throws Failure (bad input) when the target is something else.
  OutputFolder(std::filesystem::path target, std::vector<std::string> ownedNames);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const std::filesystem::path& target() const { return target_; }
  // Where to write the owned file `name` now (inside the staging folder, made on the
  // first call; all owned names are registered for removal on an interrupt).
  std::filesystem::path file(const std::string& name);
  // Moves this run's files into the target and removes the other owned ones there.
  void commit();

 private:
  void stage();
  void discard() noexcept;

  std::filesystem::path target_;
  std::vector<std::string> owned_;
  std::filesystem::path staging_;
  std::vector<std::filesystem::path> madeParents_;  // deepest last
  std::vector<PendingPath> pending_;
  PendingPath pendingFolder_;
  bool committed_ = false;
};

}  // namespace toolkit
