/*
 * Turns the command line into a HostConfig, builds the services from it and registers their
 * commands. ConfigFor chooses the HID backend and the hot-plug monitor, ComposeHost hands one
 * shared event sink to the services, and the returned Host owns what must stay alive. Teardown
 * releases services and monitor first and detaches the sink last.
 */
#include "veltrix/host/compose.hpp"

#include <cstdio>

#include "veltrix/demo/demo_bus.hpp"
#include "veltrix/hid/simulated_backend.hpp"
#include "veltrix/host/access_commands.hpp"
#include "veltrix/host/demo_commands.hpp"

namespace veltrix::host {

namespace {

HostConfig WithDeployment(HostConfig config, const Options& options) {
  config.deployment = options.deploymentFile ? LoadDeployment(*options.deploymentFile) : BuiltInDeployment();
  // Replaces the list the caller passed in, so page fetches and update downloads obey the same
  // deployment record.
  config.allowlist = AllowlistOf(config.deployment);
  const auto allowlist = config.allowlist;
  config.network.updateAllowed = [allowlist](const std::string& url) { return allowlist.Allows(url); };
  config.network.caFile = config.deployment.caFile;
  return config;
}

}  // namespace

HostConfig ConfigFor(const Options& options) {
  if (options.demoModels) {
    auto demo = MakeDemoBus(*options.demoModels);
    return WithDeployment({demo->Backend(), HttpAllowlist::Default(), demo, hid::MakeSimulatedMonitor(demo->Backend())},
                          options);
  }
  // Stays null when udev does not answer: the host still starts, and ComposeHost then forwards no
  // device changes.
  std::shared_ptr<hid::DeviceMonitor> monitor;
  try {
    monitor = hid::MakeUdevMonitor();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrix: no hot-plug events: %s\n", e.what());
  }
  return WithDeployment({MakeBackend(options), HttpAllowlist::Default(), nullptr, std::move(monitor)}, options);
}

Host::Host(std::shared_ptr<hid::HidService> hid, std::shared_ptr<FrontEndEventSink> events,
           std::shared_ptr<hid::DeviceMonitor> monitor, std::vector<std::shared_ptr<void>> services)
    : hid_(std::move(hid)), events_(std::move(events)), monitor_(std::move(monitor)), services_(std::move(services)) {}

Host::~Host() {
  // Newest first, as a stack unwinds.
  while (!services_.empty()) services_.pop_back();
  monitor_.reset();
  // Last, so that services can still emit while they stop. Once it returns, no emission through
  // the sink is using the front end.
  events_->Detach();
}

std::unique_ptr<Host> ComposeHost(HostConfig config, ipc::Dispatcher& dispatcher, ipc::FrontEnd& front) {
  auto events = std::make_shared<FrontEndEventSink>(&front);
  auto hid = std::make_shared<hid::HidService>(std::move(config.backend), events);
  RegisterHidCommands(dispatcher, hid);
  if (config.demo) RegisterDemoCommands(dispatcher, config.demo);
  RegisterAccessCommands(dispatcher);
  RegisterAppCommands(dispatcher, config.allowlist, config.deployment);
  auto grants = MainWindowGroups();
  std::vector<std::shared_ptr<void>> services;
  // A braced list is evaluated left to right, so the data services are built before the network
  // ones and, through the Host's newest-first release, let go after them.
  for (auto& group : {ComposeDataServices(dispatcher, events, config.data),
                      ComposeNetworkServices(dispatcher, events, config.network)}) {
    grants.insert(group.grants.begin(), group.grants.end());
    if (group.keepAlive) services.push_back(group.keepAlive);
  }
  dispatcher.Grant(ipc::kMainWindow, grants);
  if (config.monitor) hid::ForwardKeypadChanges(*config.monitor, events);
  return std::make_unique<Host>(std::move(hid), std::move(events), std::move(config.monitor), std::move(services));
}

std::unique_ptr<Host> ComposeHost(const Options& options, ipc::Dispatcher& dispatcher, ipc::FrontEnd& front) {
  return ComposeHost(ConfigFor(options), dispatcher, front);
}

}  // namespace veltrix::host
