#include "info.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "common/paths.hpp"
#include "model_file.hpp"
#include "runner.hpp"
#include "block_catalog.hpp"
#include "builtins.hpp"
#include "simhost.hpp"

namespace sfsim {

namespace fs = std::filesystem;

namespace {

const char* typeName(int t) { return t == SS_SINGLE ? "single" : t == SS_DOUBLE ? "double" : "unsupported"; }

const char* frameName(int f) { return f == FRAME_YES ? "frame" : f == FRAME_NO ? "sample" : "inherited"; }

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string widthText(int w) { return w == DYNAMICALLY_SIZED ? "-1 (dynamically sized)" : std::to_string(w); }

std::vector<int> parseWidths(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    try {
      std::size_t used = 0;
      const int w = std::stoi(item, &used);
      if (used != item.size() || w < -1) throw std::invalid_argument(item);
      out.push_back(w);
    } catch (const std::exception&) {
      throw badModel("--input-widths: " + inQuotes(item) + " is not a width (a whole number, or -1 to leave the port)");
    }
  }
  return out;
}

// Offers the given widths, then work widths and sample times: each as far as the block
// can take it without a model around it.
void settle(simhost::Block& b, const std::vector<int>& widths) {
  if (static_cast<int>(widths.size()) > b.numInputs()) {
    throw badModel("--input-widths gives " + std::to_string(widths.size()) + " widths, " + b.sfunction() + " has " +
                   std::to_string(b.numInputs()) + " inputs");
  }
  for (int i = 0; i < static_cast<int>(widths.size()); ++i) {
    const int w = widths[static_cast<std::size_t>(i)];
    const int declared = b.input(i).width;
    if (w < 0) continue;
    if (declared >= 0) {
      if (declared != w) {
        throw badModel("--input-widths: " + b.sfunction() + " input " + std::to_string(i) + " has the fixed width " +
                       std::to_string(declared) + ", not " + std::to_string(w));
      }
      continue;
    }
    b.offerInputWidth(i, w);
  }
  bool settled = true;
  for (int i = 0; i < b.numInputs(); ++i) settled = settled && b.input(i).width >= 0;
  for (int p = 0; p < b.numOutputs(); ++p) settled = settled && b.output(p).width >= 0;
  if (settled && b.has(SS_HAS_SET_WORK_WIDTHS)) b.setWorkWidths();
  b.initializeSampleTimes();
}

// The words for each option bit a block may set; any other bit is shown as a number.
constexpr std::pair<uint32_t, const char*> kOptionNames[] = {
    {SS_OPTION_EXCEPTION_FREE_CODE, "exception-free code"},
    {SS_OPTION_WORKS_WITH_CODE_REUSE, "works with code reuse"},
    {SS_OPTION_CALL_TERMINATE_ON_EXIT, "calls mdlTerminate on exit"},
};

std::vector<std::string> optionWords(uint32_t options) {
  std::vector<std::string> words;
  for (const auto& [bit, name] : kOptionNames) {
    if (options & bit) words.emplace_back(name);
    options &= ~bit;
  }
  if (options) words.push_back("unknown bits " + hex32(options));
  return words;
}

std::string optionText(uint32_t options) {
  std::string text;
  for (const std::string& w : optionWords(options)) text += (text.empty() ? "" : ", ") + w;
  return (text.empty() ? "none" : text) + " (" + hex32(options) + ")";
}

// What is known of one block: its description where the system has one, and what an
// instance declared once its parameters were accepted.
struct Report {
  std::string name;
  bool builtin = false;
  int build = 64;
  std::string file;                      // plug-ins only
  const blocks::BlockDoc* doc = nullptr;  // nullptr: a plug-in the system does not describe
  const simhost::Block* block = nullptr;  // nullptr: parameters needed first
};

// A variadic block describes its inputs once; every further port reads like the last.
const blocks::PortDoc* portDoc(std::span<const blocks::PortDoc> ports, int i) {
  if (ports.empty()) return nullptr;
  return &ports[std::min<std::size_t>(static_cast<std::size_t>(i), ports.size() - 1)];
}

// A variadic block's inputs are described once as "u0, u1, ..."; an instance's port has its own.
std::string portName(const blocks::PortDoc& d, int i, bool ofInstance) {
  if (!ofInstance || d.name.find("...") == std::string_view::npos) return std::string(d.name);
  return std::string(d.name.substr(0, 1)) + std::to_string(i);
}

std::string portLine(const char* dir, int i, const blocks::PortDoc* d, const simhost::PortInfo* p, bool input) {
  std::ostringstream o;
  o << "  " << dir << " " << i;
  if (d) o << ", " << portName(*d, i, p != nullptr);
  o << ": ";
  if (p) {
    o << "width " << widthText(p->width);
    if (p->width == DYNAMICALLY_SIZED && d) o << " [" << d->width << "]";
    o << ", " << typeName(p->dataType) << ", " << (p->complex ? "complex" : "real");
    if (input) {
      o << ", " << (p->directFeedthrough ? "direct feedthrough" : "no direct feedthrough") << ", "
        << (p->contiguous ? "contiguous" : "not contiguous") << ", frame " << frameName(p->frame);
    }
  } else {
    o << "width " << d->width << ", " << d->type;
  }
  if (d) o << "; " << d->meaning;
  return o.str() + "\n";
}

void printHeading(std::ostream& o, const Report& r) {
  o << r.name;
  if (r.doc) o << ": " << r.doc->summary;
  o << "\n";
  if (r.builtin) {
    o << "built-in block of sfsim (" << r.build << "-bit build)\n";
  } else {
    o << "plug-in " << r.file << " (" << r.build << "-bit)\n";
  }
  if (!r.doc) return;
  o << "parameters, by position:" << (r.doc->params.empty() ? " none" : "") << "\n";
  for (std::size_t i = 0; i < r.doc->params.size(); ++i) {
    o << "  " << i + 1 << " " << r.doc->params[i].name << ": " << r.doc->params[i].meaning << "\n";
  }
}

// What the description alone says, before any parameter settles a size.
void printDescription(std::ostream& o, const blocks::BlockDoc& d) {
  o << "inputs: " << d.inputs.size() << (d.name == "product" ? " or more" : "") << "\n";
  for (std::size_t i = 0; i < d.inputs.size(); ++i) o << portLine("input", static_cast<int>(i), &d.inputs[i], nullptr, true);
  o << "outputs: " << d.outputs.size() << "\n";
  for (std::size_t i = 0; i < d.outputs.size(); ++i)
    o << portLine("output", static_cast<int>(i), &d.outputs[i], nullptr, false);
  o << "sample time: " << d.sampleTime << "\n";
  o << "arithmetic: " << d.numerics << "\n";
  o << "options: " << optionText(d.options) << "\n";
  o << "give --params to see the sizes they settle to\n";
}

void printPorts(std::ostream& o, const simhost::Block& b, const blocks::BlockDoc* d) {
  o << "inputs: " << b.numInputs() << "\n";
  for (int i = 0; i < b.numInputs(); ++i) {
    const simhost::PortInfo p = b.input(i);
    o << portLine("input", i, d ? portDoc(d->inputs, i) : nullptr, &p, true);
  }
  o << "outputs: " << b.numOutputs() << "\n";
  for (int i = 0; i < b.numOutputs(); ++i) {
    const simhost::PortInfo p = b.output(i);
    o << portLine("output", i, d ? portDoc(d->outputs, i) : nullptr, &p, false);
  }
}

// What an instance declared for the parameters it was given.
void printDeclarations(std::ostream& o, const simhost::Block& b, const blocks::BlockDoc* d) {
  const simhost::Declarations S = b.declarations();
  o << "parameters expected: " << b.expectedParams() << "\n";
  o << "continuous states: " << S.contStates << "\n";
  o << "discrete states: " << S.discStates << "\n";
  printPorts(o, b, d);
  o << "sample times: " << b.numSampleTimes() << (d ? " (" + std::string(d->sampleTime) + ")" : "") << "\n";
  for (int k = 0; k < b.numSampleTimes(); ++k) {
    const double period = b.samplePeriod(k);
    o << "  sample time " << k << ": period " << formatNumber(period)
      << (period == INHERITED_SAMPLE_TIME ? " (inherited)" : "") << ", offset " << formatNumber(b.sampleOffset(k))
      << "\n";
  }
  if (d) o << "arithmetic: " << d->numerics << "\n";
  o << "rwork: " << widthText(S.rwork) << "\n";
  o << "iwork: " << widthText(S.iwork) << "\n";
  o << "pwork: " << widthText(S.pwork) << "\n";
  o << "modes: " << widthText(S.modes) << "\n";
  o << "nonsampled zero crossings: " << S.nonsampledZCs << "\n";
  o << "options: " << optionText(S.options) << "\n";
}

void printText(const Report& r) {
  std::ostringstream o;
  printHeading(o, r);
  if (r.block) {
    printDeclarations(o, *r.block, r.doc);
  } else {
    printDescription(o, *r.doc);
  }
  std::cout << o.str();
}

using Json = nlohmann::ordered_json;

Json portJson(const blocks::PortDoc* d, int index, const simhost::PortInfo* p, bool input) {
  Json j;
  if (d) j["name"] = portName(*d, index, p != nullptr);
  if (p) {
    j["width"] = p->width;
    j["type"] = typeName(p->dataType);
    j["complex"] = p->complex;
    if (input) {
      j["feedthrough"] = p->directFeedthrough;
      j["contiguous"] = p->contiguous;
      j["frame"] = frameName(p->frame);
    }
  } else {
    j["type"] = d->type;
  }
  if (d) {
    j["width_rule"] = d->width;
    j["meaning"] = d->meaning;
  }
  return j;
}

void printJson(const Report& r) {
  Json j;
  j["sfunction"] = r.name;
  j["kind"] = r.builtin ? "built-in" : "plug-in";
  j["build"] = r.build;
  if (r.doc) {
    j["summary"] = r.doc->summary;
    j["params"] = Json::array();
    for (std::size_t i = 0; i < r.doc->params.size(); ++i) {
      j["params"].push_back({{"position", i + 1}, {"name", r.doc->params[i].name}, {"meaning", r.doc->params[i].meaning}});
    }
    j["sample_time_rule"] = r.doc->sampleTime;
    j["arithmetic"] = r.doc->numerics;
  }
  const simhost::Block* b = r.block;
  j["inputs"] = Json::array();
  j["outputs"] = Json::array();
  if (!b) {
    j["params_expected"] = r.doc->params.size();
    for (std::size_t i = 0; i < r.doc->inputs.size(); ++i)
      j["inputs"].push_back(portJson(&r.doc->inputs[i], static_cast<int>(i), nullptr, true));
    for (std::size_t i = 0; i < r.doc->outputs.size(); ++i)
      j["outputs"].push_back(portJson(&r.doc->outputs[i], static_cast<int>(i), nullptr, false));
    j["options"] = hex32(r.doc->options);
    j["option_names"] = optionWords(r.doc->options);
    std::cout << j.dump(2) << "\n";
    return;
  }
  const simhost::Declarations S = b->declarations();
  j["params_expected"] = b->expectedParams();
  j["cont_states"] = S.contStates;
  j["disc_states"] = S.discStates;
  for (int i = 0; i < b->numInputs(); ++i) {
    const simhost::PortInfo p = b->input(i);
    j["inputs"].push_back(portJson(r.doc ? portDoc(r.doc->inputs, i) : nullptr, i, &p, true));
  }
  for (int i = 0; i < b->numOutputs(); ++i) {
    const simhost::PortInfo p = b->output(i);
    j["outputs"].push_back(portJson(r.doc ? portDoc(r.doc->outputs, i) : nullptr, i, &p, false));
  }
  j["sample_times"] = Json::array();
  for (int k = 0; k < b->numSampleTimes(); ++k) {
    j["sample_times"].push_back({{"period", b->samplePeriod(k)}, {"offset", b->sampleOffset(k)}});
  }
  j["rwork"] = S.rwork;
  j["iwork"] = S.iwork;
  j["pwork"] = S.pwork;
  j["modes"] = S.modes;
  j["nonsampled_zcs"] = S.nonsampledZCs;
  j["options"] = hex32(S.options);
  j["option_names"] = optionWords(S.options);
  std::cout << j.dump(2) << "\n";
}

}  // namespace

