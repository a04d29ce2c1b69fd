#include "veltrix/host/compose.hpp"

namespace veltrix::host {

HostConfig ConfigFor(const Options& options) { return {MakeBackend(options), HttpAllowlist::Default()}; }

Host::Host(std::shared_ptr<hid::HidService> hid, std::shared_ptr<FrontEndEventSink> events)
    : hid_(std::move(hid)), events_(std::move(events)) {}

Host::~Host() { events_->Detach(); }

std::unique_ptr<Host> ComposeHost(HostConfig config, ipc::Dispatcher& dispatcher, ipc::FrontEnd& front) {
  auto events = std::make_shared<FrontEndEventSink>(&front);
  auto hid = std::make_shared<hid::HidService>(std::move(config.backend), events);
  RegisterHidCommands(dispatcher, hid);
  RegisterAppCommands(dispatcher, std::move(config.allowlist));
  dispatcher.Grant(ipc::kMainWindow, MainWindowGroups());
  return std::make_unique<Host>(std::move(hid), std::move(events));
}

std::unique_ptr<Host> ComposeHost(const Options& options, ipc::Dispatcher& dispatcher, ipc::FrontEnd& front) {
  return ComposeHost(ConfigFor(options), dispatcher, front);
}

}  // namespace veltrix::host
