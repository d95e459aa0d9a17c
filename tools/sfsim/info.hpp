// sfsim info: what one plug-in declares for a set of parameters. The same code runs in
// the front end for 64-bit plug-ins and in the 32-bit worker for 32-bit ones.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace sfsim {

struct InfoOptions {
  std::string sfunction;    // a name, or the path of a plug-in file
  int build = 0;            // 0: from the file's extension, else 64
  std::string params;       // a JSON array in the model's notation; empty: none
  std::string inputWidths;  // "1,3,1": widths offered to the inputs, -1 to leave one
  bool json = false;
  std::string pluginDir;    // empty: beside the executable
};

// The subcommand's arguments; `withBuild` adds --build (the front end only).
void addInfoOptions(CLI::App& sub, InfoOptions& options, bool withBuild);

// Where the plug-in is and which build it is for.
struct PluginLocation {
  std::string dir;
  std::string name;
  int build = 64;
  bool builtin = false;  // a block of sfsim itself, in every build
};
PluginLocation locatePlugin(const InfoOptions& options);

// Prints the report for a plug-in of this process's build; returns the exit status.
// Throws Failure for a plug-in that cannot be loaded or refuses its parameters.
int runInfo(const InfoOptions& options);

}  // namespace sfsim
