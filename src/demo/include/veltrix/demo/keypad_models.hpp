#pragma once
#include <memory>
#include <string>

#include "veltrix/hid/simulated_device.hpp"
#include "veltrix/sim/kivo_v3_simulator.hpp"

namespace veltrix::demo {

// Firmware simulators of the device layer as devices of the host's
// simulated HID bus. The simulators are single-threaded: they all live on one
// process-wide simulator thread with a real-time executor, and the backend's
// threads reach them only by posting to it.
// A Kivo V3 or Orlo keypad unit: the application (its serial number and
// versions from `options`) flashed in front of its Halvik bootloader.
std::shared_ptr<hid::SimulatedDeviceModel> MakeKivoV3Model(sim::SimModel model, sim::SimOptions options = {});

enum class V2Demo { KivoV2, KivoV2SeGen1, KivoV2SeGen2 };
// A Kivo V2 or V2 SE keypad unit in its factory state: application 1.2.3 in
// flash with its Halvik bootloader behind it, so firmware updates work too.
std::shared_ptr<hid::SimulatedDeviceModel> MakeKivoV2Model(V2Demo model, std::string serialNumber);

}  // namespace veltrix::demo
