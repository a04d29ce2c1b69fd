/*
 * Makes HID sessions run by a host bridge usable as ordinary HID connections. Incoming reports
 * reach one global handler as a handle and base64 text, are decoded, and go into that handle's
 * queue, from which ReadHidReportAsync takes them. The provider lists devices, a device opens a
 * session, and the resulting connection reads and writes by handle, turning bridge failures into
 * device exceptions. Closing a session completes its queue, which ends waiting reads as cancelled.
 */
#include "veltrix/device/host_bridge.hpp"

#include <algorithm>
#include <cstring>

#include "veltrix/common/base64.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::device {

namespace {

// Rethrowing is how the content of an exception_ptr is reached; the pointer must not be null.
std::string MessageOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// A token that is already cancelled and belongs to nobody, for "session closed".
async::CancellationToken ClosedToken() {
  async::CancellationSource src;
  src.Cancel();
  return src.Token();
}

}  // namespace

// ---- HostBridge ------------------------------------------------------------

HostBridge::HostBridge(IHostBridge& bridge, async::Executor& executor)
    : bridge_(bridge), executor_(executor), alive_(std::make_shared<bool>(true)) {
  // The handler holds a weak reference, so a report delivered after destruction finds no flag and
  // does not touch this object.
  std::weak_ptr<bool> alive = alive_;
  bridge_.register_global_read_handler([this, alive](std::int32_t handle, std::string base64) {
    if (auto a = alive.lock(); a && *a) OnHidReportReceived(handle, base64);
  });
}

HostBridge::~HostBridge() {
  // Waiting reads are ended first, then the flag is lowered and the handler replaced by an empty
  // one.
  Dispose();
  *alive_ = false;
  bridge_.register_global_read_handler({});
}

async::Task<std::vector<BridgeDeviceInfo>> HostBridge::GetHidDevicesAsync() {
  const std::string text = co_await bridge_.get_hid_devices();
  std::vector<BridgeDeviceInfo> out;
  // Empty text and JSON null both mean no devices.
  if (text.empty()) co_return out;
  const Json j = Json::parse(text);
  if (j.is_null()) co_return out;
  for (const auto& item : j) out.push_back(item.get<BridgeDeviceInfo>());
  co_return out;
}

async::Task<std::optional<BridgeDeviceInfo>> HostBridge::RequestHidDeviceAsync(
    std::vector<BridgeDeviceFilter> filters) {
  Json arr = Json::array();
  for (const auto& f : filters) arr.push_back(f);
  const std::optional<std::string> text = co_await bridge_.request_hid_device(arr.dump());
  // A missing, empty or null answer all mean that no device was returned.
  if (!text || text->empty()) co_return std::nullopt;
  const Json j = Json::parse(*text);
  if (j.is_null()) co_return std::nullopt;
  co_return j.get<BridgeDeviceInfo>();
}

async::Task<std::int32_t> HostBridge::OpenHidSessionAsync(std::string stableId) {
  const std::int32_t handle = co_await bridge_.open_hid_session(std::move(stableId));
  // A report may already have arrived for the new handle; keep a queue that exists.
  if (!queues_.contains(handle)) queues_[handle] = std::make_shared<Queue>(executor_);
  co_return handle;
}

async::Task<void> HostBridge::CloseHidSessionAsync(std::int32_t handle) {
  // The queue leaves the map before the bridge call is awaited, so a read started during the close
  // fails at lookup. Complete then ends reads already waiting; the local pointer keeps the queue
  // alive after the erase.
  if (auto it = queues_.find(handle); it != queues_.end()) {
    auto queue = it->second;
    queues_.erase(it);
    queue->Complete();
  }
  co_await bridge_.close_hid_session(handle);
}

async::Task<void> HostBridge::WriteHidReportAsync(std::int32_t handle, Bytes bytes) {
  co_await bridge_.write_hid_report(handle, base64::Encode(bytes));
}

async::Task<Bytes> HostBridge::ReadHidReportAsync(std::int32_t handle, async::CancellationToken cancellation) {
  auto it = queues_.find(handle);
  if (it == queues_.end()) {
    throw std::runtime_error("会话 " + std::to_string(handle) + " 未打开或已关闭，不能 ReadHidReport。");
  }
  // Held here so a close while this read waits cannot free the queue under it.
  std::shared_ptr<Queue> queue = it->second;
  std::optional<Bytes> report = co_await queue->Read(cancellation);
  // An empty result means the queue was completed, which happens on close or Dispose. It is
  // reported as a cancellation, unlike the runtime_error for a handle that was not open to begin
  // with.
  if (!report) throw async::OperationCancelled(ClosedToken(), "HID session 已关闭。");
  co_return std::move(*report);
}

void HostBridge::ResetReadChannel(std::int32_t handle) {
  if (auto it = queues_.find(handle); it != queues_.end()) it->second->Clear();
}

void HostBridge::OnHidReportReceived(std::int32_t handle, const std::string& base64) {
  auto it = queues_.find(handle);
  // Reports for a handle without a queue are dropped.
  if (it == queues_.end()) return;
  Bytes report;
  try {
    report = base64::Decode(base64);
  } catch (const base64::DecodeError&) {
    return;  // not a report; nothing sensible to queue
  }
  // The local pointer keeps the queue alive should the push lead to a close that erases its map
  // entry.
  auto queue = it->second;
  queue->Push(std::move(report));
}

