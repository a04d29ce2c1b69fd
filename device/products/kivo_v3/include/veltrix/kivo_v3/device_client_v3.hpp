#pragma once
#include "veltrix/device/command_retry.hpp"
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

// The per-command wrapper under the name the protocol gives it.
using KivoV3Retry = device::PerCommandRetry;

}  // namespace veltrix::kivo_v3
