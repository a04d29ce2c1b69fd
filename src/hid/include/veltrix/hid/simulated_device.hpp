#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"

namespace veltrix::hid {

// What a simulated device shows on the bus while it is present.
struct SimulatedInterface {
  std::uint16_t usagePage = 0xFF00;
  std::uint16_t usage = 0x0001;
};

struct SimulatedDescriptor {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serialNumber;  // empty: the device has none
  std::string productName;
  std::vector<SimulatedInterface> interfaces;
};

// Where a model sends what the device does on its own. Thread-safe; valid
// from Attach() until Detach() returns.
class SimulatedDeviceLink {
 public:
  virtual ~SimulatedDeviceLink() = default;
  // An input report on interface `interfaceIndex` (byte 0 is the report ID).
  // Every open handle of that interface receives its own copy.
  virtual void SubmitInputReport(std::size_t interfaceIndex, ByteSpan report) = 0;
  // The device leaves the bus (false) or comes back (true). On return the
  // backend reads Describe() again, so a reboot into another identity is
  // a SetPresent(false) followed by SetPresent(true).
  virtual void SetPresent(bool present) = 0;
};

// The device side of a simulated HID device: a firmware model, transport
// neutral. The backend calls it from the writer's thread; implementations
// must be thread-safe and may call the link from inside OnOutputReport.
class SimulatedDeviceModel {
 public:
  virtual ~SimulatedDeviceModel() = default;
  virtual SimulatedDescriptor Describe() const = 0;
  virtual void Attach(SimulatedDeviceLink* link) = 0;
  virtual void Detach() = 0;
  // One output report written by the host to interface `interfaceIndex`.
  virtual void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) = 0;
};

}  // namespace veltrix::hid
