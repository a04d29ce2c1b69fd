#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"

namespace veltrix::hid {

// An error reported by the HID library or the operating system; what() is
// the library's own text and travels to the page unchanged.
class HidError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One HID interface (hidraw node) as enumeration reports it. Strings the
// library could not decode are empty.
struct HidInterfaceInfo {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string serialNumber;
  std::string productName;
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  Bytes path;
};

// An open interface. Calls on one device are serialised by the caller.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Reads one input report into `buffer`; waits at most `timeout` (0 = poll).
  // Returns the number of bytes read, 0 when nothing arrived; throws HidError.
  virtual std::size_t Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
  // Writes one whole output report (byte 0 is the report ID); throws HidError.
  virtual void Write(ByteSpan report) = 0;
};

// The HID library: enumeration and open by path. Thread-safe.
class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every HID interface of every attached device; throws HidError.
  virtual std::vector<HidInterfaceInfo> Enumerate() = 0;
  // Throws HidError with the library's text.
  virtual std::unique_ptr<HidDevice> Open(const Bytes& path) = 0;
};

}  // namespace veltrix::hid
