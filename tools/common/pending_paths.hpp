// Paths that exist only while a run writes them (temporary output files, a staging
// folder): if SIGINT or SIGTERM ends the process, the handler removes them before the
// signal takes its usual course. A SIGKILL cannot be caught: it leaves them behind.
#pragma once

#include <string>

namespace toolkit {

// Installs the SIGINT and SIGTERM handlers (once; later calls do nothing). A signal
// whose disposition the parent set to "ignore" stays ignored.
void installInterruptCleanup();

// A registered path, unregistered when the object dies (the owner then either has moved
// the file into place or removes it itself). Folders are removed after files, and only
// when empty, so register a staging folder's files as well as the folder.
class PendingPath {
 public:
  enum Kind { File, Folder };
  PendingPath() = default;
  PendingPath(const std::string& path, Kind kind);
  ~PendingPath() { release(); }
  PendingPath(PendingPath&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
  PendingPath& operator=(PendingPath&& other) noexcept;
  PendingPath(const PendingPath&) = delete;
  PendingPath& operator=(const PendingPath&) = delete;

  void release() noexcept;

 private:
  int slot_ = -1;
};

}  // namespace toolkit
