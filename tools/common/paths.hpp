// Where a tool finds its workers and the plug-ins, in the build tree and once installed:
//
//   build tree   build/bin/TOOL, build/bin/WORKER, build/plugins/
//   installed    P/bin/TOOL, P/lib/galileo-sfunctions/libexec/WORKER,
//                P/lib/galileo-sfunctions/plugins/
#pragma once

#include <filesystem>

namespace toolkit {

struct ToolLayout {
  std::filesystem::path exeDir;     // the running executable's folder
  std::filesystem::path workerDir;  // the 32-bit workers
  std::filesystem::path pluginDir;  // the default plug-in folder
};

// The layout around the running executable: installed when the installed plug-in folder
// is there, else the build tree's.
ToolLayout toolLayout();

std::filesystem::path executableDir();

}  // namespace toolkit
