#pragma once
// The device API over one simulated keypad unit (application and bootloader)
// on virtual time, with every export registered.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "veltrix/common/base64.hpp"
#include "veltrix/exports/firmware_exports.hpp"
#include "veltrix/exports/kivo_v2_exports.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"
#include "veltrix/sim/v3_on_unit.hpp"
#include "veltrix/testing/api_calls.hpp"
#include "veltrix/testing/test_images.hpp"
#include "veltrix/testing/unit_rig.hpp"

namespace veltrix::exports::testing {

using namespace std::chrono_literals;

using device_testing::TestImage;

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
struct Rig : device_testing::UnitBench, device_testing::ApiCalls<Rig> {
  void Start(sim::UnitConfig config, sim::KeypadUnit::AppFactory factory) {
    UnitBench::Start(std::move(config), std::move(factory));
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
    unit->InstallApplication(device::BuildTestImageBin(TestImage(
        0xF00C, "Kivo V3",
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
        device::BuildTestImageBin(TestImage(pid, model == sim::V2Model::KivoV2 ? "Kivo V2" : "Kivo V2 SE", {1, 2, 3})));
    unit->PowerOn();
    return V2();
  }
  sim::KivoV2Simulator& V2() { return dynamic_cast<sim::KivoV2Simulator&>(*unit->Firmware()); }

  std::int32_t Open() { return Call("OpenSessionAsync", {unit->StableId()}).get<std::int32_t>(); }

  DeviceApi api{bridge, ex};
  OperationTable table;
};

}  // namespace veltrix::exports::testing
