// Blocks built into the host: constant, gain, sum, product, delay and selector. They
// register the same callbacks on their instance's SimStruct that a plug-in does, so a
// Model settles and runs them exactly like plug-in blocks, and their per-sample calls
// allocate nothing either.
//
// Their signals are single precision, like the plug-ins'; a constant given a
// double-precision value gives a double signal. The arithmetic is the build's word
// precision: under the 64-bit build every operation is rounded to single, under the
// 32-bit build intermediates stay in double and are rounded once when stored. Every
// built-in inherits its sample time.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "block_catalog.hpp"
#include "simhost.hpp"

namespace simhost {

// The built-in of that name for an instance that the model gives `inputs` sources (only
// product takes its input count from them), or nullptr when no built-in has that name.
std::shared_ptr<const BlockType> findBuiltin(std::string_view name, int inputs);

// The descriptions of every built-in, and of one by name (nullptr when unknown).
std::span<const blocks::BlockDoc> builtinDocs();
const blocks::BlockDoc* findBuiltinDoc(std::string_view name);

}  // namespace simhost
