// The raw SimStruct of an instance, for the tests and benchmarks of the plug-in interface
// itself: calling a callback the host would never call, granting fewer ports than the host
// does, timing the callbacks without the host around them. The host and the tools drive
// blocks only through Block's own operations.
#pragma once

#include "simhost.hpp"

namespace simhost {

struct BlockInternals {
  static SimStruct& simstruct(Block& b) { return *b.S_; }
  static const SimStruct& simstruct(const Block& b) { return *b.S_; }
};

}  // namespace simhost
