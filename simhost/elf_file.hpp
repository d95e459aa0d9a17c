// A check of a plug-in file before the dynamic loader maps it. The loader trusts the
// headers: a segment that claims bytes past the end of a truncated file is mapped all the
// same, and the first touch of it kills the process with SIGBUS. Every range the loader
// maps or reads is therefore checked against the file's real size first.
#pragma once

#include <filesystem>
#include <string>

namespace simhost {

// What is wrong with `file` as a shared object for a host of `bits` (32 or 64) on this
// machine, in a few words ("truncated: ..."), or an empty string when nothing is.
std::string elfDefect(const std::filesystem::path& file, int bits);

}  // namespace simhost