void addInfoOptions(CLI::App& sub, InfoOptions& o, bool withBuild) {
  sub.add_option("SFUNCTION", o.sfunction, "S-function name, or the path of a plug-in file")->required();
  if (withBuild) {
    sub.add_option("--build", o.build, "plug-in build: 32 or 64 (default: the file's, else 64)")
        ->check(CLI::IsMember({32, 64}));
  }
  sub.add_option("--params", o.params, "parameters as a JSON array, written as in a model file");
  sub.add_option("--input-widths", o.inputWidths,
                 "widths offered to the inputs, comma-separated (-1 leaves a port), so that a "
                 "dynamically sized block settles");
  sub.add_flag("--json", o.json, "print one JSON object");
  sub.add_option("--plugins", o.pluginDir, "plug-in directory (default: the plug-ins of this build or installation)");
}

PluginLocation locatePlugin(const InfoOptions& o) {
  PluginLocation loc;
  const fs::path arg(o.sfunction);
  const std::string ext = arg.extension().string();
  int fileBuild = 0;
  if (ext == ".mexw32") fileBuild = 32;
  if (ext == ".mexw64") fileBuild = 64;
  if (fileBuild || o.sfunction.find('/') != std::string::npos) {
    if (!fileBuild) throw badModel(toolkit::shownName(o.sfunction) + ": a plug-in file ends in .mexw32 or .mexw64");
    if (o.build && o.build != fileBuild) {
      throw badModel(toolkit::shownName(o.sfunction) + ": a " + std::to_string(fileBuild) + "-bit plug-in, but --build " +
                     std::to_string(o.build));
    }
    loc.dir = arg.has_parent_path() ? arg.parent_path().string() : ".";
    loc.name = arg.stem().string();
    loc.build = fileBuild;
    return loc;
  }
  loc.dir = o.pluginDir.empty() ? toolkit::toolLayout().pluginDir.string() : o.pluginDir;
  loc.name = o.sfunction;
  loc.builtin = simhost::findBuiltinDoc(o.sfunction) != nullptr;
  loc.build = o.build ? o.build : 64;
  return loc;
}

