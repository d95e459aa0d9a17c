#include "info.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "model_file.hpp"
#include "runner.hpp"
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
      throw badModel("--input-widths: '" + item + "' is not a width (a whole number, or -1 to leave the port)");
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

void printText(const simhost::Block& b, const PluginLocation& where, const std::string& file) {
  const simhost::Declarations S = b.declarations();
  std::ostringstream o;
  o << b.sfunction() << " (" << where.build << "-bit, " << file << ")\n";
  o << "parameters expected: " << b.expectedParams() << "\n";
  o << "continuous states: " << S.contStates << "\n";
  o << "discrete states: " << S.discStates << "\n";
  o << "inputs: " << b.numInputs() << "\n";
  for (int i = 0; i < b.numInputs(); ++i) {
    const simhost::PortInfo p = b.input(i);
    o << "  input " << i << ": width " << widthText(p.width) << ", " << typeName(p.dataType) << ", "
      << (p.complex ? "complex" : "real") << ", " << (p.directFeedthrough ? "direct feedthrough" : "no direct feedthrough")
      << ", " << (p.contiguous ? "contiguous" : "not contiguous") << ", frame " << frameName(p.frame) << "\n";
  }
  o << "outputs: " << b.numOutputs() << "\n";
  for (int i = 0; i < b.numOutputs(); ++i) {
    const simhost::PortInfo p = b.output(i);
    o << "  output " << i << ": width " << widthText(p.width) << ", " << typeName(p.dataType) << ", "
      << (p.complex ? "complex" : "real") << "\n";
  }
  o << "sample times: " << b.numSampleTimes() << "\n";
  for (int k = 0; k < b.numSampleTimes(); ++k) {
    const double period = b.samplePeriod(k);
    o << "  sample time " << k << ": period " << formatNumber(period)
      << (period == INHERITED_SAMPLE_TIME ? " (inherited)" : "") << ", offset " << formatNumber(b.sampleOffset(k))
      << "\n";
  }
  o << "rwork: " << widthText(S.rwork) << "\n";
  o << "iwork: " << widthText(S.iwork) << "\n";
  o << "pwork: " << widthText(S.pwork) << "\n";
  o << "modes: " << widthText(S.modes) << "\n";
  o << "nonsampled zero crossings: " << S.nonsampledZCs << "\n";
  o << "options: " << hex32(S.options) << "\n";
  std::cout << o.str();
}

void printJson(const simhost::Block& b, const PluginLocation& where) {
  const simhost::Declarations S = b.declarations();
  nlohmann::ordered_json j;
  j["sfunction"] = b.sfunction();
  j["build"] = where.build;
  j["params_expected"] = b.expectedParams();
  j["cont_states"] = S.contStates;
  j["disc_states"] = S.discStates;
  j["inputs"] = nlohmann::ordered_json::array();
  for (int i = 0; i < b.numInputs(); ++i) {
    const simhost::PortInfo p = b.input(i);
    j["inputs"].push_back({{"width", p.width},
                           {"type", typeName(p.dataType)},
                           {"complex", p.complex},
                           {"feedthrough", p.directFeedthrough},
                           {"contiguous", p.contiguous},
                           {"frame", frameName(p.frame)}});
  }
  j["outputs"] = nlohmann::ordered_json::array();
  for (int i = 0; i < b.numOutputs(); ++i) {
    const simhost::PortInfo p = b.output(i);
    j["outputs"].push_back({{"width", p.width}, {"type", typeName(p.dataType)}, {"complex", p.complex}});
  }
  j["sample_times"] = nlohmann::ordered_json::array();
  for (int k = 0; k < b.numSampleTimes(); ++k) {
    j["sample_times"].push_back({{"period", b.samplePeriod(k)}, {"offset", b.sampleOffset(k)}});
  }
  j["rwork"] = S.rwork;
  j["iwork"] = S.iwork;
  j["pwork"] = S.pwork;
  j["modes"] = S.modes;
  j["nonsampled_zcs"] = S.nonsampledZCs;
  j["options"] = hex32(S.options);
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
  sub.add_option("--plugins", o.pluginDir, "plug-in directory (default: <exe dir>/../plugins)");
}

PluginLocation locatePlugin(const InfoOptions& o) {
  PluginLocation loc;
  const fs::path arg(o.sfunction);
  const std::string ext = arg.extension().string();
  int fileBuild = 0;
  if (ext == ".mexw32") fileBuild = 32;
  if (ext == ".mexw64") fileBuild = 64;
  if (fileBuild || o.sfunction.find('/') != std::string::npos) {
    if (!fileBuild) throw badModel(o.sfunction + ": a plug-in file ends in .mexw32 or .mexw64");
    if (o.build && o.build != fileBuild) {
      throw badModel(o.sfunction + ": a " + std::to_string(fileBuild) + "-bit plug-in, but --build " +
                     std::to_string(o.build));
    }
    loc.dir = arg.has_parent_path() ? arg.parent_path().string() : ".";
    loc.name = arg.stem().string();
    loc.build = fileBuild;
    return loc;
  }
  loc.dir = o.pluginDir.empty() ? defaultPluginDir().string() : o.pluginDir;
  loc.name = o.sfunction;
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

  simhost::PluginCache cache(loc.dir);
  auto block = makeBlock(cache, loc.name, loc.name, params, loc.name);
  try {
    block->initializeSizes();
    settle(*block, widths);
  } catch (const simhost::Error& e) {
    // The host names the instance and then the S-function; here both are the same.
    std::string msg = e.what();
    const std::string twice = loc.name + ": " + loc.name + ": ";
    if (msg.rfind(twice, 0) == 0) msg.erase(0, loc.name.size() + 2);
    throw badModel(msg);
  }
  const std::string file = (fs::path(loc.dir) / (loc.name + std::string(simhost::pluginExtension()))).string();
  if (o.json) {
    printJson(*block, loc);
  } else {
    printText(*block, loc, file);
  }
  std::cout.flush();
  if (!std::cout) throw runFailed("cannot write to standard output");
  return 0;
}

}  // namespace sfsim
