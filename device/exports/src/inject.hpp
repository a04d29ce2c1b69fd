#pragma once
// InjectHidReport as every model's export runs it: arguments (handle,
// reportId 0..255, base64 report), one attempt under a 500 ms limit, and the
// limit's expiry as a recoverable error with the model's own text.
#include <chrono>
#include <string>

#include "veltrix/async/timeout.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/exports/arguments.hpp"
#include "veltrix/exports/device_api.hpp"

namespace veltrix::exports {

template <typename Client, typename Request>
async::Task<Json> InjectHidReportAsync(DeviceApi& api, const Args& a, const char* timeoutText) {
  auto c = api.Session(ArgHandle(a));
  const auto reportId = static_cast<std::uint8_t>(ArgIntInRange(a, 1, "reportId", 0, 255));
  const std::string b64 = ArgString(a, 2, "base64Report");
  const Request request(reportId, b64.empty() ? Bytes{} : base64::Decode(b64));
  async::TimeLimit limit(api.Executor(), std::chrono::milliseconds(500), {});
  Client client(*c);
  bool timedOut = false;
  try {
    co_await client.template SendAsync<device::OkResponse>(request, limit.Token());
  } catch (const async::OperationCancelled&) {
    if (!limit.Expired()) throw;
    timedOut = true;
  }
  if (timedOut) throw device::RecoverableDeviceErrorException(timeoutText);
  co_return Json();
}

}  // namespace veltrix::exports
