// The model file: JSON read into plain records, with every check that needs no plug-in.
// The same reader serves the front end and the 32-bit worker, so both refuse a model
// with the same words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "galileo_signals.hpp"

namespace sfsim {

// One block parameter, ready to become a 1-by-n array of its class, or a text.
struct ParamValue {
  bool isDouble = false;
  bool isText = false;
  std::vector<float> singles;
  std::vector<double> doubles;
  std::string text;
  std::optional<galcodes::Code> code;  // the named Galileo code it holds, if any
};

// What a sequence or a file input gives once its values run out.
enum class AtEnd { Error, Hold, Repeat };

struct InputSpec {
  enum Kind { Constant, Sequence, File, Block };
  Kind kind = Constant;
  // Constant: its elements (the input's width). Sequence: the value of each step.
  std::vector<double> values;
  // File: the file, resolved inside the model's folder, and the float32 values it holds,
  // one a step; they are read in blocks while the model runs, never whole.
  std::filesystem::path file;
  std::uint64_t fileValues = 0;
  AtEnd atEnd = AtEnd::Error;
  std::string block;  // Block: the feeding block and its output port
  int port = 0;
};

// The values a sequence or file input gives before its end.
inline std::uint64_t sourceLength(const InputSpec& in) {
  return in.kind == InputSpec::File ? in.fileValues : in.values.size();
}

struct BlockSpec {
  std::string name;
  std::string sfunction;  // the S-function, or the built-in when `builtin`
  bool builtin = false;
  std::vector<ParamValue> params;
  std::vector<InputSpec> inputs;
};

struct LogSpec {
  std::string text;  // "code.0"
  std::string block;
  int port = 0;
};

struct ModelSpec {
  std::string label;  // the file as messages show it (toolkit::shownPath)
  int build = 64;
  std::optional<std::uint64_t> steps;
  std::optional<double> period;
  std::vector<BlockSpec> blocks;
  std::optional<std::vector<LogSpec>> log;  // none: every output of every block
};

// A model file's text, read once: the 32-bit worker gets this text, not the path, so
// that any name the user can give (a "-model.json", a pipe) works the same in both builds.
struct ModelText {
  std::string label;             // the file as messages show it
  std::filesystem::path folder;  // where its file parameters and inputs resolve
  std::string text;
};
ModelText readModelText(const std::filesystem::path& file);

// Reads and checks a model file. File parameters and inputs resolve relative to the
// file's folder and must stay inside it. Throws Failure (bad model) "<file>: ...".
ModelSpec readModel(const std::filesystem::path& file);

// The same for text already in memory; `folder` takes the place of the file's folder.
ModelSpec parseModel(std::string_view text, const std::string& label, const std::filesystem::path& folder);

// A step count given on a command line, read as the model's "steps" is: a whole number
// from 0 to INT64_MAX, in any JSON notation. Throws Failure (bad model) "<label>: ...".
std::uint64_t parseStepCount(std::string_view text, const std::string& label);

// Throws Failure (bad model) for a sequence or file input with fewer values than `steps`
// whose "at_end" is "error".
void checkSourceLengths(const ModelSpec& spec, std::uint64_t steps);

// A JSON array of parameters in the model's notation (sfsim info --params).
std::vector<ParamValue> parseParams(std::string_view text, const std::string& label,
                                    const std::filesystem::path& folder);

// Block names become MAT-file variable names (<block>_<port>): an identifier starting
// with a letter, short enough to leave room for the port.
bool isValidBlockName(std::string_view name);

}  // namespace sfsim
