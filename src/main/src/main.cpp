#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "veltrix/hid/hid_service.hpp"
#include "veltrix/host/commands.hpp"
#include "veltrix/host/headless.hpp"
#include "veltrix/host/options.hpp"
#include "veltrix/webview/app.hpp"

namespace {

int RunHeadless(const veltrix::host::Options& options) {
  using namespace veltrix;
  host::HeadlessFrontEnd front(std::cout, [] {});
  std::shared_ptr<hid::HidService> hid;
  try {
    hid = std::make_shared<hid::HidService>(host::MakeBackend(options),
                                            std::make_shared<host::FrontEndEventSink>(&front));
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  ipc::Dispatcher dispatcher;
  host::RegisterHidCommands(dispatcher, hid);
  host::RegisterAppCommands(dispatcher, host::HttpAllowlist::Default());
  dispatcher.Grant("main", host::MainWindowGroups());
  return front.Run(dispatcher, std::cin);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can start the web engine: it reads this once.
  veltrix::host::ApplyWebKitEnvironment();
  const auto options = veltrix::host::ParseOptions(argc, argv);
  // Listener threads and sessions are left to the operating system: no
  // destructors race with them on the way out.
  const int code = options.headless ? RunHeadless(options) : veltrix::webview::RunApplication(argc, argv, options);
  std::fflush(stdout);
  std::cout.flush();
  std::_Exit(code);
}
