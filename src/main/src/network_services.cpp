#include "veltrix/host/compose.hpp"

namespace veltrix::host {

// Registers nothing yet: the services of this group have not been built.
ServiceGroup ComposeNetworkServices(ipc::Dispatcher& /*dispatcher*/,
                                    const std::shared_ptr<FrontEndEventSink>& /*events*/,
                                    const NetworkServicesConfig& /*config*/) {
  return {};
}

}  // namespace veltrix::host
