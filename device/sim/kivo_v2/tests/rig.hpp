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

namespace veltrix::sim::testing {

struct LogLine {
  device::LogLevel level;
  std::string text;
};

class RecordingLogger final : public device::ILogger {
 public:
  void Log(device::LogLevel level, std::string_view message, std::exception_ptr) override {
    lines.push_back({level, std::string(message)});
  }
  [[nodiscard]] bool Has(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<LogLine> lines;
};

inline device::TestImageSpec AppImage(std::uint16_t productId, const char* name, device::FirmwareVersion v,
                                      std::size_t size = 6000) {
  device::TestImageSpec s;
  s.ProductId = productId;
  s.ModelName = name;
  s.Version = v;
  s.Size = size;
  s.Seed = productId + v.Major * 100u + v.Minor * 10u + v.Patch;
  return s;
}

// A device layer over one simulated keypad unit on virtual time:
// unit -> simulated bridge -> HostBridge -> BridgeHidConnection.
class UnitRig {
 public:
  UnitRig(UnitConfig config, KeypadUnit::AppFactory factory) {
    unit = std::make_shared<KeypadUnit>(ex, std::move(config), std::move(factory));
    bridge.Attach(unit);
  }

  template <typename T>
  T Run(async::Task<T> task) {
    return async::RunUntilComplete(ex, std::move(task));
  }
  void Settle(async::Duration d = std::chrono::seconds(3)) { ex.AdvanceBy(d); }

  // Opens whatever the unit shows on the bus now.
  std::shared_ptr<device::IHidConnection> Open() {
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
    h.RegisterSession = [this](std::shared_ptr<device::IHidConnection> c) {
      const std::int32_t handle = next_handle++;
      sessions[handle] = std::move(c);
      return handle;
    };
    return h;
  }

  async::ManualExecutor ex;
  UnitHostBridge bridge;
  device::HostBridge host{bridge, ex};
  device::BridgeHidProvider provider{host};
  std::shared_ptr<KeypadUnit> unit;
  RecordingLogger log;
  std::map<std::int32_t, std::shared_ptr<device::IHidConnection>> sessions;
  std::int32_t next_handle = 1;
};

inline UnitConfig UnitFor(BootloaderKind kind, std::uint16_t bootloaderPid, std::string serial) {
  UnitConfig c;
  c.Bootloader = kind;
  c.BootloaderProductId = bootloaderPid;
  c.SerialNumber = std::move(serial);
  if (kind != BootloaderKind::Halvik) c.BootloaderVersion.reset();
  if (kind == BootloaderKind::HidIap) c.AppSize = 0x10000;
  return c;
}

}  // namespace veltrix::sim::testing
