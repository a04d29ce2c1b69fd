#pragma once
// The device API over one simulated keypad unit (application and bootloader)
// on virtual time, with every export registered.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/exports/firmware_exports.hpp"
#include "veltrix/exports/kivo_v2_exports.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"
#include "veltrix/sim/unit_host_bridge.hpp"
#include "veltrix/sim/v3_on_unit.hpp"

namespace veltrix::exports::testing {

using namespace std::chrono_literals;

inline device::TestImageSpec Image(std::uint16_t productId, const char* name, device::FirmwareVersion v,
                                   std::size_t size = 6000) {
  device::TestImageSpec s;
  s.ProductId = productId;
  s.ModelName = name;
  s.Version = v;
  s.Size = size;
  s.Seed = productId + v.Major * 100u + v.Minor * 10u + v.Patch;
  return s;
}

inline std::string Base64Of(const std::string& text) { return base64::Encode(Bytes(text.begin(), text.end())); }

// The distinct stages of polled progress records, in order.
inline std::vector<std::string> Stages(const std::vector<Json>& seen) {
  std::vector<std::string> out;
  for (const auto& p : seen) {
    if (p.is_null()) continue;
    const auto stage = p["stage"].get<std::string>();
    if (out.empty() || out.back() != stage) out.push_back(stage);
  }
  return out;
}

// The device API over one simulated keypad unit (application and bootloader) on virtual time.
struct Rig {
  void Start(sim::UnitConfig config, sim::KeypadUnit::AppFactory factory) {
    unit = std::make_shared<sim::KeypadUnit>(ex, std::move(config), std::move(factory));
    bridge.Attach(unit);
    RegisterSessionExports(table, api);
    RegisterKivoV3Exports(table, api);
    RegisterKivoV2Exports(table, api);
    RegisterKivoV2SeGen2Exports(table, api);
    RegisterFirmwareExports(table, api);
  }
  void StartV3(const char* version = "1.0.7") {
    sim::UnitConfig c;
    c.SerialNumber = "FWX0001";
    c.BootloaderProductId = 0xF00B;
    c.BootloaderLatency = 1ms;  // so that polling sees the download move
    Start(c, sim::V3OnUnit::Factory(sim::SimModel::KivoV3));
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(version, "%u.%u.%u", &major, &minor, &patch);
    unit->InstallApplication(device::BuildTestImageBin(
        Image(0xF00C, "Kivo V3",
              {static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(patch)})));
    unit->PowerOn();
  }

  // A V2 or V2 SE running its factory application (1.2.3).
  sim::KivoV2Simulator& StartV2(sim::V2Model model) {
    sim::UnitConfig c;
    c.SerialNumber = "V2X0001";
    c.BootloaderProductId = model == sim::V2Model::KivoV2 ? 0xF003 : 0xF007;
    Start(c, sim::KivoV2Simulator::Factory(model));
    const std::uint16_t pid = sim::KivoV2Simulator::ApplicationProductId(model);
    unit->InstallApplication(
        device::BuildTestImageBin(Image(pid, model == sim::V2Model::KivoV2 ? "Kivo V2" : "Kivo V2 SE", {1, 2, 3})));
    unit->PowerOn();
    return V2();
  }
  sim::KivoV2Simulator& V2() { return dynamic_cast<sim::KivoV2Simulator&>(*unit->Firmware()); }

  Json Call(const char* name, Json args = Json::array()) {
    return async::RunUntilComplete(ex, table.CallAsync(name, std::move(args)));
  }
  std::string CallError(const char* name, Json args) {
    try {
      Call(name, std::move(args));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  Json Progress(const char* getter) {
    const Json slot = table.CallSync(getter, Json::array());
    return slot.is_null() ? slot : Json::parse(slot.get<std::string>());
  }
  std::int32_t Open() { return Call("OpenSessionAsync", {unit->StableId()}).get<std::int32_t>(); }

  // Runs `name` while reading `getter` after every step, as the page polls it.
  std::vector<Json> RunPolling(const char* name, Json args, const char* getter) {
    std::vector<Json> seen;
    bool done = false;
    async::Outcome<Json> out;
    async::Spawn(table.CallAsync(name, std::move(args)), std::function<void(async::Outcome<Json>)>([&](auto o) {
                   out = std::move(o);
                   done = true;
                 }));
    auto look = [&] {
      const Json p = Progress(getter);
      if (seen.empty() || seen.back() != p) seen.push_back(p);
    };
    look();
    while (!done) {
      ex.AdvanceBy(1ms);
      look();
    }
    out.Get();
    return seen;
  }

  async::ManualExecutor ex;
  sim::UnitHostBridge bridge;
  std::shared_ptr<sim::KeypadUnit> unit;
  DeviceApi api{bridge, ex};
  OperationTable table;
};

}  // namespace veltrix::exports::testing
