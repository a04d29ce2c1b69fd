#pragma once
#include "veltrix/host/options.hpp"

namespace veltrix::webview {

// The GTK application: single instance, main window, tray, IPC bridge.
// Returns the process exit code.
int RunApplication(int argc, char** argv, const host::Options& options);

}  // namespace veltrix::webview
