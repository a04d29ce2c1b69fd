/*
 * Adapts the shared device client to this device: a transaction that fails with a recoverable
 * error is repeated after leftover reports are drained, and further parts of a long reply are
 * awaited, not requested. Each wait for such a part has its own limit, and running out of time
 * raises the same recoverable type that the retry loop catches.
 */
#include "veltrix/kivo_v3/device_client_v3.hpp"

#include <algorithm>

#include "veltrix/common/hex.hpp"

namespace veltrix::kivo_v3 {

using device::RecoverableDeviceErrorException;
using device::TumiPacket;

void DeviceClientV3::FormatSubsequentSendPacket(std::span<std::uint8_t> destination, ByteSpan chunk) const {
  DeviceClient::FormatSubsequentSendPacket(destination, chunk);
}

ByteSpan DeviceClientV3::ParseSubsequentReceivePacket(ByteSpan report) const {
  // The marker is dropped only when present, and an empty report passes through. The result is a
  // view into the report, so it is valid only as long as that buffer.
  if (!report.empty() && report[0] == TumiPacket::kContinuationMarker) return report.subspan(1);
  return report;
}

// The device pushes its continuation reports; polling would only add traffic.
async::Task<std::int32_t> DeviceClientV3::FetchNextChunkAsync(Exchange& exchange,
                                                              async::CancellationToken cancellation) {
  bool timedOut = false;
  const std::int32_t n = co_await ReadWithLimitAsync(exchange.readBuffer, kContinuationTimeout, cancellation, timedOut);
  if (timedOut) {
    throw RecoverableDeviceErrorException("多包续包等待超时 (500ms)，设备未在期限内 push 下一续包。");
  }
  co_return n;
}

async::Task<void> DeviceClientV3::ExecuteTransactionAsync(const device::IRequest& request, device::IResponse& response,
                                                          async::CancellationToken cancellation) {
  // Leaves only by co_return or by an exception. If kMaxAttempts were 2, a first failure would
  // drain and repeat, and a second would be rethrown. Cancellation and other exception types are
  // not caught. The same response object is filled again on a repeat.
  for (int attempt = 1;; ++attempt) {
    try {
      co_await SendAsyncCore(request, response, cancellation);
      co_return;
    } catch (const RecoverableDeviceErrorException&) {
      if (attempt >= kMaxAttempts) throw;
    }
    LogDebug("命令 0x" + hex::Word(request.Command(), 2) + " 第 " + std::to_string(attempt) +
             " 次失败，drain + 重试...");
    // Stands outside the handler, where co_await is allowed. A late report from the failed attempt
    // could otherwise be taken for the answer to the next one.
    co_await DrainPendingReportsAsync(cancellation);
  }
}

async::Task<void> DeviceClientV3::DrainPendingReportsAsync(async::CancellationToken cancellation) {
  co_await DrainReportsAsync(cancellation);
}

}  // namespace veltrix::kivo_v3
