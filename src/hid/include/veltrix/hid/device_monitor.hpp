#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix::hid {

// One hidraw node that appeared or went away.
struct DeviceChange {
  bool added = true;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string node;  // "/dev/hidraw3"
};

using DeviceChangeHandler = std::function<void(const DeviceChange&)>;

// Hot-plug notifications for hidraw nodes: udev on a real system, the
// simulated bus under --demo and in tests.
class DeviceMonitor {
 public:
  // Stops: once it returns, the handler is never called again.
  virtual ~DeviceMonitor() = default;
  // Reports every later change to `handler`, on a thread of the monitor's
  // own; the handler must not call back into the monitor. Call once.
  virtual void Start(DeviceChangeHandler handler) = 0;
};

// Watches udev's hidraw subsystem. Throws HidError when udev cannot be
// reached (no netlink socket in a sandbox, for example).
std::unique_ptr<DeviceMonitor> MakeUdevMonitor();

// The vendor and product ids of a hid device's HID_ID property
// ("0003:00005D3E:0000F00C"); nullopt when it does not parse.
struct HidIds {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  bool operator==(const HidIds&) const = default;
};
std::optional<HidIds> ParseHidId(std::string_view property);

class HidEventSink;

// The page hears about our keypads only: changes of vendor 0x5D3E become
// "hid-device-change" events with {added, vendorId, productId}.
inline constexpr std::uint16_t kKeypadVendorId = 0x5D3E;
inline constexpr const char* kDeviceChangeEvent = "hid-device-change";
void ForwardKeypadChanges(DeviceMonitor& monitor, std::shared_ptr<HidEventSink> events);

}  // namespace veltrix::hid
