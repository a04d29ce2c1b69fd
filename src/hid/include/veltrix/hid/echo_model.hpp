#pragma once
#include <mutex>

#include "veltrix/hid/simulated_device.hpp"

namespace veltrix::hid {

// A test device, not a keypad: it answers every output report on an
// interface with the same bytes as an input report on that interface, and
// lets a test push reports of its own. Used by tests, benchmarks and the
// "echo" demo model.
class EchoDeviceModel final : public SimulatedDeviceModel {
 public:
  explicit EchoDeviceModel(SimulatedDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

  // A vendor 0x5D3E device with one 0xFF00 interface.
  static SimulatedDescriptor DefaultDescriptor(std::string serial = "ECHO0001");

  SimulatedDescriptor Describe() const override;
  void Attach(SimulatedDeviceLink* link) override;
  void Detach() override;
  void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) override;

  // An input report the device sends on its own.
  void Push(std::size_t interfaceIndex, ByteSpan report);
  void SetEcho(bool on);

 private:
  mutable std::mutex mutex_;
  SimulatedDescriptor descriptor_;
  SimulatedDeviceLink* link_ = nullptr;
  bool echo_ = true;
};

}  // namespace veltrix::hid
