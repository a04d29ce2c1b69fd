#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix/common/json.hpp"
#include "veltrix/hid/backend.hpp"

namespace veltrix::hid {

inline constexpr std::uint16_t kMakerVendorId = 0x5D3E;
inline constexpr std::uint16_t kScreenUsagePage = 0xFF02;

struct HidDeviceRecord {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string productName;
  std::string serialNumber;
  std::string stableId;
  int maxInputReportLength = 65;
  int maxOutputReportLength = 65;

  Json ToJson() const;
};

struct HidDeviceFilter {
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
};

// Usage page 0xFF00 or 0x00FF: the interfaces that carry the command protocol.
bool IsVendorInterface(const HidInterfaceInfo& info);
std::string StableId(const HidInterfaceInfo& info);
HidDeviceRecord BuildRecord(const HidInterfaceInfo& info);
// Vendor interfaces matching any filter (all when none), first per stableId.
std::vector<HidDeviceRecord> ListRecords(const std::vector<HidInterfaceInfo>& interfaces,
                                         const std::vector<HidDeviceFilter>& filters);
// Parses a JSON array of filters; throws std::invalid_argument with the
// parser's description (a key named twice in one object is an error).
std::vector<HidDeviceFilter> ParseFilters(std::string_view filtersJson);

}  // namespace veltrix::hid
