/*
 * Gives client code an asynchronous HID connection to one interface of a simulated unit.
 * Construction takes over the unit's two callbacks: input reports go into a queue that reads wait
 * on, while writes call the unit directly. Once the unit leaves the bus the queue is completed and
 * gone_ stays set, so a returning device needs a new connection.
 */
#include "veltrix/sim/unit_connection.hpp"

#include <algorithm>
#include <cstring>

#include "veltrix/device/errors.hpp"

namespace veltrix::sim {

UnitConnection::UnitConnection(KeypadUnit& unit, std::size_t interfaceIndex)
    : unit_(unit), interface_(interfaceIndex), queue_(unit.Executor()) {
  const SimIdentity id = unit.Identity();
  if (!unit.Present() || interfaceIndex >= id.Interfaces.size()) {
    throw device::FatalDeviceErrorException("无法打开 HID 设备：simulated unit is not on the bus");
  }
  max_input_ = id.Interfaces[interfaceIndex].InputReportLength;
  max_output_ = id.Interfaces[interfaceIndex].OutputReportLength;
  unit.OnInputReport = [this](std::size_t iface, ByteSpan report) {
    // The report is only a view, so its bytes are copied to outlive the callback.
    if (iface == interface_) queue_.Push(Bytes(report.begin(), report.end()));
  };
  unit.OnPresenceChanged = [this](bool present) {
    if (!present) {
      gone_ = true;
      queue_.Complete();
    }
  };
}

UnitConnection::~UnitConnection() { Detach(); }

void UnitConnection::Detach() {
  // Both DisposeAsync and the destructor come here. Without this guard, the second call would
  // clear callbacks that a newer connection had installed on the same unit.
  if (disposed_) return;
  disposed_ = true;
  unit_.OnInputReport = nullptr;
  unit_.OnPresenceChanged = nullptr;
  queue_.Complete();
}

async::Task<void> UnitConnection::WriteAsync(ByteSpan bytes, async::CancellationToken cancellation) {
  cancellation.ThrowIfCancellationRequested();
  if (disposed_ || gone_ || !unit_.Present()) {
    throw device::RecoverableDeviceErrorException("HID write 失败：device is gone");
  }
  ++Writes;
  unit_.OnOutputReport(interface_, bytes);
  co_return;
}

async::Task<std::int32_t> UnitConnection::ReadAsync(std::span<std::uint8_t> buffer,
                                                    async::CancellationToken cancellation) {
  auto item = co_await queue_.Read(cancellation);
  if (!item) throw device::RecoverableDeviceErrorException("HID read 失败：device is gone");
  // A report longer than the buffer is cut: reading 64 bytes into a 20-byte buffer returns 20, and
  // the other 44 are lost with the item.
  const std::size_t n = std::min(buffer.size(), item->size());
  if (n) std::memcpy(buffer.data(), item->data(), n);
  co_return static_cast<std::int32_t>(n);
}

async::Task<void> UnitConnection::DrainStaleReadsAsync() {
  queue_.Clear();
  co_return;
}

async::Task<void> UnitConnection::DisposeAsync() {
  Detach();
  co_return;
}

}  // namespace veltrix::sim
