#pragma once
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "veltrix/hid/backend.hpp"
#include "veltrix/hid/device_monitor.hpp"
#include "veltrix/hid/hid_service.hpp"
#include "veltrix/host/commands.hpp"
#include "veltrix/host/data_services.hpp"
#include "veltrix/host/deployment.hpp"
#include "veltrix/host/http_allowlist.hpp"
#include "veltrix/host/network_services.hpp"
#include "veltrix/host/options.hpp"
#include "veltrix/webview/ipc.hpp"

namespace veltrix::demo {
class DemoBus;
}

namespace veltrix::host {

// What the host's services are built from.
struct HostConfig {
  std::shared_ptr<hid::HidBackend> backend;
  HttpAllowlist allowlist;
  std::shared_ptr<demo::DemoBus> demo = nullptr;  // set: the demo_* commands exist
  // Hot-plug source; none: the page hears of no device change.
  std::shared_ptr<hid::DeviceMonitor> monitor = nullptr;
  DataServicesConfig data = {};
  NetworkServicesConfig network = {};
  // Service addresses for the page (app_deployment) and the CA file for its HTTP client.
  Deployment deployment = BuiltInDeployment();
};

// A group of services beyond HID, as its composition returns it.
struct ServiceGroup {
  std::set<std::string> grants;     // command groups the window `main` may call
  std::shared_ptr<void> keepAlive;  // stopped and freed with the host, before events are cut off
};

// Audio spectrum, system statistics, now playing, screen capture, media files.
ServiceGroup ComposeDataServices(ipc::Dispatcher& dispatcher, const std::shared_ptr<FrontEndEventSink>& events,
                                 const DataServicesConfig& config);
// Game-state receiver, analog-key bridge, sign-in loopback, updater.
ServiceGroup ComposeNetworkServices(ipc::Dispatcher& dispatcher, const std::shared_ptr<FrontEndEventSink>& events,
                                    const NetworkServicesConfig& config);

// From the command line: hidapi with udev hot-plug (when udev answers) or
// the --demo bus with its own, and the deployment record (built in, or
// --deployment=FILE) with its allowlist and CA file for fetches and updates. Throws
// std::runtime_error with the text to show.
HostConfig ConfigFor(const Options& options);

// The host's services, reachable by command only. While it lives, service
// events reach the front end; going away cuts them off, since service
// threads may outlive the front end.
class Host {
 public:
  Host(std::shared_ptr<hid::HidService> hid, std::shared_ptr<FrontEndEventSink> events,
       std::shared_ptr<hid::DeviceMonitor> monitor = nullptr, std::vector<std::shared_ptr<void>> services = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  hid::HidService& Hid() { return *hid_; }

 private:
  std::shared_ptr<hid::HidService> hid_;
  std::shared_ptr<FrontEndEventSink> events_;
  std::shared_ptr<hid::DeviceMonitor> monitor_;
  std::vector<std::shared_ptr<void>> services_;
};

// The one place where host services are built and their commands
// registered, for the windowed and the headless front end alike; grants the
// window `main` its groups. Every host service joins here. Throws
// std::runtime_error (hid::HidCommandError) with the text to show.
std::unique_ptr<Host> ComposeHost(HostConfig config, ipc::Dispatcher& dispatcher, ipc::FrontEnd& front);
std::unique_ptr<Host> ComposeHost(const Options& options, ipc::Dispatcher& dispatcher, ipc::FrontEnd& front);

}  // namespace veltrix::host
