#pragma once
#include <functional>
#include <memory>
#include <mutex>

#include "veltrix/async/executor.hpp"
#include "veltrix/device/host_bridge.hpp"
#include "veltrix/hid/hid_service.hpp"

namespace veltrix::native_bridge {

// "veltrix_bridge" over the host's HidService in the same process, for the
// native device layer (CLI, benchmarks): what the desktop bridge does over
// IPC, minus the IPC. The device layer runs on `executor`'s thread; calls
// that may stall (listing, opening) run on a worker thread and resume there,
// and input events from the service's emitter threads are posted to it.
class HidServiceBridge final : public device::IHostBridge {
 public:
  // Builds the service with this bridge as its event sink.
  HidServiceBridge(std::shared_ptr<hid::HidBackend> backend, async::Executor& executor);
  ~HidServiceBridge() override;

  hid::HidService& Service() { return *service_; }
  // Worker threads not joined yet (finished ones go at the next call).
  std::size_t WorkerThreadCount();

  async::Task<std::string> get_hid_devices() override;
  async::Task<std::optional<std::string>> request_hid_device(std::string filtersJson) override;
  async::Task<std::int32_t> open_hid_session(std::string stableId) override;
  async::Task<void> close_hid_session(std::int32_t handle) override;
  async::Task<void> write_hid_report(std::int32_t handle, std::string base64Bytes) override;
  void register_global_read_handler(std::function<void(std::int32_t, std::string)> handler) override;
  // Host events (reports starting 0x8D) go here instead.
  void register_global_host_event_handler(std::function<void(std::int32_t, std::string)> handler);

  struct Workers;

 private:
  struct Events;
  async::Executor& executor_;
  std::shared_ptr<Events> events_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<hid::HidService> service_;
};

}  // namespace veltrix::native_bridge