void HostBridge::Dispose() {
  // The map is emptied before queues are completed, so code woken by Complete cannot disturb this
  // loop. A second call finds nothing to do.
  auto queues = std::move(queues_);
  queues_.clear();
  for (auto& [handle, queue] : queues) queue->Complete();
}

// ---- BridgeHidConnection ---------------------------------------------------

BridgeHidConnection::BridgeHidConnection(HostBridge& bridge, std::int32_t handle, std::int32_t maxInput,
                                         std::int32_t maxOutput)
    : bridge_(bridge), handle_(handle), max_input_(maxInput), max_output_(maxOutput) {}

namespace {
constexpr const char* kWritePrefix = "BridgeHidConnection: HID write 失败：";
constexpr const char* kReadPrefix = "BridgeHidConnection: HID read 失败：";
constexpr const char* kDisposed = "BridgeHidConnection 已释放。";
}  // namespace

async::Task<void> BridgeHidConnection::WriteAsync(ByteSpan bytes, async::CancellationToken cancellation) {
  if (disposed_.load()) throw FatalDeviceErrorException(kDisposed);
  // Cancellation is checked only before the write; the bridge call takes no token, so a write that
  // has begun is not cut short by it.
  cancellation.ThrowIfCancellationRequested();
  Bytes copy(bytes.begin(), bytes.end());
  std::exception_ptr failure;
  try {
    co_await bridge_.WriteHidReportAsync(handle_, std::move(copy));
  } catch (const async::OperationCancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw RecoverableDeviceErrorException(kWritePrefix + MessageOf(failure), failure);
}

async::Task<std::int32_t> BridgeHidConnection::ReadAsync(std::span<std::uint8_t> buffer,
                                                         async::CancellationToken cancellation) {
  if (disposed_.load()) throw FatalDeviceErrorException(kDisposed);
  cancellation.ThrowIfCancellationRequested();
  std::exception_ptr failure;
  Bytes report;
  try {
    report = co_await bridge_.ReadHidReportAsync(handle_, cancellation);
  } catch (const async::OperationCancelled&) {
    // Passed on unwrapped, because DeviceClient::ReadWithLimitAsync recognises an expired limit by
    // this exception type.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw RecoverableDeviceErrorException(kReadPrefix + MessageOf(failure), failure);
  // A report longer than the buffer is cut: 65 bytes read into a 64-byte buffer return 64, and the
  // last byte is lost.
  const std::size_t n = std::min(report.size(), buffer.size());
  // copy_n, not memcpy: an empty report has no data pointer.
  std::copy_n(report.begin(), n, buffer.begin());
  co_return static_cast<std::int32_t>(n);
}

async::Task<void> BridgeHidConnection::DrainStaleReadsAsync() {
  // Only clears what is already queued; it does not wait for further reports.
  bridge_.ResetReadChannel(handle_);
  co_return;
}

async::Task<void> BridgeHidConnection::DisposeAsync() {
  // The exchange lets just the first call close the session. Later calls return at once, even if
  // that close is still running.
  if (disposed_.exchange(true)) co_return;
  co_await bridge_.CloseHidSessionAsync(handle_);
}

// ---- BridgeHidDevice / BridgeHidProvider -----------------------------------

async::Task<std::shared_ptr<IHidConnection>> BridgeHidDevice::OpenAsync(async::CancellationToken cancellation) {
  cancellation.ThrowIfCancellationRequested();
  // Copied before the await, since a new device listing may replace the descriptor while the open
  // is pending.
  const std::string stableId = descriptor_.StableId;
  std::exception_ptr failure;
  std::int32_t handle = 0;
  try {
    handle = co_await bridge_.OpenHidSessionAsync(stableId);
  } catch (const async::OperationCancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Failing to open is fatal, whereas read and write failures on an open session are
    // recoverable.
    throw FatalDeviceErrorException("无法打开 HID 设备 " + stableId + "：" + MessageOf(failure), failure);
  }
  co_return std::make_shared<BridgeHidConnection>(bridge_, handle, descriptor_.MaxInputReportLength,
                                                  descriptor_.MaxOutputReportLength);
}

async::Task<std::vector<std::shared_ptr<BridgeHidDevice>>> BridgeHidProvider::GetDevicesAsync() {
  const auto infos = co_await bridge_.GetHidDevicesAsync();
  std::vector<std::shared_ptr<BridgeHidDevice>> out;
  for (const auto& info : infos) {
    auto descriptor = HidDeviceDescriptor::From(info);
    // Devices are kept by stable id, so a repeated listing returns the same object with a
    // refreshed descriptor. A device that has gone stays in the map but is not returned, and two
    // entries sharing an id yield one object twice.
    auto& slot = devices_[info.StableId];
    if (!slot) {
      slot = std::make_shared<BridgeHidDevice>(bridge_, std::move(descriptor));
    } else {
      slot->Update(std::move(descriptor));
    }
    out.push_back(slot);
  }
  co_return out;
}

}  // namespace veltrix::device
