// The command-line frame shared by sfsim and its 32-bit worker: parse, then run through
// the toolkit, which turns every failure into one line on standard error.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "common.hpp"

namespace sfsim {

inline int runMain(CLI::App& app, int argc, char** argv, const std::function<int()>& body) {
  return toolkit::runTool("sfsim", [&] {
    try {
      app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help, --version
      return app.exit(e);
    } catch (const CLI::ParseError& e) {
      throw badModel(toolkit::escapedForLine(e.what()) + " (see --help)");  // it may quote a value as typed
    }
    return body();
  });
}

}  // namespace sfsim
