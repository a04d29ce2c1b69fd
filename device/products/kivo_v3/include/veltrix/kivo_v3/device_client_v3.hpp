#pragma once
#include <string>

#include "veltrix/async/delay.hpp"
#include "veltrix/device/device_client.hpp"

namespace veltrix::kivo_v3 {

// The V3 / Orlo exchange: 16 KB requests, 63-byte continuations, pushed
// response continuations (500 ms each) and a 3-attempt loop that drains
// between attempts.
class DeviceClientV3 : public device::DeviceClient {
 public:
  DeviceClientV3(device::IHidConnection& connection, device::ILogger* logger = nullptr)
      : DeviceClient(connection, logger) {}

  static constexpr std::int32_t kRequestBufferSize = 16384;
  static constexpr int kMaxAttempts = 3;
  static constexpr async::Duration kContinuationTimeout = std::chrono::milliseconds(500);

  // Reads and drops reports until none arrives within 50 ms.
  async::Task<void> DrainPendingReportsAsync(async::CancellationToken cancellation);

 protected:
  [[nodiscard]] std::int32_t SubsequentSendPacketPayloadSize() const override { return 63; }
  void FormatSubsequentSendPacket(std::span<std::uint8_t> destination, ByteSpan chunk) const override;
  [[nodiscard]] ByteSpan ParseSubsequentReceivePacket(ByteSpan report) const override;
  async::Task<std::int32_t> FetchNextChunkAsync(Exchange& exchange, async::CancellationToken cancellation) override;
  async::Task<void> ExecuteTransactionAsync(const device::IRequest& request, device::IResponse& response,
                                            async::CancellationToken cancellation) override;
  [[nodiscard]] std::int32_t RequestBufferSize() const override { return kRequestBufferSize; }
};

// Per-command wrapper: two attempts, each under its own limit linked to the
// caller's cancellation. A timed-out or recoverable first attempt is noted
// and retried after RetryDelay; the second attempt's outcome reaches the
// caller as it is. The caller's own cancellation is never retried.
struct KivoV3Retry {
  static constexpr async::Duration RetryDelay = std::chrono::milliseconds(50);

  template <typename TResponse>
  static async::Task<TResponse> SendAsync(DeviceClientV3& client, const device::IRequest& request,
                                          async::Duration perAttemptTimeout, std::string commandName,
                                          async::CancellationToken cancellation);
};

// Writes the note of a failed first attempt to the client's logger.
void NoteRetry(DeviceClientV3& client, const std::string& note);

template <typename TResponse>
async::Task<TResponse> KivoV3Retry::SendAsync(DeviceClientV3& client, const device::IRequest& request,
                                              async::Duration perAttemptTimeout, std::string commandName,
                                              async::CancellationToken cancellation) {
  auto& ex = client.GetExecutor();
  {
    auto limit = async::CancellationSource::Linked({cancellation});
    limit.CancelAfter(ex, perAttemptTimeout);
    std::string note;
    try {
      co_return co_await client.SendAsync<TResponse>(request, limit.Token());
    } catch (const async::OperationCancelled&) {
      if (cancellation.IsCancellationRequested() || !limit.IsCancellationRequested()) throw;
      note = commandName + " 等响应超时 (attempt 1/2, " + device::Millis(perAttemptTimeout) + "ms)";
    } catch (const device::RecoverableDeviceErrorException& e) {
      if (cancellation.IsCancellationRequested()) throw;
      note = e.what();
    }
    NoteRetry(client, note);
  }
  co_await async::Delay(ex, RetryDelay, cancellation);
  auto limit = async::CancellationSource::Linked({cancellation});
  limit.CancelAfter(ex, perAttemptTimeout);
  co_return co_await client.SendAsync<TResponse>(request, limit.Token());
}

}  // namespace veltrix::kivo_v3
