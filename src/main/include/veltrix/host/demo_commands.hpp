#pragma once
#include <memory>
#include <string>
#include <vector>

#include "veltrix/webview/ipc.hpp"

namespace veltrix::demo {
class DemoBus;
}

namespace veltrix::host {

// The --demo bus with `models` plugged in, in order. Throws
// std::runtime_error naming the available models for an unknown one.
std::shared_ptr<demo::DemoBus> MakeDemoBus(const std::vector<std::string>& models);

// The demo_* commands: plug and unplug simulated devices, read what a
// simulated keypad holds, move its keys and encoder. Registered only when
// the host runs on the demo bus.
void RegisterDemoCommands(ipc::Dispatcher& dispatcher, const std::shared_ptr<demo::DemoBus>& bus);

}  // namespace veltrix::host
