#include "nav/records.hpp"

namespace galtrack::nav {
namespace {

nlohmann::json valueWithUnit(double value, const char* unit) {
  nlohmann::json v{{"value", value}};
  if (unit[0] != '\0') v["unit"] = unit;
  return v;
}

nlohmann::json pageCommon(int prn, const char* signal, int type, const std::optional<Gst>& gst, std::span<const Bit> bits,
                          const DecodedFields& fields) {
  nlohmann::json j;
  j["prn"] = prn;
  j["signal"] = signal;
  j["wn"] = gst ? nlohmann::json(gst->wn) : nlohmann::json();
  j["tow"] = gst ? nlohmann::json(static_cast<double>(gst->tow_ms) / 1000.0) : nlohmann::json();
  j["type"] = type;
  j["hex"] = toHex(bits);
  j["fields"] = fieldsRecord(fields);
  return j;
}

}  // namespace

nlohmann::json fieldsRecord(const DecodedFields& fields) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& f : fields.fields()) j[f.spec->name] = valueWithUnit(f.value, f.spec->unit);
  return j;
}

nlohmann::json pageRecord(int prn, const InavPage& page) {
  return pageCommon(prn, "e1", page.type, page.gst, page.word, page.fields);
}

nlohmann::json pageRecord(int prn, const FnavPage& page) {
  return pageCommon(prn, "e5a", page.type, page.gst, page.bits, page.fields);
}

nlohmann::json ephemerisRecord(const NavParameters& params, NavSignal signal) {
  nlohmann::json j = nlohmann::json::object();
  const int last_type = signal == NavSignal::E1 ? 5 : 4;
  for (int type = 1; type <= last_type; ++type) {
    for (const auto& spec : signal == NavSignal::E1 ? inavWordLayout(type) : fnavPageLayout(type)) {
      const bool page_time = spec.member == &NavParameters::tow_s || spec.member == &NavParameters::wn;
      if (spec.member != nullptr && !page_time) j[spec.name] = valueWithUnit(params.*(spec.member), spec.unit);
    }
  }
  return j;
}

}  // namespace galtrack::nav
