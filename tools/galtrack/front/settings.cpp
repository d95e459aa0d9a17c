#include "settings.hpp"

#include "session.hpp"

#include <cctype>
#include <string>

namespace galtrack {

namespace {

nlohmann::json textOrNull(const std::string& s) { return s.empty() ? nlohmann::json() : nlohmann::json(s); }

// "PLL bandwidth" -> "pll_bandwidth".
std::string identifier(const char* name) {
  std::string out;
  for (const char* c = name; *c; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

nlohmann::json satellitesJson(const std::vector<SatelliteSpec>& sats) {
  nlohmann::json out = nlohmann::json::array();
  for (const SatelliteSpec& s : sats) {
    out.push_back({{"prn", s.prn},
                   {"cn0_dbhz", s.cn0DbHz},
                   {"doppler_hz", s.dopplerHz},
                   {"doppler_rate_hz_per_s", s.dopplerRateHzPerS},
                   {"code_delay_chips", s.codeDelayChips}});
  }
  return out;
}

void simulatorSettings(const Options& o, nlohmann::json& j) {
  const bool sim = o.simulated();
  auto simOnly = [&](const char* name, nlohmann::json v) { j[name] = sim ? std::move(v) : nlohmann::json(); };
  simOnly("satellites", satellitesJson(o.simulatedSatellites()));
  simOnly("real_samples", o.realIf);
  simOnly("quant_bits", o.quantBits);
  simOnly("nav_bits", o.navBits);
  simOnly("seed", o.seed);
  simOnly("seed_from_truth", o.seedFromTruth);
  simOnly("write_samples", textOrNull(o.writeSamplesPath));
}

void recordingSettings(const Options& o, nlohmann::json& j) {
  const bool rec = !o.simulated();
  j["input"] = textOrNull(o.input);
  j["skip_s"] = rec ? nlohmann::json(o.skipSeconds) : nlohmann::json();
  j["invert_spectrum"] = rec ? nlohmann::json(o.invertSpectrum) : nlohmann::json();
  // The format of the file read, or of the simulated samples written.
  j["format"] = o.format ? nlohmann::json(std::string(formatName(*o.format))) : nlohmann::json();
}

}  // namespace

nlohmann::json runSettings(const Options& o, const ChannelConfig& cfg) {
  nlohmann::json j = nlohmann::json::object();
  const SignalInfo& signal = signalInfo(o.band);
  j["signal"] = std::string(signal.name);
  j["prn"] = o.prn;
  j["prns"] = o.prns;
  j["seconds"] = o.seconds ? nlohmann::json(*o.seconds) : nlohmann::json();  // null: the whole file
  simulatorSettings(o, j);
  recordingSettings(o, j);
  j["sample_rate_hz"] = cfg.sampleRateHz;
  j["if_hz"] = cfg.intermediateHz;
  j["complex_samples"] = cfg.complexSamples;
  j["doppler_max_hz"] = o.dopplerMaxHz;
  j["acq_first_periods"] = firstScreenPeriods(o);
  j["acq_periods"] = screenPeriods(o);
  j["confirm_periods"] = confirmPeriods(o);
  j["early_late_chips"] = 2.0 * (cfg.halfSpacingChips > 0.0 ? cfg.halfSpacingChips : signal.defaultHalfSpacingChips);
  forEachSetting(
      cfg.tracking, [&](const char* name, double v) { j[identifier(name)] = v; },
      [&](const char* name, int v) { j[identifier(name)] = v; });
  j["build"] = o.build;
  j["out"] = o.outDir;
  j["plugins"] = textOrNull(o.pluginDir);
  return j;
}

}  // namespace galtrack
