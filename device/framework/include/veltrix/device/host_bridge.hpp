#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/async/async_queue.hpp"
#include "veltrix/device/hid.hpp"

namespace veltrix::device {

// The functions of the "veltrix_bridge" module that the device layer imports.
// Byte arrays cross as standard Base64 text; JSON crosses as text. Failures
// are thrown as exceptions whose what() is the bridge's message.
class IHostBridge {
 public:
  virtual ~IHostBridge() = default;
  // JSON array of HidDeviceRecord (null or empty text reads as no devices).
  virtual async::Task<std::string> get_hid_devices() = 0;
  // Filters as a JSON array; answers one HidDeviceRecord as JSON, or null / empty when nothing was chosen.
  virtual async::Task<std::optional<std::string>> request_hid_device(std::string filtersJson) = 0;
  virtual async::Task<std::int32_t> open_hid_session(std::string stableId) = 0;
  virtual async::Task<void> close_hid_session(std::int32_t handle) = 0;
  // Byte 0 of the report is its report ID.
  virtual async::Task<void> write_hid_report(std::int32_t handle, std::string base64Bytes) = 0;
  // Synchronous: stores the single read handler (session handle, Base64 report).
  virtual void register_global_read_handler(std::function<void(std::int32_t, std::string)> handler) = 0;
};

// Typed adapter over the bridge module: one unbounded report queue per open
// session, filled by the registered read handler and read by the active exchange.
class HostBridge {
 public:
  HostBridge(IHostBridge& bridge, async::Executor& executor);
  ~HostBridge();
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

  async::Task<std::vector<BridgeDeviceInfo>> GetHidDevicesAsync();
  // nullopt when the user chose nothing.
  async::Task<std::optional<BridgeDeviceInfo>> RequestHidDeviceAsync(std::vector<BridgeDeviceFilter> filters);
  async::Task<std::int32_t> OpenHidSessionAsync(std::string stableId);
  async::Task<void> CloseHidSessionAsync(std::int32_t handle);
  async::Task<void> WriteHidReportAsync(std::int32_t handle, Bytes bytes);
  async::Task<Bytes> ReadHidReportAsync(std::int32_t handle, async::CancellationToken cancellation);
  void ResetReadChannel(std::int32_t handle);
  // The registered read handler: decodes and queues the report for its session.
  void OnHidReportReceived(std::int32_t handle, const std::string& base64);
  // Completes every queue and forgets them.
  void Dispose();

  [[nodiscard]] async::Executor& GetExecutor() const { return executor_; }
  [[nodiscard]] std::size_t OpenQueueCount() const { return queues_.size(); }

 private:
  using Queue = async::AsyncQueue<Bytes>;
  IHostBridge& bridge_;
  async::Executor& executor_;
  std::map<std::int32_t, std::shared_ptr<Queue>> queues_;
  // Outstanding handler calls check this so a late report after disposal is dropped.
  std::shared_ptr<bool> alive_;
};

class BridgeHidConnection final : public IHidConnection {
 public:
  BridgeHidConnection(HostBridge& bridge, std::int32_t handle, std::int32_t maxInput, std::int32_t maxOutput);
  ~BridgeHidConnection() override = default;

  [[nodiscard]] std::int32_t MaxInputReportLength() const override { return max_input_; }
  [[nodiscard]] std::int32_t MaxOutputReportLength() const override { return max_output_; }
  async::Task<void> WriteAsync(ByteSpan bytes, async::CancellationToken cancellation) override;
  async::Task<std::int32_t> ReadAsync(std::span<std::uint8_t> buffer, async::CancellationToken cancellation) override;
  async::Task<void> DrainStaleReadsAsync() override;
  async::Task<void> DisposeAsync() override;
  [[nodiscard]] async::Executor& GetExecutor() const override { return bridge_.GetExecutor(); }

  [[nodiscard]] std::int32_t Handle() const { return handle_; }
  [[nodiscard]] bool IsDisposed() const { return disposed_.load(); }

 private:
  HostBridge& bridge_;
  std::int32_t handle_;
  std::int32_t max_input_;
  std::int32_t max_output_;
  std::atomic<bool> disposed_{false};
};

class BridgeHidDevice final : public IHidDevice {
 public:
  BridgeHidDevice(HostBridge& bridge, HidDeviceDescriptor descriptor)
      : bridge_(bridge), descriptor_(std::move(descriptor)) {}
  [[nodiscard]] const HidDeviceDescriptor& Descriptor() const override { return descriptor_; }
  async::Task<std::shared_ptr<IHidConnection>> OpenAsync(async::CancellationToken cancellation) override;
  void Update(HidDeviceDescriptor descriptor) { descriptor_ = std::move(descriptor); }

 private:
  HostBridge& bridge_;
  HidDeviceDescriptor descriptor_;
};

// Keeps one BridgeHidDevice per stableId for its whole life, so repeated
// listings hand out the same objects.
class BridgeHidProvider {
 public:
  explicit BridgeHidProvider(HostBridge& bridge) : bridge_(bridge) {}
  async::Task<std::vector<std::shared_ptr<BridgeHidDevice>>> GetDevicesAsync();

 private:
  HostBridge& bridge_;
  std::map<std::string, std::shared_ptr<BridgeHidDevice>> devices_;
};

}  // namespace veltrix::device
