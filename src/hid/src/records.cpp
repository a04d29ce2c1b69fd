/*
 * Turns interface entries into device records with a stable id, and parses the JSON filters that
 * select them. ListRecords keeps matching vendor interfaces and gives one record per stable id.
 * ParseFilters reports malformed input as std::invalid_argument, with a text naming the offending
 * value or field.
 */
#include "veltrix/hid/records.hpp"

#include <set>
#include <stdexcept>

#include "veltrix/common/hex.hpp"
#include "veltrix/common/utf8.hpp"

namespace veltrix::hid {

Json HidDeviceRecord::ToJson() const {
  Json j = Json::object();
  j["vendorId"] = vendorId;
  j["productId"] = productId;
  j["productName"] = productName;
  j["serialNumber"] = serialNumber;
  j["stableId"] = stableId;
  j["maxInputReportLength"] = maxInputReportLength;
  j["maxOutputReportLength"] = maxOutputReportLength;
  return j;
}

bool IsVendorInterface(const HidInterfaceInfo& info) {
  return info.usagePage == kVendorUsagePage || info.usagePage == kVendorUsagePageAlt;
}

std::string StableId(const HidInterfaceInfo& info) {
  // Vendor 0x1234, product 0x5678 and serial A1 give VID_1234&PID_5678&SN_A1. All interfaces of
  // that device then share the id, whereas without a serial the path tells them apart.
  std::string id = "VID_" + hex::Word(info.vendorId, 4) + "&PID_" + hex::Word(info.productId, 4) + "&";
  if (!info.serialNumber.empty()) return id + "SN_" + info.serialNumber;
  std::string path = utf8::DecodeLossy(info.path);
  for (char& c : path) {
    // Path separators and the id's own & become underscores, so /dev/hidraw3 ends up as
    // PATH__dev_hidraw3.
    if (c == '\\' || c == '/' || c == '#' || c == '&') c = '_';
  }
  return id + "PATH_" + path;
}

HidDeviceRecord BuildRecord(const HidInterfaceInfo& info) {
  HidDeviceRecord r;
  r.vendorId = info.vendorId;
  r.productId = info.productId;
  r.productName = info.productName;
  r.serialNumber = info.serialNumber;
  r.stableId = StableId(info);
  return r;
}

std::vector<HidDeviceRecord> ListRecords(const std::vector<HidInterfaceInfo>& interfaces,
                                         const std::vector<HidDeviceFilter>& filters) {
  std::vector<HidDeviceRecord> out;
  std::set<std::string> seen;
  for (const auto& info : interfaces) {
    // No filters at all match every interface. Otherwise one matching filter is enough, and a
    // field left out of a filter matches any value.
    bool matched = filters.empty();
    for (const auto& f : filters) {
      if ((!f.vendorId || *f.vendorId == info.vendorId) && (!f.productId || *f.productId == info.productId)) {
        matched = true;
        break;
      }
    }
    if (!matched || !IsVendorInterface(info)) continue;
    HidDeviceRecord r = BuildRecord(info);
    // insert reports false for an id already listed, so the first interface in enumeration order
    // supplies the record and later ones are dropped.
    if (!seen.insert(r.stableId).second) continue;
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

std::string Describe(const Json& v) {
  if (v.is_string()) return "string \"" + v.get<std::string>() + "\"";
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_boolean()) return "boolean `" + v.dump() + "`";
  if (v.is_array()) return "a sequence";
  if (v.is_object()) return "a map";
  return "null";
}

// Null counts as an absent field. 65535 passes, 65536 and -1 are refused as invalid values, and
// 1.0 or "1" as invalid types.
std::optional<std::uint16_t> ReadU16(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFF)
    return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() || v.is_number_unsigned())
    throw std::invalid_argument("invalid value: " + Describe(v) + ", expected u16");
  throw std::invalid_argument("invalid type: " + Describe(v) + ", expected u16");
}

}  // namespace

std::vector<HidDeviceFilter> ParseFilters(std::string_view filtersJson) {
  // The parser callback sees every key of every object, which lets a key
  // named twice be refused (the DOM would silently keep the last one).
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        // Each open object gets its own set, so the same key in two filters, or in a nested
        // object, is no duplicate.
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case Json::parse_event_t::key:
        // Only the first repeated key is remembered. Parsing goes on, and the error is raised once
        // the parser has returned.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(filtersJson.begin(), filtersJson.end(), callback);
  } catch (const Json::parse_error& e) {
    throw std::invalid_argument(e.what());
  }
  // Tested after the parse, so a syntax error anywhere in the text is reported ahead of a
  // duplicate key.
  if (!duplicate.empty()) throw std::invalid_argument("duplicate field `" + duplicate + "`");
  if (!doc.is_array()) throw std::invalid_argument("invalid type: " + Describe(doc) + ", expected a sequence");
  std::vector<HidDeviceFilter> filters;
  for (const auto& item : doc) {
    if (!item.is_object())
      throw std::invalid_argument("invalid type: " + Describe(item) + ", expected struct HidDeviceFilter");
    HidDeviceFilter f;
    // Keys other than these two are ignored, although repeating one was already refused above. An
    // empty object gives a filter that matches everything.
    if (auto it = item.find("vendorId"); it != item.end()) f.vendorId = ReadU16(*it);
    if (auto it = item.find("productId"); it != item.end()) f.productId = ReadU16(*it);
    filters.push_back(f);
  }
  return filters;
}

}  // namespace veltrix::hid
