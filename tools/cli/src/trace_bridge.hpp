#pragma once
#include <cstdio>
#include <functional>
#include <string>

#include "veltrix/device/host_bridge.hpp"

namespace veltrix::cli {

// Passes every call through to `inner` and writes each report that crosses
// to `out`, one per line: "-> " for written, "<- " for read, then the whole
// report (report ID first) as upper-case hex pairs.
class TraceBridge final : public device::IHostBridge {
 public:
  TraceBridge(device::IHostBridge& inner, std::FILE* out) : inner_(inner), out_(out) {}

  async::Task<std::string> get_hid_devices() override { return inner_.get_hid_devices(); }
  async::Task<std::optional<std::string>> request_hid_device(std::string filtersJson) override {
    return inner_.request_hid_device(std::move(filtersJson));
  }
  async::Task<std::int32_t> open_hid_session(std::string stableId) override {
    return inner_.open_hid_session(std::move(stableId));
  }
  async::Task<void> close_hid_session(std::int32_t handle) override { return inner_.close_hid_session(handle); }
  async::Task<void> write_hid_report(std::int32_t handle, std::string base64Bytes) override;
  void register_global_read_handler(std::function<void(std::int32_t, std::string)> handler) override;

  // "-> 00 01 ..." for the report in `base64`; exposed for tests.
  static std::string FormatLine(bool written, const std::string& base64);

 private:
  device::IHostBridge& inner_;
  std::FILE* out_;
};

}  // namespace veltrix::cli
