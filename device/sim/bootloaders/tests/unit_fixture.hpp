/*
 * Gives the unit tests a KeypadUnit on a manual executor, with a matching configuration for each
 * bootloader kind. A test calls Start first, because Connect and RunningVersion dereference the
 * unit it creates. Run and Settle then drive the shared executor, whose virtual time stands still
 * until it is advanced.
 */
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/firmware/halvik_iap_client.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/bootloaders.hpp"
#include "veltrix/sim/image_application.hpp"
#include "veltrix/sim/keypad_unit.hpp"
#include "veltrix/sim/unit_connection.hpp"
#include "veltrix/testing/test_images.hpp"

namespace veltrix::sim::testing {

inline UnitConfig ConfigFor(BootloaderKind kind) {
  UnitConfig c;
  c.Bootloader = kind;
  switch (kind) {
    case BootloaderKind::Halvik:
      c.BootloaderProductId = 0xF00B;
      c.SerialNumber = "SIMV3A";
      break;
    case BootloaderKind::HalvikLegacy:
      c.BootloaderProductId = 0xFA00;
      c.SerialNumber = "LGCY0001FB02";
      c.BootloaderVersion.reset();
      break;
    case BootloaderKind::HidIap:
      c.BootloaderProductId = 0xFE08;
      c.SerialNumber = "OLDV2001";
      c.BootloaderVersion.reset();
      c.AppSize = 0x10000;
      break;
  }
  return c;
}

// A V3 application image at version `v`.
inline device::TestImageSpec ImageSpec(device::FirmwareVersion v, std::size_t size = 5000) {
  return device_testing::TestImage(0xF00C, "Kivo V3", v, size);
}

class UnitFixture : public ::testing::Test {
 protected:
  void Start(BootloaderKind kind, bool withApp = false) {
    unit_ = std::make_unique<KeypadUnit>(ex_, ConfigFor(kind), ImageApplication::Factory);
    // Flashed before PowerOn, so that the first boot already finds the application.
    if (withApp) unit_->InstallApplication(device::BuildTestImageBin(ImageSpec({1, 0, 0})));
    unit_->PowerOn();
  }
  std::unique_ptr<UnitConnection> Connect() { return std::make_unique<UnitConnection>(*unit_); }

  template <typename T>
  T Run(async::Task<T> task) {
    return async::RunUntilComplete(ex_, std::move(task));
  }
  // Lets the unit finish a reboot.
  void Settle() { ex_.AdvanceBy(std::chrono::seconds(2)); }

  std::string RunningVersion() const {
    // The cast gives null for a missing firmware as well as for another firmware type, so both end
    // in the placeholder text.
    auto* app = dynamic_cast<ImageApplication*>(unit_->Firmware());
    return unit_->InApplication() && app ? app->Version().ToString() : std::string("(not in application)");
  }

  // Declared before unit_, so it is destroyed after the unit that was built on it.
  async::ManualExecutor ex_;
  std::unique_ptr<KeypadUnit> unit_;
};

}  // namespace veltrix::sim::testing
