#include "model_file.hpp"

#include <cfloat>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "common/text.hpp"
#include "builtins.hpp"
#include "galileo_codes.hpp"
#include "simhost.hpp"

namespace sfsim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxBlockName = 56;

// Deeper than any model needs, shallow enough that every recursive walk of a parsed
// value (comparison, dump, destruction) stays far from the stack's end.
constexpr int kMaxNesting = 64;

std::string shown(const json& v) { return excerpt(v.dump()); }

// "<label>:<line>:<column>" of the byte at `offset`, both counting from 1.
std::string positionOf(std::string_view text, std::size_t offset, const std::string& label) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < std::min(offset, text.size()); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return label + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Offset of the bracket that opens nesting level `depth` (1 for the outermost), in text
// that the parser has accepted up to that bracket.
std::size_t openingAtDepth(std::string_view text, int depth) {
  int level = 0;
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++level == depth) return i;
    } else if (c == ']' || c == '}') {
      --level;
    }
  }
  return text.size();
}

// Builds the parsed value, refusing a key repeated in one object and nesting deeper than
// kMaxNesting; a parse error keeps its byte offset for the message.
class DomBuilder {
 public:
  json root;
  enum class Fault { None, Syntax, DuplicateKey, TooDeep } fault = Fault::None;
  std::size_t errorOffset = 0;
  std::string why;

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(json::number_integer_t v) { return add(v); }
  bool number_unsigned(json::number_unsigned_t v) { return add(v); }
  bool number_float(json::number_float_t v, const std::string&) { return add(v); }
  bool string(std::string& v) { return add(std::move(v)); }
  bool binary(json::binary_t& v) { return add(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Frame& f = open_.back();
    if (!f.keys.insert(k).second) {
      fault = Fault::DuplicateKey;
      why = k;
      return false;
    }
    f.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t offset, const std::string& token, const nlohmann::detail::exception& e) {
    fault = Fault::Syntax;
    // A syntax error points at the character the parser stopped on (counting from 1), a
    // number too large for a double at the number's first digit.
    errorOffset = offset > 0 ? offset - 1 : 0;
    if (e.id == kNumberOverflow) errorOffset = offset >= token.size() ? offset - token.size() : 0;
    why = e.what();
    return false;
  }

 private:
  static constexpr int kNumberOverflow = 406;  // the parser's out_of_range code
  struct Frame {
    json* value;
    std::set<std::string> keys;
    std::string key;
  };
  // Where a new value goes: the root, the end of the open array, or the open object's key.
  json* place(json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = open_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    json& slot = (*f.value)[f.key];
    slot = std::move(v);
    return &slot;
  }
  bool add(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    if (static_cast<int>(open_.size()) >= kMaxNesting) {
      fault = Fault::TooDeep;
      return false;
    }
    // The parent is not touched again until this value closes, so the pointer holds.
    open_.push_back(Frame{place(std::move(v)), {}, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  std::vector<Frame> open_;
};

json parseJson(std::string_view text, const std::string& label) {
  DomBuilder dom;
  if (json::sax_parse(text.begin(), text.end(), &dom)) return std::move(dom.root);
  switch (dom.fault) {
    case DomBuilder::Fault::DuplicateKey:
      throw badModel(label + ": invalid JSON: the key \"" + excerpt(dom.why) + "\" appears twice in one object");
    case DomBuilder::Fault::TooDeep:
      throw badModel(positionOf(text, openingAtDepth(text, kMaxNesting + 1), label) +
                     ": invalid JSON: nested deeper than " + std::to_string(kMaxNesting) + " levels");
    default: break;
  }
  // "[json.exception.parse_error.101] parse error at line 3, column 5: <why>" or
  // "[json.exception.out_of_range.406] number overflow parsing '1e309'"
  std::string why = dom.why;
  const auto tag = why.find("] ");
  if (tag != std::string::npos) why = why.substr(tag + 2);
  const auto col = why.find("column ");
  const auto colon = col == std::string::npos ? std::string::npos : why.find(": ", col);
  if (colon != std::string::npos) why = why.substr(colon + 2);
  // The parser repeats the token it stopped in, which may be as long as the file.
  const auto token = why.find("last read: '");
  if (token != std::string::npos) why = why.substr(0, token + 12) + excerpt(why.substr(token + 12, why.size() - token - 13)) + "'";
  const auto quoted = why.find("parsing '");
  if (quoted != std::string::npos) why = why.substr(0, quoted + 9) + excerpt(why.substr(quoted + 9, why.size() - quoted - 10)) + "'";
  throw badModel(positionOf(text, dom.errorOffset, label) + ": invalid JSON: " + why);
}

// Where a value sits, for messages: "<file>: block 'acc' input 1".
class Context {
 public:
  Context(std::string label, const fs::path& folder) : label_(std::move(label)), folder_(folder) {}
  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw badModel(label_ + ": " + (where.empty() ? what : where + ": " + what));
  }
  const fs::path& folder() const { return folder_; }

 private:
  std::string label_;
  fs::path folder_;
};


void checkKeys(const Context& cx, const std::string& where, const json& obj,
               std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : obj.items()) {
    bool ok = false;
    for (auto a : allowed) ok = ok || key == a;
    if (!ok) {
      std::string list;
      for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      cx.fail(where, "unknown key \"" + excerpt(key) + "\" (known: " + list + ")");
    }
  }
}

double number(const Context& cx, const std::string& where, const json& v) {
  if (!v.is_number()) cx.fail(where, "expected a number, got " + shown(v));
  return v.get<double>();
}

// Whole numbers may be written 40920 or 4.092e4.
std::int64_t wholeNumber(const Context& cx, const std::string& where, const json& v, std::int64_t lo,
                         std::int64_t hi) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) {
      cx.fail(where, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", got " + shown(v));
    }
    const std::int64_t n = v.get<std::int64_t>();
    if (n < lo || n > hi) {
      cx.fail(where, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", got " + shown(v));
    }
    return n;
  }
  if (v.is_number_float()) {
    // A bound such as INT64_MAX rounds up to 2^63 as a double: compare within the range
    // the conversion is defined for, then as integers.
    const double d = v.get<double>();
    if (d == std::floor(d) && d >= -0x1p63 && d < 0x1p63) {
      const auto n = static_cast<std::int64_t>(d);
      if (n >= lo && n <= hi) return n;
    }
  }
  cx.fail(where, "expected a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", got " + shown(v));
}

