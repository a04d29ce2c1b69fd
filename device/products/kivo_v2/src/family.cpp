/*
 * Replies that span several reports, and repeated attempts at a failed command, are handled here
 * for a family of firmwares. ExecuteTransactionAsync runs an exchange and, after a recoverable
 * error, clears pending reports before trying again. Within an exchange, the other overrides fetch
 * each further report and strip its marker.
 */
#include "veltrix/kivo_v2/family.hpp"

#include "veltrix/common/hex.hpp"

namespace veltrix::kivo_v2::family {

using device::RecoverableDeviceErrorException;
using device::TumiPacket;

ByteSpan FamilyDeviceClient::ParseSubsequentReceivePacket(ByteSpan report) const {
  // Only a leading marker byte is removed; a report without it is passed on whole, and an empty
  // one is never indexed.
  if (!report.empty() && report[0] == TumiPacket::kContinuationMarker) return report.subspan(1);
  return report;
}

async::Task<std::int32_t> FamilyDeviceClient::FetchNextChunkAsync(Exchange& exchange,
                                                                  async::CancellationToken cancellation) {
  bool timedOut = false;
  const std::int32_t n = co_await ReadWithLimitAsync(exchange.readBuffer, kContinuationTimeout, cancellation, timedOut);
  if (timedOut) {
    // These firmwares' clients let the wait's own limit end the exchange as a
    // cancellation: the attempt loop leaves it alone, the per-command sender retries it.
    async::CancellationSource expired;
    // The source is cancelled on the spot so that its token already reads as cancelled, while the
    // caller's own token stays untouched.
    expired.Cancel();
    throw device::ExchangeWaitExpired(expired.Token(), "多包续包等待超时 (500ms)，设备未在期限内 push 下一续包。");
  }
  co_return n;
}

async::Task<void> FamilyDeviceClient::ExecuteTransactionAsync(const device::IRequest& request,
                                                              device::IResponse& response,
                                                              async::CancellationToken cancellation) {
  for (int attempt = 1;; ++attempt) {
    try {
      co_await SendAsyncCore(request, response, cancellation);
      co_return;
    } catch (const RecoverableDeviceErrorException&) {
      // The last failure is rethrown as it was, without another drain.
      if (attempt >= kMaxAttempts) throw;
    }
    LogDebug("命令 0x" + hex::Word(request.Command(), 2) + " 第 " + std::to_string(attempt) + " 次失败" +
             retry_note_comma_ + "drain + 重试...");
    // The drain stands outside the handler because C++ forbids co_await inside a catch block. It
    // has to finish before the next attempt, or late reports of the failed one could be taken for
    // the new answer.
    co_await DrainPendingReportsAsync(cancellation);
  }
}

async::Task<void> FamilyDeviceClient::DrainPendingReportsAsync(async::CancellationToken cancellation) {
  co_await DrainReportsAsync(cancellation);
}

}  // namespace veltrix::kivo_v2::family
