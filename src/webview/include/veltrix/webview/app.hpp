#pragma once
#include <functional>
#include <string>

#include "veltrix/webview/ipc.hpp"

namespace veltrix::webview {

struct WindowSettings {
  std::string title;
  int width = 1080;
  int height = 720;
  int minWidth = 940;
  int minHeight = 600;
};

struct TraySettings {
  std::string id = "main-tray";
  std::string tooltip;
  std::string showLabel;  // menu item that shows the window
  std::string quitLabel;  // menu item that ends the process (exit code 0)
};

// What the application using the framework decides.
struct AppSettings {
  std::string identifier;  // GApplication id (single instance), icon and runtime folder name
  std::string name;        // shown to WebDriver
  std::string version;     // "major.minor.micro", shown to WebDriver
  WindowSettings window;
  TraySettings tray;
  bool startHidden = false;
  // Asked for on the command line; honoured only when WebKitWebDriver
  // started the process (it sets WEBKIT_INSPECTOR_SERVER).
  bool automation = false;
  // Runs once on the GTK loop before the window exists: registers the
  // application's commands on the dispatcher and grants the window `main`
  // its groups. A throw ends the process with its text and exit code 1.
  std::function<void(ipc::Dispatcher&, ipc::FrontEnd&)> setUp;
};

// The GTK application: single instance, main window, tray, IPC bridge and
// the framework's window commands (group "window"). Returns the process exit
// code.
int RunApplication(const char* programName, AppSettings settings);

}  // namespace veltrix::webview
