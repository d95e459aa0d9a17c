#include "common/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/pending_paths.hpp"
#include "common/text.hpp"

namespace toolkit {

std::string errnoText() { return std::strerror(errno); }

int runTool(const char* tool, const std::function<int()>& body) {
  installInterruptCleanup();
  try {
    return body();
  } catch (const Failure& f) {
    if (*f.what()) std::fprintf(stderr, "%s: %s\n", tool, escapedForLine(f.what()).c_str());
    return f.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", tool, escapedForLine(e.what()).c_str());
    return kExitRunFailed;
  }
}

}  // namespace toolkit
