#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "veltrix/host/commands.hpp"
#include "veltrix/host/compose.hpp"
#include "veltrix/host/headless.hpp"
#include "veltrix/host/options.hpp"
#include "veltrix/webview/app.hpp"

namespace {

using namespace veltrix;

int RunHeadless(const host::Options& options) {
  host::HeadlessFrontEnd front(std::cout, [] {});
  ipc::Dispatcher dispatcher;
  std::unique_ptr<host::Host> services;
  try {
    services = host::ComposeHost(options, dispatcher, front);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return front.Run(dispatcher, std::cin);
}

int RunWindowed(const char* programName, const host::Options& options) {
  std::unique_ptr<host::Host> services;  // goes before the front end (which never goes)
  webview::AppSettings settings;
  settings.identifier = host::kIdentifier;
  settings.name = host::kProductName;
  settings.version = host::kVersion;
  settings.window.title = host::kProductName;
  settings.tray.tooltip = host::kProductName;
  settings.tray.showLabel = "显示主界面";
  settings.tray.quitLabel = "退出";
  settings.startHidden = options.hidden;
  settings.automation = options.automation;
  settings.setUp = [&](ipc::Dispatcher& dispatcher, ipc::FrontEnd& front) {
    services = host::ComposeHost(options, dispatcher, front);
  };
  return webview::RunApplication(programName, std::move(settings));
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start the web engine: it reads this once.
  host::ApplyWebKitEnvironment();
  const auto options = host::ParseOptions(argc, argv);
  // Listener threads and sessions are left to the operating system: no
  // destructors race with them on the way out.
  const int code = options.headless ? RunHeadless(options) : RunWindowed(argv[0], options);
  std::fflush(stdout);
  std::cout.flush();
  std::_Exit(code);
}
