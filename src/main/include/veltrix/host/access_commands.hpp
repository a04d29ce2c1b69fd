#pragma once
#include "veltrix/webview/ipc.hpp"

namespace veltrix::host {

// hid_access_check: keypad nodes the user may not open, and the udev rule
// that fixes it; hid_install_udev_rule: installs that rule through pkexec.
void RegisterAccessCommands(ipc::Dispatcher& dispatcher);

}  // namespace veltrix::host
