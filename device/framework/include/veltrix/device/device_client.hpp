#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "veltrix/async/async_lock.hpp"
#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/task.hpp"
#include "veltrix/async/timeout.hpp"
#include "veltrix/device/buffer_pool.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/device/hid.hpp"
#include "veltrix/device/logger.hpp"
#include "veltrix/device/packet.hpp"

namespace veltrix::device {

// 0 or 1: whether a report-ID byte precedes the 64 packet bytes of a delivered
// report. Whole reports longer than 64 bytes carry one; a report of exactly 64
// bytes does not; a shorter report carries one only when the interface
// declares reports longer than 64 and its byte 0 is the report ID 0.
std::int32_t GetInputReportOffset(ByteSpan report, std::int32_t count, std::int32_t maxInputReportLength);

// One of an exchange's own waits ran out and the model ends the exchange as a
// cancellation instead of a recoverable error, so its attempt loop leaves it
// alone (the V2 family's pushed continuations). Nobody cancelled: the
// per-command sender retries it like its own time-out.
class ExchangeWaitExpired : public async::OperationCancelled {
 public:
  using async::OperationCancelled::OperationCancelled;
};

// The request/response engine over one connection. Built per operation; the
// only state kept is the transaction lock, so one exchange runs at a time per
// client object.
class DeviceClient {
 public:
  DeviceClient(IHidConnection& connection, ILogger* logger = nullptr);
  virtual ~DeviceClient() = default;
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // One complete exchange; returns the parsed response.
  template <typename TResponse>
  async::Task<TResponse> SendAsync(const IRequest& request, async::CancellationToken cancellation) {
    TResponse response{};
    co_await TransactAsync(request, response, cancellation);
    co_return response;
  }

  // Untyped form of SendAsync: `response` receives the payload.
  async::Task<void> TransactAsync(const IRequest& request, IResponse& response, async::CancellationToken cancellation);

  [[nodiscard]] IHidConnection& Connection() const { return connection_; }
  [[nodiscard]] ILogger* Logger() const { return logger_; }
  [[nodiscard]] BufferPool& Pool() const { return pool_; }
  [[nodiscard]] async::Executor& GetExecutor() const { return connection_.GetExecutor(); }

  static constexpr async::Duration kAckTimeout = std::chrono::milliseconds(200);

 protected:
  // Per-attempt buffers and framing facts, handed to the overridable steps.
  struct Exchange {
    std::uint8_t command = 0;
    std::int32_t maxOutput = 0;
    std::int32_t maxInput = 0;
    std::int32_t outputOffset = 0;
    std::int32_t writeLength = 0;
    std::span<std::uint8_t> sendBuffer;
    std::span<std::uint8_t> readBuffer;
  };

  // Overridable members, in the order the base declares them.
  [[nodiscard]] virtual std::int32_t SubsequentSendPacketPayloadSize() const = 0;
  // Lays one continuation report (marker, chunk, zero fill) into `destination`.
  virtual void FormatSubsequentSendPacket(std::span<std::uint8_t> destination, ByteSpan chunk) const;
  // Payload part of an incoming continuation report (after its report-ID offset).
  [[nodiscard]] virtual ByteSpan ParseSubsequentReceivePacket(ByteSpan report) const;
  // Reads the next continuation report into the read buffer; returns its byte count (0 or less: none).
  virtual async::Task<std::int32_t> FetchNextChunkAsync(Exchange& exchange, async::CancellationToken cancellation);
  // The model's retry policy; the base runs a single attempt.
  virtual async::Task<void> ExecuteTransactionAsync(const IRequest& request, IResponse& response,
                                                    async::CancellationToken cancellation);
  [[nodiscard]] virtual std::int32_t RequestBufferSize() const { return 4096; }
  [[nodiscard]] virtual bool UsesContinuationAck() const { return true; }

  // One attempt: buffers, drain, send, receive.
  async::Task<void> SendAsyncCore(const IRequest& request, IResponse& response, async::CancellationToken cancellation);
  // Reads one report with the fresh limit `limit`; 0 on time-out or an empty read.
  // The caller's cancellation still propagates.
  async::Task<std::int32_t> ReadWithLimitAsync(std::span<std::uint8_t> buffer, async::Duration limit,
                                               async::CancellationToken cancellation, bool& timedOut);
  // Reads and drops reports, 50 ms at a time, until none comes (at most 128 reports or 1 s).
  async::Task<void> DrainReportsAsync(async::CancellationToken cancellation);
  void LogDebug(const std::string& message) const;

 private:
  async::Task<void> SendRequestCoreAsync(Exchange& exchange, ByteSpan payload, async::CancellationToken cancellation);
  async::Task<void> ReceiveAckAsync(Exchange& exchange, async::CancellationToken cancellation);
  async::Task<void> ReceiveResponseCoreAsync(Exchange& exchange, IResponse& response,
                                             async::CancellationToken cancellation);
  async::Task<void> WriteReportAsync(Exchange& exchange, async::CancellationToken cancellation);

  IHidConnection& connection_;
  ILogger* logger_;
  BufferPool& pool_;
  async::AsyncLock _transactionLock;
};

// Sends under a fresh limit linked to `cancellation`. When the limit (and not
// the caller) ends the exchange, throws RecoverableDeviceErrorException(timeoutMessage).
template <typename TResponse>
async::Task<TResponse> SendWithLimitAsync(DeviceClient& client, const IRequest& request, async::Duration limit,
                                          std::string timeoutMessage, async::CancellationToken cancellation) {
  async::TimeLimit own(client.GetExecutor(), limit, cancellation);
  try {
    co_return co_await client.SendAsync<TResponse>(request, own.Token());
  } catch (const async::OperationCancelled&) {
    if (!own.Expired()) throw;
  }
  throw RecoverableDeviceErrorException(timeoutMessage);
}

// Whole milliseconds of a duration, for messages.
std::string Millis(async::Duration d);

}  // namespace veltrix::device
