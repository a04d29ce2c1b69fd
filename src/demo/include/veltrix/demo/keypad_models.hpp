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
std::shared_ptr<hid::SimulatedDeviceModel> MakeKivoV3Model(sim::SimModel model, sim::SimOptions options = {});

}  // namespace veltrix::demo
