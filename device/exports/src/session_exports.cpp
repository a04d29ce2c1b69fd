/*
 * Registers the operations that list, open, close and use raw device sessions. Opening hands the
 * connection to DeviceApi and returns an integer handle, which the later calls turn back into the
 * connection. Report bytes cross this boundary as base64 text, and device data as JSON text. Each
 * lambda keeps a reference to api, so api must outlive the table's use.
 */
#include "veltrix/async/timeout.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/exports/arguments.hpp"
#include "veltrix/exports/device_api.hpp"

namespace veltrix::exports {
namespace {

constexpr const char* kGroup = "HidExports";

}  // namespace

void RegisterSessionExports(OperationTable& t, DeviceApi& api) {
  t.AddAsync(kGroup, "ListDevicesAsync", [&api](const Args&) -> async::Task<Json> {
    const auto devices = co_await api.Bridge().GetHidDevicesAsync();
    Json out = Json::array();
    for (const auto& d : devices) out.push_back(d);
    co_return out.dump();
  });

  t.AddAsync(kGroup, "RequestDeviceAsync", [&api](const Args& args) -> async::Task<Json> {
    std::vector<device::BridgeDeviceFilter> filters;
    const std::string text = ArgString(args, 0, "filtersJson");
    // Blank text and JSON that isn't an array both leave filters empty.
    if (!text.empty()) {
      const Json j = Json::parse(text);
      if (j.is_array()) {
        for (const auto& f : j) filters.push_back(f.get<device::BridgeDeviceFilter>());
      }
    }
    const auto chosen = co_await api.Bridge().RequestHidDeviceAsync(std::move(filters));
    // No chosen device gives an empty string, not the text "null".
    co_return chosen ? Json(*chosen).dump() : std::string();
  });

  t.AddAsync(kGroup, "OpenSessionAsync", [&api](const Args& args) -> async::Task<Json> {
    const std::string stableId = ArgString(args, 0, "stableId");
    for (const auto& d : co_await api.Provider().GetDevicesAsync()) {
      if (d->Descriptor().StableId == stableId) {
        auto connection = co_await d->OpenAsync({});
        co_return api.AddSession(std::move(connection));
      }
    }
    throw device::FatalDeviceErrorException("找不到 stableId=" + stableId + " 的设备。");
  });

  t.AddAsync(kGroup, "CloseSessionAsync", [&api](const Args& args) -> async::Task<Json> {
    // A handle without a session skips the disposal, so closing twice does no harm.
    if (auto connection = api.TakeSession(ArgHandle(args))) co_await connection->DisposeAsync();
    co_return Json();
  });

  t.AddAsync(kGroup, "WriteReportAsync", [&api](const Args& args) -> async::Task<Json> {
    auto connection = api.Session(ArgHandle(args));
    const Bytes bytes = base64::Decode(ArgString(args, 1, "base64Bytes"));
    co_await connection->WriteAsync(bytes, {});
    co_return Json();
  });

  t.AddAsync(kGroup, "ReadReportAsync", [&api](const Args& args) -> async::Task<Json> {
    auto connection = api.Session(ArgHandle(args));
    const auto timeout = ArgTimeoutMs(args, 1, "timeoutMs");
    // The buffer takes the connection's own report length, or 65 bytes when that length is zero or
    // negative.
    Bytes buffer(
        static_cast<std::size_t>(connection->MaxInputReportLength() > 0 ? connection->MaxInputReportLength() : 65));
    async::TimeLimit limit;
    // Without a timeout value the limit isn't started, so it can't end the read.
    if (timeout) limit.Start(api.Executor(), *timeout);
    std::int32_t n = 0;
    try {
      n = co_await connection->ReadAsync(buffer, limit.Token());
    } catch (const async::OperationCancelled&) {
      // Only our own limit means "nothing arrived"; a closed session stays an error.
      if (!limit.Expired()) throw;
      n = -1;
    }
    // A negative count, from the expired limit or from the read itself, becomes empty text;
    // otherwise the buffer shrinks to the n bytes received before encoding.
    if (n < 0) co_return std::string();
    buffer.resize(static_cast<std::size_t>(n));
    co_return base64::Encode(buffer);
  });
}

}  // namespace veltrix::exports
