#pragma once
#include "veltrix/sim/keypad_unit.hpp"

namespace veltrix::sim {

// The plainest application: it shows the identity carried in the flashed
// image (model block product id and name, version block) and ignores every
// report. Bootloader tests use it to see what came back after a jump.
class ImageApplication final : public SimFirmware {
 public:
  explicit ImageApplication(KeypadUnit& unit);
  [[nodiscard]] SimIdentity Identity() const override { return identity_; }
  void OnOutputReport(std::size_t, ByteSpan) override {}
  [[nodiscard]] const device::FirmwareVersion& Version() const { return version_; }

  // A factory for KeypadUnit: runs any image that has a model block.
  static std::unique_ptr<SimFirmware> Factory(KeypadUnit& unit);

 private:
  SimIdentity identity_;
  device::FirmwareVersion version_;
};

}  // namespace veltrix::sim