std::uint64_t stepCount(const Context& cx, const std::string& where, const json& v) {
  return static_cast<std::uint64_t>(wholeNumber(cx, where, v, 0, INT64_MAX));
}

float toSingle(const Context& cx, const std::string& where, double d) {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    cx.fail(where, formatNumber(d) + " does not fit in single precision");
  }
  return static_cast<float>(d);
}

std::vector<double> numbers(const Context& cx, const std::string& where, const json& v) {
  std::vector<double> out;
  if (v.is_number()) {
    out.push_back(v.get<double>());
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_number()) {
        cx.fail(where, "element " + std::to_string(i) + " is not a number: " + shown(v[i]));
      }
      out.push_back(v[i].get<double>());
    }
  } else {
    cx.fail(where, "expected a number or an array of numbers, got " + shown(v));
  }
  return out;
}

std::string pathString(const Context& cx, const std::string& where, const json& v) {
  if (!v.is_string() || v.get<std::string>().empty()) cx.fail(where, "\"file\" takes a path, got " + shown(v));
  return v.get<std::string>();
}

// A file of raw little-endian float32 values that resolves, symlinks and all, inside the
// model's folder; returns the resolved path and its size in bytes, a whole number of
// values and at least one.
std::pair<fs::path, std::uintmax_t> resolveFloatFile(const Context& cx, const std::string& where,
                                                     const std::string& name) {
  std::error_code ec;
  const fs::path folder = fs::canonical(cx.folder(), ec);
  if (ec) cx.fail(where, "cannot resolve the model's folder " + toolkit::shownPath(cx.folder()) + ": " + ec.message());
  const fs::path joined = folder / fs::path(name);
  fs::path resolved = fs::exists(joined, ec) ? fs::canonical(joined, ec) : fs::weakly_canonical(joined, ec);
  if (ec) cx.fail(where, "cannot resolve file " + inQuotes(name) + ": " + ec.message());
  const fs::path rel = resolved.lexically_relative(folder);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    cx.fail(where, "file " + inQuotes(name) + " resolves to " + excerpt(resolved.string()) + ", outside the model's folder " +
                       folder.string());
  }
  if (!fs::is_regular_file(resolved, ec)) cx.fail(where, "file " + inQuotes(name) + " not found (" + excerpt(resolved.string()) + ")");
  const std::uintmax_t size = fs::file_size(resolved, ec);
  if (ec) cx.fail(where, "cannot read file " + inQuotes(name) + ": " + ec.message());
  if (size == 0) cx.fail(where, "file " + inQuotes(name) + " is too short: it holds no float32 value");
  if (size % 4 != 0) {
    cx.fail(where, "file " + inQuotes(name) + " is too short: its " + std::to_string(size) +
                       " bytes end inside a float32 value");
  }
  return {resolved, size};
}

