#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/common/json.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/exports/operation_table.hpp"

namespace veltrix::sim {
class KeypadUnit;
}

namespace veltrix::cli {

// A failure the user caused on the command line: exit status 2 with usage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a simulated device starts as: its model on the command line, the
// product ids of its application and bootloader.
struct SimModelInfo {
  std::string_view Name;
  std::uint16_t AppProductId;
  std::uint16_t BootloaderProductId;
};
// nullptr for an unknown name.
const SimModelInfo* FindSimModel(std::string_view name);

// The device layer of one CLI run: a real-time executor, the bridge (hidapi
// through HidService, or a simulated keypad that lives as long as this), the
// optional trace decorator, the device API and its operation table.
class Runtime {
 public:
  // `sim`: a model name of FindSimModel, or empty for real devices;
  // `offline`: no devices at all (conversions only).
  Runtime(const std::string& sim, bool trace, bool offline = false);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] bool Has(std::string_view operation) const { return table_.Find(operation) != nullptr; }
  // Runs one operation to completion on the executor; throws its error.
  Json Call(std::string_view operation, Json args = Json::array());
  Json CallSync(std::string_view operation, const Json& args = Json::array());
  // As Call, polling `progressOperation` every 150 ms meanwhile and drawing a
  // bar on stderr when it is a terminal.
  Json CallWithProgress(std::string_view operation, Json args, std::string_view progressOperation);
  void Sleep(std::chrono::milliseconds duration);

 private:
  async::AsioExecutor ex_;
  std::shared_ptr<sim::KeypadUnit> unit_;
  std::unique_ptr<device::IHostBridge> base_;
  std::unique_ptr<device::IHostBridge> trace_;
  std::unique_ptr<exports::DeviceApi> api_;
  exports::OperationTable table_;
};

}  // namespace veltrix::cli
