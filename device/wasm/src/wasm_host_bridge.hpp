#pragma once
#include "veltrix/device/host_bridge.hpp"

namespace veltrix::wasm {

// "veltrix_bridge" as the page provides it, reached through the JS side.
class WasmHostBridge final : public device::IHostBridge {
 public:
  async::Task<std::string> get_hid_devices() override;
  async::Task<std::optional<std::string>> request_hid_device(std::string filtersJson) override;
  async::Task<std::int32_t> open_hid_session(std::string stableId) override;
  async::Task<void> close_hid_session(std::int32_t handle) override;
  async::Task<void> write_hid_report(std::int32_t handle, std::string base64Bytes) override;
  void register_global_read_handler(std::function<void(std::int32_t, std::string)> handler) override {
    read_handler_ = std::move(handler);
  }

  // The loader registers this with the page's bridge once.
  void OnReport(std::int32_t handle, std::string base64) {
    if (read_handler_) read_handler_(handle, std::move(base64));
  }

 private:
  std::function<void(std::int32_t, std::string)> read_handler_;
};

}  // namespace veltrix::wasm
