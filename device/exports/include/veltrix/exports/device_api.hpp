#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "veltrix/device/host_bridge.hpp"
#include "veltrix/exports/operation_table.hpp"

namespace veltrix::exports {

// Raised for a handle that is not in the session table, before any traffic.
class SessionNotOpen : public std::runtime_error {
 public:
  explicit SessionNotOpen(std::int32_t handle)
      : std::runtime_error("session " + std::to_string(handle) + " 未打开。") {}
};

// The progress records the page polls while a long operation runs, one slot
// per kind: replaced by every report, cleared on failure, kept on success.
struct ProgressSlots {
  std::optional<Json> ImageUpload;
  std::optional<Json> FirmwareUpload;
  std::optional<Json> KivoV3BlOta;
  std::optional<Json> KivoV2SeGen2BlOta;
  std::optional<Json> KivoV2BlOta;
};

// What every operation of the device API works on: the bridge adapter, the
// provider of device objects and the table of open sessions. One per device
// layer instance; single-threaded on its executor.
class DeviceApi {
 public:
  DeviceApi(device::IHostBridge& bridge, async::Executor& executor);
  DeviceApi(const DeviceApi&) = delete;
  DeviceApi& operator=(const DeviceApi&) = delete;

  [[nodiscard]] async::Executor& Executor() const { return executor_; }
  device::HostBridge& Bridge() { return host_; }
  device::BridgeHidProvider& Provider() { return provider_; }
  ProgressSlots& Progress() { return progress_; }

  // Handles count up from 1 and are never reused; 0 is never a handle.
  std::int32_t AddSession(std::shared_ptr<device::IHidConnection> connection);
  // Throws SessionNotOpen.
  [[nodiscard]] std::shared_ptr<device::IHidConnection> Session(std::int32_t handle) const;
  // Removes and returns the connection, or null when the handle is unknown.
  std::shared_ptr<device::IHidConnection> TakeSession(std::int32_t handle);
  [[nodiscard]] std::size_t SessionCount() const { return sessions_.size(); }

 private:
  async::Executor& executor_;
  device::HostBridge host_;
  device::BridgeHidProvider provider_;
  std::map<std::int32_t, std::shared_ptr<device::IHidConnection>> sessions_;
  std::int32_t next_handle_ = 1;
  ProgressSlots progress_;
};

// Devices and raw sessions: ListDevicesAsync ... ReadReportAsync.
void RegisterSessionExports(OperationTable& table, DeviceApi& api);
// Every operation of the Kivo V3 / Orlo family and the V3 screen.
void RegisterKivoV3Exports(OperationTable& table, DeviceApi& api);

}  // namespace veltrix::exports