// A file parameter's values, whole: a parameter is needed whole.
std::vector<float> readFloatFile(const Context& cx, const std::string& where, const std::string& name) {
  const auto [resolved, size] = resolveFloatFile(cx, where, name);
  std::ifstream in(resolved, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.size() != size) cx.fail(where, "cannot read file " + inQuotes(name));
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char* b = &bytes[4 * i];
    const uint32_t u = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    std::memcpy(&out[i], &u, sizeof u);
  }
  return out;
}

ParamValue parseParam(const Context& cx, const std::string& where, const json& v) {
  ParamValue p;
  auto singles = [&](const json& x, const std::string& w) {
    for (double d : numbers(cx, w, x)) p.singles.push_back(toSingle(cx, w, d));
  };
  if (v.is_number() || v.is_array()) {
    singles(v, where);
    return p;
  }
  if (v.is_string()) {
    p.isText = true;
    p.text = v.get<std::string>();
    return p;
  }
  if (!v.is_object()) cx.fail(where, "expected a number, an array of numbers, a text or an object, got " + shown(v));
  if (v.contains("single") || v.contains("double")) {
    checkKeys(cx, where, v, {v.contains("single") ? "single" : "double"});
    if (v.contains("double")) {
      p.isDouble = true;
      p.doubles = numbers(cx, where, v["double"]);
    } else {
      singles(v["single"], where);
    }
    return p;
  }
  if (v.contains("code")) {
    checkKeys(cx, where, v, {"code", "prn"});
    const json& c = v["code"];
    std::optional<galcodes::Code> code;
    if (c.is_string()) code = galcodes::parseCode(c.get<std::string>());
    if (!code) cx.fail(where, "unknown code " + shown(c) + " (known: " + galcodes::codeNames() + ")");
    if (!v.contains("prn")) cx.fail(where, "a code needs its \"prn\"");
    const int prn = static_cast<int>(wholeNumber(cx, where + " \"prn\"", v["prn"], 1, galcodes::kMaxPrn));
    p.singles = galcodes::primaryCode(*code, prn);
    p.code = code;
    return p;
  }
  if (v.contains("file")) {
    checkKeys(cx, where, v, {"file"});
    p.singles = readFloatFile(cx, where, pathString(cx, where, v["file"]));
    return p;
  }
  checkKeys(cx, where, v, {"single", "double", "code", "file"});
  cx.fail(where, "an empty object is not a parameter");
}

std::vector<ParamValue> parseParamList(const Context& cx, const std::string& where, const json& v) {
  if (!v.is_array()) cx.fail(where, "\"params\" must be an array, got " + shown(v));
  std::vector<ParamValue> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.push_back(parseParam(cx, (where.empty() ? "" : where + " ") + "parameter " + std::to_string(i + 1), v[i]));
  }
  return out;
}

AtEnd parseAtEnd(const Context& cx, const std::string& where, const json& v) {
  if (!v.contains("at_end")) return AtEnd::Error;
  const json& a = v["at_end"];
  if (a == "error") return AtEnd::Error;
  if (a == "hold") return AtEnd::Hold;
  if (a == "repeat") return AtEnd::Repeat;
  cx.fail(where, "\"at_end\" takes \"error\", \"hold\" or \"repeat\", got " + shown(a));
}

