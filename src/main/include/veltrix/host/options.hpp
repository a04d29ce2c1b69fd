#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/hid/backend.hpp"
#include "veltrix/hid/simulated_device.hpp"

namespace veltrix::host {

struct Options {
  bool hidden = false;                                 // exactly "--hidden" somewhere on the command line
  bool headless = false;                               // "--headless"
  bool automation = false;                             // "--automation": set by the WebDriver launch only
  std::optional<std::vector<std::string>> demoModels;  // "--demo" / "--demo=a,b"
  std::optional<std::string> deploymentFile;           // "--deployment=FILE"
};

Options ParseOptions(int argc, char** argv);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 unless the variable exists (any value,
// the empty one included, is the user's choice). Call before GTK starts.
void ApplyWebKitEnvironment();

// Simulated devices that --demo can put on the bus, by name.
using DemoFactory = std::function<std::shared_ptr<hid::SimulatedDeviceModel>()>;
const std::map<std::string, DemoFactory>& DemoModels();
std::string DemoModelsText();

// The HID backend for these options: hidapi, or the simulated bus with the
// demo models. Throws std::runtime_error with the text to show.
std::shared_ptr<hid::HidBackend> MakeBackend(const Options& options);

}  // namespace veltrix::host
