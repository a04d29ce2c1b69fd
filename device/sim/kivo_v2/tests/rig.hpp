/*
 * Builds the bench that the switch and upload tests run on. Constructing the rig starts one unit;
 * Open() then lists the bus and opens that unit by its stable id, and SwitchHost() gives the
 * switch code the bridge, the logger and a callback for registering sessions. Sessions registered
 * that way stay in a map that tests can inspect.
 */
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/device/host_bridge.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/maintenance/maintenance.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"
#include "veltrix/sim/unit_host_bridge.hpp"
#include "veltrix/sim/v3_on_unit.hpp"
#include "veltrix/testing/recording_logger.hpp"
#include "veltrix/testing/test_images.hpp"
#include "veltrix/testing/unit_rig.hpp"

namespace veltrix::sim::testing {

using device_testing::RecordingLogger;
using device_testing::TestImage;

// A device layer over one simulated keypad unit on virtual time:
// unit -> simulated bridge -> HostBridge -> BridgeHidConnection.
class UnitRig : public device_testing::UnitBench {
 public:
  UnitRig(UnitConfig config, KeypadUnit::AppFactory factory) { Start(std::move(config), std::move(factory)); }

  // Opens whatever the unit shows on the bus now.
  std::shared_ptr<device::IHidConnection> Open() {
    // The rig is passed as a parameter, not captured, so the coroutine frame holds the reference
    // itself and does not depend on the closure object.
    return Run([](UnitRig& rig) -> async::Task<std::shared_ptr<device::IHidConnection>> {
      auto devices = co_await rig.provider.GetDevicesAsync();
      for (auto& d : devices) {
        if (d->Descriptor().StableId == rig.unit->StableId()) co_return co_await d->OpenAsync({});
      }
      throw std::runtime_error("simulated unit not listed");
    }(*this));
  }

  device::BootloaderSwitchHost SwitchHost() {
    device::BootloaderSwitchHost h;
    h.Bridge = &host;
    h.Logger = &log;
    // Captures the rig, so the returned host must not outlive it. Handles count up from 1 and are
    // not reused.
    h.RegisterSession = [this](std::shared_ptr<device::IHidConnection> c) {
      const std::int32_t handle = next_handle++;
      sessions[handle] = std::move(c);
      return handle;
    };
    return h;
  }

  // Must stay above provider, which is constructed from it.
  device::HostBridge host{bridge, ex};
  device::BridgeHidProvider provider{host};
  RecordingLogger log;
  std::map<std::int32_t, std::shared_ptr<device::IHidConnection>> sessions;
  std::int32_t next_handle = 1;
};

inline UnitConfig UnitFor(BootloaderKind kind, std::uint16_t bootloaderPid, std::string serial) {
  UnitConfig c;
  c.Bootloader = kind;
  c.BootloaderProductId = bootloaderPid;
  c.SerialNumber = std::move(serial);
  // Only Halvik units keep the default version.
  if (kind != BootloaderKind::Halvik) c.BootloaderVersion.reset();
  if (kind == BootloaderKind::HidIap) c.AppSize = 0x10000;
  return c;
}

}  // namespace veltrix::sim::testing
