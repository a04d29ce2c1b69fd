/*
 * Owns the table of open connections and hands out the integer handles that stand for them, on top
 * of the bridge adapter and device provider.
 */
#include "veltrix/exports/device_api.hpp"

namespace veltrix::exports {

DeviceApi::DeviceApi(device::IHostBridge& bridge, async::Executor& executor)
    : executor_(executor), host_(bridge, executor), provider_(host_) {}

std::int32_t DeviceApi::AddSession(std::shared_ptr<device::IHidConnection> connection) {
  const auto handle = next_handle_++;
  sessions_.emplace(handle, std::move(connection));
  return handle;
}

std::shared_ptr<device::IHidConnection> DeviceApi::Session(std::int32_t handle) const {
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) throw SessionNotOpen(handle);
  // The caller shares ownership, so a running operation keeps its connection even if TakeSession
  // removes the handle meanwhile.
  return it->second;
}

std::shared_ptr<device::IHidConnection> DeviceApi::TakeSession(std::int32_t handle) {
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) return nullptr;
  auto connection = std::move(it->second);
  sessions_.erase(it);
  return connection;
}

}  // namespace veltrix::exports
