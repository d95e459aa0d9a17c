#include "common/paths.hpp"

namespace toolkit {

namespace fs = std::filesystem;

fs::path executableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

ToolLayout toolLayout() {
  ToolLayout l;
  l.exeDir = executableDir();
  const fs::path installed = (l.exeDir / ".." / TOOLKIT_INSTALL_SUBDIR).lexically_normal();
  std::error_code ec;
  if (fs::is_directory(installed / "plugins", ec)) {
    l.workerDir = installed / "libexec";
    l.pluginDir = installed / "plugins";
  } else {
    // A worker runs from the same folder as its tool in the build tree, and from libexec
    // beside plugins/ once installed: in both, its plug-ins are in ../plugins.
    l.workerDir = l.exeDir;
    l.pluginDir = (l.exeDir / ".." / "plugins").lexically_normal();
  }
  return l;
}

}  // namespace toolkit