InputSpec parseInput(const Context& cx, const std::string& where, const json& v, const std::set<std::string>& names) {
  InputSpec in;
  if (v.is_number() || (v.is_array() && !v.empty())) {
    in.kind = InputSpec::Constant;
    in.values = numbers(cx, where, v);
    return in;
  }
  if (!v.is_object()) {
    cx.fail(where, "expected a number, an array of numbers, {\"sequence\": [...]}, {\"file\": PATH} or "
                   "{\"block\": NAME, \"port\": K}, got " + shown(v));
  }
  if (v.contains("sequence")) {
    checkKeys(cx, where, v, {"sequence", "at_end"});
    const json& s = v["sequence"];
    if (!s.is_array() || s.empty()) cx.fail(where, "\"sequence\" takes a non-empty array of numbers");
    in.kind = InputSpec::Sequence;
    in.values = numbers(cx, where, s);
    in.atEnd = parseAtEnd(cx, where, v);
    return in;
  }
  if (v.contains("file")) {
    checkKeys(cx, where, v, {"file", "at_end"});
    in.kind = InputSpec::File;
    const auto [resolved, size] = resolveFloatFile(cx, where, pathString(cx, where, v["file"]));
    in.file = resolved;
    in.fileValues = size / 4;
    in.atEnd = parseAtEnd(cx, where, v);
    return in;
  }
  if (v.contains("block")) {
    checkKeys(cx, where, v, {"block", "port"});
    const json& b = v["block"];
    if (!b.is_string()) cx.fail(where, "\"block\" takes a block name, got " + shown(b));
    in.kind = InputSpec::Block;
    in.block = b.get<std::string>();
    if (!names.count(in.block)) cx.fail(where, "no block named " + inQuotes(in.block));
    if (!v.contains("port")) cx.fail(where, "a connection needs the \"port\" of block " + inQuotes(in.block));
    in.port = static_cast<int>(wholeNumber(cx, where + " \"port\"", v["port"], 0, 1 << 20));
    return in;
  }
  checkKeys(cx, where, v, {"sequence", "file", "at_end", "block", "port"});
  cx.fail(where, "an empty object is not an input");
}

LogSpec parseLog(const Context& cx, const json& v, const std::set<std::string>& names) {
  if (!v.is_string()) cx.fail("\"log\"", "expected \"BLOCK.PORT\", got " + shown(v));
  LogSpec l;
  l.text = v.get<std::string>();
  const auto dot = l.text.rfind('.');
  const std::string where = "log " + inQuotes(l.text);
  if (dot == std::string::npos || dot + 1 == l.text.size()) cx.fail(where, "expected BLOCK.PORT");
  l.block = l.text.substr(0, dot);
  const std::string port = l.text.substr(dot + 1);
  if (port.size() > 6 || port.find_first_not_of("0123456789") != std::string::npos) {
    cx.fail(where, "expected BLOCK.PORT with a port number");
  }
  l.port = std::stoi(port);
  if (!names.count(l.block)) cx.fail(where, "no block named " + inQuotes(l.block));
  return l;
}

ModelSpec parseModelJson(const json& root, const Context& cx, const std::string& label) {
  if (!root.is_object()) cx.fail("", "the model must be a JSON object, got " + std::string(root.type_name()));
  checkKeys(cx, "", root, {"build", "steps", "period", "blocks", "log"});
  ModelSpec m;
  m.label = label;
  if (root.contains("build")) {
    const json& b = root["build"];
    if (!b.is_number_integer() || (b.get<std::int64_t>() != 32 && b.get<std::int64_t>() != 64)) {
      cx.fail("\"build\"", "expected 32 or 64, got " + shown(b));
    }
    m.build = b.get<int>();
  }
  if (root.contains("steps")) m.steps = stepCount(cx, "\"steps\"", root["steps"]);
  if (root.contains("period")) {
    const double p = number(cx, "\"period\"", root["period"]);
    if (!(p > 0.0) || !std::isfinite(p)) cx.fail("\"period\"", "expected a positive period in seconds, got " + shown(root["period"]));
    m.period = p;
  }
  if (!root.contains("blocks")) cx.fail("", "the model has no \"blocks\"");
  const json& blocks = root["blocks"];
  if (!blocks.is_array() || blocks.empty()) cx.fail("\"blocks\"", "expected a non-empty array of blocks");

  std::set<std::string> names;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const json& b = blocks[i];
    const std::string where = "block " + std::to_string(i + 1);
    if (!b.is_object()) cx.fail(where, "expected an object, got " + shown(b));
    if (!b.contains("name") || !b["name"].is_string()) cx.fail(where, "a block needs a \"name\"");
    const std::string name = b["name"].get<std::string>();
    if (!isValidBlockName(name)) {
      cx.fail(where, "block name " + inQuotes(name) + " is not an identifier starting with a letter of at most " +
                         std::to_string(kMaxBlockName) + " characters");
    }
    if (!names.insert(name).second) cx.fail(where, "two blocks are named " + inQuotes(name));
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const json& b = blocks[i];
    BlockSpec spec;
    spec.name = b["name"].get<std::string>();
    const std::string where = "block " + inQuotes(spec.name);
    checkKeys(cx, where, b, {"name", "sfunction", "builtin", "params", "inputs"});
    spec.builtin = b.contains("builtin");
    const char* kindKey = spec.builtin ? "builtin" : "sfunction";
    if (spec.builtin && b.contains("sfunction")) cx.fail(where, "a block has either \"sfunction\" or \"builtin\", not both");
    if (!b.contains(kindKey) || !b[kindKey].is_string()) {
      cx.fail(where, "a block needs its \"sfunction\" (a plug-in) or \"builtin\" (a block of sfsim)");
    }
    spec.sfunction = b[kindKey].get<std::string>();
    if (spec.builtin && !simhost::findBuiltinDoc(spec.sfunction)) {
      std::string known;
      for (const blocks::BlockDoc& d : simhost::builtinDocs()) known += (known.empty() ? "" : ", ") + std::string(d.name);
      cx.fail(where, "unknown built-in " + inQuotes(spec.sfunction) + " (known: " + known + ")");
    }
    if (!spec.builtin && !simhost::isValidSFunctionName(spec.sfunction)) {
      cx.fail(where, inQuotes(spec.sfunction) + " is not an S-function name");
    }
    if (b.contains("params")) spec.params = parseParamList(cx, where, b["params"]);
    if (b.contains("inputs")) {
      const json& ins = b["inputs"];
      if (!ins.is_array()) cx.fail(where, "\"inputs\" must be an array, got " + shown(ins));
      for (std::size_t k = 0; k < ins.size(); ++k) {
        spec.inputs.push_back(parseInput(cx, where + " input " + std::to_string(k), ins[k], names));
      }
    }
    m.blocks.push_back(std::move(spec));
  }
  if (root.contains("log")) {
    const json& log = root["log"];
    if (!log.is_array()) cx.fail("\"log\"", "expected an array of \"BLOCK.PORT\", got " + shown(log));
    std::vector<LogSpec> logs;
    std::set<std::string> seen;
    for (const json& v : log) {
      LogSpec l = parseLog(cx, v, names);
      if (!seen.insert(l.block + "." + std::to_string(l.port)).second) {
        cx.fail("log " + inQuotes(l.text), "the signal is logged twice");
      }
      logs.push_back(std::move(l));
    }
    m.log = std::move(logs);
  }
  return m;
}

}  // namespace

