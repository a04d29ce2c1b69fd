/*
 * Simulates a device that sends an output report back as an input report on the same interface
 * while echoing is on. One mutex guards the descriptor, the link and the echo flag, and with no
 * link attached reports are dropped.
 */
#include "veltrix/hid/echo_model.hpp"

#include "veltrix/hid/records.hpp"

namespace veltrix::hid {

SimulatedDescriptor EchoDeviceModel::DefaultDescriptor(std::string serial) {
  SimulatedDescriptor d;
  d.vendorId = kMakerVendorId;
  d.productId = 0xEC00;
  d.serialNumber = std::move(serial);
  d.productName = "Echo test device";
  d.interfaces = {{kVendorUsagePage, 0x0001}};
  return d;
}

SimulatedDescriptor EchoDeviceModel::Describe() const {
  std::lock_guard lock(mutex_);
  return descriptor_;
}

void EchoDeviceModel::Attach(SimulatedDeviceLink* link) {
  std::lock_guard lock(mutex_);
  link_ = link;
}

void EchoDeviceModel::Detach() {
  std::lock_guard lock(mutex_);
  link_ = nullptr;
}

void EchoDeviceModel::OnOutputReport(std::size_t interfaceIndex, ByteSpan report) {
  SimulatedDeviceLink* link;
  {
    // The link is copied here and called after the lock is released, so a SubmitInputReport that
    // calls back into the model does not deadlock.
    std::lock_guard lock(mutex_);
    if (!echo_) return;
    link = link_;
  }
  if (link != nullptr) link->SubmitInputReport(interfaceIndex, report);
}

void EchoDeviceModel::Push(std::size_t interfaceIndex, ByteSpan report) {
  SimulatedDeviceLink* link;
  {
    std::lock_guard lock(mutex_);
    link = link_;
  }
  if (link != nullptr) link->SubmitInputReport(interfaceIndex, report);
}

void EchoDeviceModel::SetEcho(bool on) {
  std::lock_guard lock(mutex_);
  echo_ = on;
}

}  // namespace veltrix::hid