int runInfo(const InfoOptions& o) {
  const PluginLocation loc = locatePlugin(o);
  if (loc.build != simhost::kBuildBits) {
    throw runFailed("this process runs " + std::to_string(simhost::kBuildBits) + "-bit plug-ins, not " +
                    std::to_string(loc.build) + "-bit ones");
  }
  std::vector<ParamValue> params;
  if (!o.params.empty()) params = parseParams(o.params, "--params", fs::current_path());
  const std::vector<int> widths = parseWidths(o.inputWidths);

  // The instance carries the name as messages show it, the name the errors of makeBlock use.
  const std::string shown = toolkit::shownName(loc.name);
  BlockSpec spec;
  spec.name = shown;
  spec.sfunction = loc.name;
  spec.builtin = loc.builtin;
  spec.params = params;
  // A block taking its input count from the model (product) gets the widths' count, or two.
  spec.inputs.resize(widths.empty() ? 2 : widths.size());

  Report report;
  report.name = loc.name;
  report.builtin = loc.builtin;
  report.build = loc.build;
  report.doc = loc.builtin ? simhost::findBuiltinDoc(loc.name) : blocks::findPluginDoc(loc.name);
  report.file = (fs::path(loc.dir) / (loc.name + std::string(simhost::pluginExtension()))).string();

  simhost::PluginCache cache(loc.dir);
  auto block = makeBlock(cache, spec, shown);
  try {
    block->initializeSizes();
    settle(*block, widths);
    report.block = block.get();
  } catch (const simhost::Error& e) {
    // Asked about a described block without its parameters: the description is the answer.
    const bool wantsParams = o.params.empty() && block->expectedParams() != 0;
    if (!(wantsParams && report.doc)) {
      // The host names the instance and then the S-function; here both are the same name,
      // so the message keeps one of them, as the host wrote it.
      std::string msg = e.what();
      const std::string instance = block->name() + ": ";
      if (msg.rfind(instance + block->sfunction() + ": ", 0) == 0) msg.erase(0, instance.size());
      throw badModel(msg);
    }
  }
  if (o.json) {
    printJson(report);
  } else {
    printText(report);
  }
  std::cout.flush();
  if (!std::cout) throw runFailed("cannot write to standard output");
  return 0;
}

}  // namespace sfsim
