#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/executor.hpp"
#include "veltrix/async/task.hpp"
#include "veltrix/common/bytes.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix::device {

// One listed HID interface as the bridge describes it (JSON keys in lower camel case).
struct BridgeDeviceInfo {
  std::int32_t VendorId = 0;
  std::int32_t ProductId = 0;
  std::string ProductName;
  std::string SerialNumber;
  std::string StableId;
  std::int32_t MaxInputReportLength = 0;
  std::int32_t MaxOutputReportLength = 0;
};

struct BridgeDeviceFilter {
  std::optional<std::int32_t> VendorId;
  std::optional<std::int32_t> ProductId;
};

void to_json(Json& j, const BridgeDeviceInfo& v);
void from_json(const Json& j, BridgeDeviceInfo& v);
void to_json(Json& j, const BridgeDeviceFilter& v);
void from_json(const Json& j, BridgeDeviceFilter& v);

struct HidDeviceDescriptor {
  std::int32_t VendorId = 0;
  std::int32_t ProductId = 0;
  std::string Manufacturer;
  std::string ProductName;
  std::string SerialNumber;
  std::string Path;
  std::int32_t MaxInputReportLength = 0;
  std::int32_t MaxOutputReportLength = 0;
  std::string StableId;

  // The bridge supplies no manufacturer and no path.
  static HidDeviceDescriptor From(const BridgeDeviceInfo& info);
};

void to_json(Json& j, const HidDeviceDescriptor& v);

// An open report channel to one device interface. Everything runs on
// GetExecutor()'s thread; reads and writes interleave only at their waits.
class IHidConnection {
 public:
  virtual ~IHidConnection() = default;
  // 0 or less means unknown.
  [[nodiscard]] virtual std::int32_t MaxInputReportLength() const = 0;
  [[nodiscard]] virtual std::int32_t MaxOutputReportLength() const = 0;
  // Byte 0 carries the report ID whenever the output report length exceeds 64.
  virtual async::Task<void> WriteAsync(ByteSpan bytes, async::CancellationToken cancellation) = 0;
  // Next delivered report, copied into `buffer` (at most its length); returns the count.
  virtual async::Task<std::int32_t> ReadAsync(std::span<std::uint8_t> buffer,
                                              async::CancellationToken cancellation) = 0;
  // Forgets every report delivered so far.
  virtual async::Task<void> DrainStaleReadsAsync() = 0;
  // Closes the channel once, however often it is called.
  virtual async::Task<void> DisposeAsync() = 0;
  // The executor the connection's reads complete on; clients time out on it.
  [[nodiscard]] virtual async::Executor& GetExecutor() const = 0;
};

class IHidDevice {
 public:
  virtual ~IHidDevice() = default;
  [[nodiscard]] virtual const HidDeviceDescriptor& Descriptor() const = 0;
  virtual async::Task<std::shared_ptr<IHidConnection>> OpenAsync(async::CancellationToken cancellation) = 0;
};

}  // namespace veltrix::device
