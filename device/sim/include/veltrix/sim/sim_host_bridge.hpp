#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/device/host_bridge.hpp"
#include "veltrix/sim/kivo_v3_simulator.hpp"

namespace veltrix::sim {

// The "veltrix_bridge" functions over in-process simulators, on the
// simulators' executor: what the desktop bridge does with the host's HID
// sessions, including the 0x8D host-event split.
class SimHostBridge final : public device::IHostBridge {
 public:
  explicit SimHostBridge(async::Executor& executor) : executor_(executor) {}
  ~SimHostBridge() override;

  // Puts a simulator on the simulated bus (it stays owned by the caller too).
  void Attach(std::shared_ptr<KivoV3Simulator> device);
  // Lengths the listing reports instead of the device's own (0 = unknown).
  void OverrideReportLengths(std::int32_t input, std::int32_t output) { lengths_ = {input, output}; }

  async::Task<std::string> get_hid_devices() override;
  async::Task<std::optional<std::string>> request_hid_device(std::string filtersJson) override;
  async::Task<std::int32_t> open_hid_session(std::string stableId) override;
  async::Task<void> close_hid_session(std::int32_t handle) override;
  async::Task<void> write_hid_report(std::int32_t handle, std::string base64Bytes) override;
  void register_global_read_handler(std::function<void(std::int32_t, std::string)> handler) override {
    read_handler_ = std::move(handler);
  }
  void register_global_host_event_handler(std::function<void(std::int32_t, std::string)> handler) {
    host_event_handler_ = std::move(handler);
  }

  [[nodiscard]] int CloseCount(std::int32_t handle) const;
  [[nodiscard]] std::size_t OpenSessionCount() const { return sessions_.size(); }
  [[nodiscard]] std::size_t WriteCount() const { return writes_.size(); }
  // Every report written, decoded, in order.
  [[nodiscard]] const std::vector<Bytes>& Writes() const { return writes_; }

 private:
  struct Session {
    std::shared_ptr<KivoV3Simulator> device;
    bool alive = true;
  };
  void OnInput(KivoV3Simulator* device, const Bytes& report);
  void OnPresence(KivoV3Simulator* device, bool present);

  [[maybe_unused]] async::Executor& executor_;  // answers are scheduled by the simulators
  std::vector<std::shared_ptr<KivoV3Simulator>> devices_;
  std::map<std::int32_t, Session> sessions_;
  std::map<std::int32_t, int> closes_;
  std::int32_t next_handle_ = 1;
  std::vector<Bytes> writes_;
  std::optional<std::pair<std::int32_t, std::int32_t>> lengths_;
  std::function<void(std::int32_t, std::string)> read_handler_;
  std::function<void(std::int32_t, std::string)> host_event_handler_;
};

}  // namespace veltrix::sim
