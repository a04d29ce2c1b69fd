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
// Usage pages of the interfaces a keypad exposes.
inline constexpr std::uint16_t kVendorUsagePage = 0xFF00;     // the command protocol
inline constexpr std::uint16_t kVendorUsagePageAlt = 0x00FF;  // the command protocol, other spelling
inline constexpr std::uint16_t kScreenUsagePage = 0xFF02;     // the screen stream
inline constexpr std::uint16_t kGenericDesktopUsagePage = 0x0001;
inline constexpr std::uint16_t kKeyboardUsage = 0x0006;  // on the generic desktop page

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

// The interfaces that carry the command protocol (either vendor page).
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
