#pragma once
// Pieces the V2 and the V2 SE share: the exchange rules of their clients and
// the per-command wrapper they name after themselves.
#include <string>

#include "veltrix/device/command_retry.hpp"
#include "veltrix/device/device_client.hpp"

namespace veltrix::kivo_v2::family {

// DeviceClient with the V2 family's rules: 63-byte continuations, pushed
// response continuations read with a 500 ms limit whose expiry surfaces as a
// cancellation (so the 3-attempt loop does not retry it), and the 3-attempt
// loop with draining. `retryNoteComma` is what follows "失败" in the attempt note.
class FamilyDeviceClient : public device::DeviceClient {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr async::Duration kContinuationTimeout = std::chrono::milliseconds(500);

  FamilyDeviceClient(device::IHidConnection& connection, device::ILogger* logger, std::int32_t requestBufferSize,
                     std::string retryNoteComma)
      : DeviceClient(connection, logger),
        request_buffer_size_(requestBufferSize),
        retry_note_comma_(std::move(retryNoteComma)) {}

  // Reads and drops reports until none arrives within 50 ms.
  async::Task<void> DrainPendingReportsAsync(async::CancellationToken cancellation);

 protected:
  [[nodiscard]] std::int32_t SubsequentSendPacketPayloadSize() const override { return 63; }
  [[nodiscard]] ByteSpan ParseSubsequentReceivePacket(ByteSpan report) const override;
  async::Task<std::int32_t> FetchNextChunkAsync(Exchange& exchange, async::CancellationToken cancellation) override;
  async::Task<void> ExecuteTransactionAsync(const device::IRequest& request, device::IResponse& response,
                                            async::CancellationToken cancellation) override;
  [[nodiscard]] std::int32_t RequestBufferSize() const override { return request_buffer_size_; }
  [[nodiscard]] bool UsesContinuationAck() const override { return true; }

 private:
  std::int32_t request_buffer_size_;
  std::string retry_note_comma_;
};

}  // namespace veltrix::kivo_v2::family
