#pragma once
// The commands the page sends once, without the per-command retry: one
// exchange on a fresh client under a generous limit (longer than any answer
// these commands legitimately take), so a silent device ends in the model's
// recoverable time-out instead of holding the page's command queue for good.
#include <chrono>
#include <string>

#include "veltrix/device/device_client.hpp"

namespace veltrix::exports {

inline constexpr async::Duration kSendOnceLimit = std::chrono::seconds(10);

template <typename Client, typename Request>
async::Task<void> SendOnceAsync(device::IHidConnection& connection, const Request& request) {
  Client client(connection);
  co_await device::SendWithLimitAsync<device::OkResponse>(
      client, request, kSendOnceLimit,
      std::string(Request::kName) + " 等响应超时 (" + device::Millis(kSendOnceLimit) + "ms)，设备未回包。", {});
}

}  // namespace veltrix::exports
