#pragma once
// The per-command sender every model's clients use: two attempts of one
// command, each under its own limit linked to the caller's cancellation.
#include <string>

#include "veltrix/async/delay.hpp"
#include "veltrix/async/timeout.hpp"
#include "veltrix/device/device_client.hpp"
#include "veltrix/device/logger.hpp"

namespace veltrix::device {

// A timed-out (its own limit, or a wait inside the exchange) or recoverable
// first attempt is noted on the client's logger and retried after
// RetryDelay; the second attempt's outcome reaches the caller as it is. The
// caller's own cancellation is never retried.
struct PerCommandRetry {
  static constexpr async::Duration RetryDelay = std::chrono::milliseconds(50);

  template <typename TResponse>
  static async::Task<TResponse> SendAsync(DeviceClient& client, const IRequest& request,
                                          async::Duration perAttemptTimeout, std::string commandName,
                                          async::CancellationToken cancellation);
};

// One operation's exchange: a fresh `Client` over `connection` sends `request`
// through PerCommandRetry under the request type's name (TRequest::kName).
template <typename Client, typename TResponse, typename TRequest>
async::Task<TResponse> SendCommandAsync(IHidConnection& connection, TRequest request, async::Duration perAttemptTimeout,
                                        async::CancellationToken cancellation) {
  Client client(connection, DefaultLogger());
  co_return co_await PerCommandRetry::SendAsync<TResponse>(client, request, perAttemptTimeout,
                                                           std::string(TRequest::kName), cancellation);
}

template <typename TResponse>
async::Task<TResponse> PerCommandRetry::SendAsync(DeviceClient& client, const IRequest& request,
                                                  async::Duration perAttemptTimeout, std::string commandName,
                                                  async::CancellationToken cancellation) {
  auto& ex = client.GetExecutor();
  {
    async::TimeLimit limit(ex, perAttemptTimeout, cancellation);
    std::string note;
    try {
      co_return co_await client.SendAsync<TResponse>(request, limit.Token());
    } catch (const ExchangeWaitExpired&) {
      // A wait inside the exchange timed out: an attempt that timed out all the same.
      if (limit.CallerCancelled()) throw;
      note = commandName + " 等响应超时 (attempt 1/2, " + Millis(perAttemptTimeout) + "ms)";
    } catch (const async::OperationCancelled&) {
      if (!limit.Expired()) throw;
      note = commandName + " 等响应超时 (attempt 1/2, " + Millis(perAttemptTimeout) + "ms)";
    } catch (const RecoverableDeviceErrorException& e) {
      if (limit.CallerCancelled()) throw;
      note = e.what();
    }
    if (auto* log = client.Logger()) log->Log(LogLevel::Debug, note, nullptr);
  }
  co_await async::Delay(ex, RetryDelay, cancellation);
  async::TimeLimit limit(ex, perAttemptTimeout, cancellation);
  co_return co_await client.SendAsync<TResponse>(request, limit.Token());
}

}  // namespace veltrix::device
