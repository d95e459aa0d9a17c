// The command-line frame shared by sfsim and its 32-bit worker: parse, run, and turn every
// failure into one line on standard error with its exit status.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>

#include <CLI/CLI.hpp>

#include "common.hpp"

namespace sfsim {

inline int runMain(CLI::App& app, int argc, char** argv, const std::function<int()>& body) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "sfsim: %s (see --help)\n", e.what());
    return kExitBadModel;
  }
  try {
    return body();
  } catch (const Failure& f) {
    // An empty message means someone else (the worker) has already said why.
    if (*f.what()) std::fprintf(stderr, "sfsim: %s\n", f.what());
    return f.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sfsim: %s\n", e.what());
    return kExitRunFailed;
  }
}

}  // namespace sfsim