bool isValidBlockName(std::string_view name) {
  if (name.empty() || name.size() > kMaxBlockName) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

ModelSpec parseModel(std::string_view text, const std::string& label, const fs::path& folder) {
  const json root = parseJson(text, label);
  return parseModelJson(root, Context(label, folder), label);
}

ModelText readModelText(const fs::path& file) {
  ModelText m;
  m.label = toolkit::shownPath(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw badModel(m.label + ": cannot open the model file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw badModel(m.label + ": cannot read the model file");
  m.text = std::move(text).str();
  m.folder = file.parent_path();
  if (m.folder.empty()) m.folder = ".";
  return m;
}

ModelSpec readModel(const fs::path& file) {
  const ModelText m = readModelText(file);
  return parseModel(m.text, m.label, m.folder);
}

std::uint64_t parseStepCount(std::string_view text, const std::string& label) {
  const auto refuse = [&] {
    return badModel(label + ": expected a whole number from 0 to " + std::to_string(INT64_MAX) + ", got " +
                    inQuotes(std::string(text)));
  };
  const json v = json::parse(text, nullptr, false);  // discarded when it is not JSON
  if (!v.is_number()) throw refuse();
  try {
    return stepCount(Context(label, "."), "", v);
  } catch (const Failure&) {
    throw refuse();
  }
}

void checkSourceLengths(const ModelSpec& spec, std::uint64_t steps) {
  for (const BlockSpec& b : spec.blocks) {
    for (std::size_t k = 0; k < b.inputs.size(); ++k) {
      const InputSpec& in = b.inputs[k];
      if (in.kind != InputSpec::Sequence && in.kind != InputSpec::File) continue;
      if (in.atEnd != AtEnd::Error || sourceLength(in) >= steps) continue;
      throw badModel(spec.label + ": block " + inQuotes(b.name) + " input " + std::to_string(k) + ": the " +
                     (in.kind == InputSpec::File ? "file" : "sequence") + " holds " + std::to_string(sourceLength(in)) +
                     " values, the run " + std::to_string(steps) +
                     " steps (say \"at_end\": \"hold\" or \"repeat\" to go on past its end)");
    }
  }
}

std::vector<ParamValue> parseParams(std::string_view text, const std::string& label, const fs::path& folder) {
  const json root = parseJson(text, label);
  return parseParamList(Context(label, folder), "", root);
}

}  // namespace sfsim
