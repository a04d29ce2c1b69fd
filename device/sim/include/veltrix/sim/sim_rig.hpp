#pragma once
// A device layer wired to simulators on virtual time, for tests and demos:
// simulator -> simulated bridge -> HostBridge -> BridgeHidConnection.
#include <memory>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/device/host_bridge.hpp"
#include "veltrix/sim/kivo_v3_simulator.hpp"
#include "veltrix/sim/sim_host_bridge.hpp"

namespace veltrix::sim {

struct SimRig {
  explicit SimRig(SimModel model = SimModel::KivoV3, SimOptions options = {})
      : device(std::make_shared<KivoV3Simulator>(ex, model, std::move(options))) {
    bridge.Attach(device);
    connection = Open();
  }

  template <typename T>
  T Run(async::Task<T> task) {
    return async::RunUntilComplete(ex, std::move(task));
  }

  // Lists the bus and opens the first device with the simulator's stableId.
  std::shared_ptr<device::IHidConnection> Open() {
    return Run([](SimRig& rig) -> async::Task<std::shared_ptr<device::IHidConnection>> {
      auto devices = co_await rig.provider.GetDevicesAsync();
      for (auto& d : devices) {
        if (d->Descriptor().StableId == rig.device->StableId()) co_return co_await d->OpenAsync({});
      }
      throw std::runtime_error("simulated device not listed");
    }(*this));
  }

  async::ManualExecutor ex;
  SimHostBridge bridge{ex};
  device::HostBridge host{bridge, ex};
  device::BridgeHidProvider provider{host};
  std::shared_ptr<KivoV3Simulator> device;
  std::shared_ptr<device::IHidConnection> connection;
};

}  // namespace veltrix::sim
