/*
 * Converts HID device descriptions and filters to and from JSON, and copies a bridge's device info
 * into the descriptor used by the rest of the framework. Reading device info tolerates gaps, while
 * writing it puts out the full set of keys.
 */
#include "veltrix/device/hid.hpp"

#include "veltrix/device/json_record.hpp"

namespace veltrix::device {

namespace {
template <typename T>
void ReadField(const Json& j, const char* key, T& out) {
  // A missing or null key leaves the target as it was, so a fresh object keeps its defaults. A
  // value of the wrong type still throws.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace

void to_json(Json& j, const BridgeDeviceInfo& v) {
  j = Json{{"vendorId", v.VendorId},
           {"productId", v.ProductId},
           {"productName", v.ProductName},
           {"serialNumber", v.SerialNumber},
           {"stableId", v.StableId},
           {"maxInputReportLength", v.MaxInputReportLength},
           {"maxOutputReportLength", v.MaxOutputReportLength}};
}

// Bridges may leave strings out or null; those read as empty.
void from_json(const Json& j, BridgeDeviceInfo& v) {
  ReadField(j, "vendorId", v.VendorId);
  ReadField(j, "productId", v.ProductId);
  ReadField(j, "productName", v.ProductName);
  ReadField(j, "serialNumber", v.SerialNumber);
  ReadField(j, "stableId", v.StableId);
  ReadField(j, "maxInputReportLength", v.MaxInputReportLength);
  ReadField(j, "maxOutputReportLength", v.MaxOutputReportLength);
}

void to_json(Json& j, const BridgeDeviceFilter& v) {
  // An absent field is left out: WebHID matches nothing against a null id.
  j = Json::object();
  // A filter with neither id becomes an empty object rather than null.
  if (v.VendorId) j["vendorId"] = *v.VendorId;
  if (v.ProductId) j["productId"] = *v.ProductId;
}

void from_json(const Json& j, BridgeDeviceFilter& v) {
  // An absent key leaves the field untouched, so pass a fresh filter.
  if (auto it = j.find("vendorId"); it != j.end()) json::FromValue(*it, v.VendorId);
  if (auto it = j.find("productId"); it != j.end()) json::FromValue(*it, v.ProductId);
}

// Manufacturer and Path are not filled, because the bridge info has no such fields; they keep
// their defaults and still appear in the JSON below.
HidDeviceDescriptor HidDeviceDescriptor::From(const BridgeDeviceInfo& info) {
  HidDeviceDescriptor d;
  d.VendorId = info.VendorId;
  d.ProductId = info.ProductId;
  d.ProductName = info.ProductName;
  d.SerialNumber = info.SerialNumber;
  d.MaxInputReportLength = info.MaxInputReportLength;
  d.MaxOutputReportLength = info.MaxOutputReportLength;
  d.StableId = info.StableId;
  return d;
}

void to_json(Json& j, const HidDeviceDescriptor& v) {
  j = Json{{"vendorId", v.VendorId},
           {"productId", v.ProductId},
           {"manufacturer", v.Manufacturer},
           {"productName", v.ProductName},
           {"serialNumber", v.SerialNumber},
           {"path", v.Path},
           {"maxInputReportLength", v.MaxInputReportLength},
           {"maxOutputReportLength", v.MaxOutputReportLength},
           {"stableId", v.StableId}};
}

}  // namespace veltrix::device
