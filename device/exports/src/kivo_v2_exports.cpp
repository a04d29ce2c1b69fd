/*
 * Fills the operation table with two sets of calls built from one template. V2 and V2Se bundle the
 * client types, the name and the progress slot of a family at compile time; RegisterFamily creates
 * the shared operations from whichever it is given, and each public function then adds the calls
 * that differ. An operation finds its connection by handle, reads its arguments, awaits a client
 * and answers null, a plain value or JSON text. Reboot and erase take the session out of the
 * table, so its handle stops working. Handlers keep a reference to the DeviceApi, which has to
 * outlive the table.
 */
#include "veltrix/exports/kivo_v2_exports.hpp"

#include "veltrix/async/timeout.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/exports/arguments.hpp"
#include "veltrix/kivo_v2/clients.hpp"
#include "veltrix/kivo_v2/device_client_v2.hpp"
#include "veltrix/kivo_v2_se_gen2/clients.hpp"
#include "veltrix/kivo_v2_se_gen2/device_client_v2_se_gen2.hpp"
#include "veltrix/maintenance/maintenance.hpp"

#include "inject.hpp"
#include "send_once.hpp"

namespace veltrix::exports {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kGroup = "HidExports";

// Null, blank text and [] all mean "all keys": no ids at all.
std::optional<Bytes> KeyIds(const std::string& text) {
  // Blank text is caught first because it is not valid JSON and the parser would reject it.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  const Json j = Json::parse(text);
  if (j.is_null()) return std::nullopt;
  if (!j.is_array()) throw ArgumentError("argument keyIdsJson must be an array of key ids");
  Bytes ids;
  for (const auto& v : j) {
    // The type test comes first so get runs on integers only. [3, 255] is accepted; 256, -1, 3.0
    // and "7" each raise the range error, and one bad entry rejects the whole list.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
      throw ArgumentRangeError("argument keyIdsJson out of range: " + v.dump() + " (allowed 0-255)");
    }
    ids.push_back(static_cast<std::uint8_t>(v.get<int>()));
  }
  // An empty array must not reach the clients as an empty list, since here it stands for all keys.
  if (ids.empty()) return std::nullopt;
  return ids;
}

// Negative: no target; otherwise clamped to 16 bits.
std::optional<std::uint16_t> TargetMiddle(std::int64_t target) {
  // -1 gives no target, 0 is a real target of 0, and 70000 becomes 65535, where a bare cast would
  // wrap it to 4464.
  if (target < 0) return std::nullopt;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(target, 65535));
}

template <typename Config>
Config ParseConfig(const std::string& text) {
  // Missing, null and empty arguments all arrive here as empty text and become JSON null, so they
  // fail with the same error as the literal text null; malformed text fails in parse.
  const Json j = text.empty() ? Json() : Json::parse(text);
  if (j.is_null()) throw std::invalid_argument("configJson 反序列化失败。");
  return j.get<Config>();
}

// Compile-time description of one family for RegisterFamily: the name that goes into the operation
// names, the maintenance model, the client types and the progress slot. V2Se has to offer the same
// members, or the template does not compile for it.
struct V2 {
  static constexpr const char* kName = "KivoV2";
  static constexpr device::MaintenanceModel kModel = device::MaintenanceModel::KivoV2;
  using Client = kivo_v2::DeviceClientV2;
  using Pinger = kivo_v2::KivoV2Pinger;
  using ConfigClient = kivo_v2::KivoV2ConfigClient;
  using Config = kivo_v2::KivoV2DeviceConfig;
  using Calibration = kivo_v2::KivoV2CalibrationClient;
  using Monitor = kivo_v2::KivoV2MonitorClient;
  using BlOta = kivo_v2::KivoV2BlOtaClient;
  static std::optional<Json>& BlSlot(DeviceApi& api) { return api.Progress().KivoV2BlOta; }
};

struct V2Se {
  static constexpr const char* kName = "KivoV2SeGen2";
  static constexpr device::MaintenanceModel kModel = device::MaintenanceModel::KivoV2SeGen2;
  using Client = kivo_v2_se_gen2::DeviceClientV2SeGen2;
  using Pinger = kivo_v2_se_gen2::KivoV2SeGen2Pinger;
  using ConfigClient = kivo_v2_se_gen2::KivoV2SeGen2ConfigClient;
  using Config = kivo_v2_se_gen2::KivoV2SeGen2DeviceConfig;
  using Calibration = kivo_v2_se_gen2::KivoV2SeGen2CalibrationClient;
  using Monitor = kivo_v2_se_gen2::KivoV2SeGen2MonitorClient;
  using BlOta = kivo_v2_se_gen2::KivoV2SeGen2BlOtaClient;
  static std::optional<Json>& BlSlot(DeviceApi& api) { return api.Progress().KivoV2SeGen2BlOta; }
};

// Fixes the client type from the family, so callers name only M and the request type is deduced.
// The request is passed by reference and has to live until the returned task is done.
template <typename M, typename Request>
async::Task<void> SendOnce(device::IHidConnection& connection, const Request& request) {
  return SendOnceAsync<typename M::Client>(connection, request);
}

// The operations both families share, named "{verb}{family}{rest}".
template <typename M>
void RegisterFamily(OperationTable& t, DeviceApi& api) {
  // The family name goes in the middle: "Reboot" and "ToBootloaderAsync" give
  // RebootKivoV2ToBootloaderAsync for V2 and RebootKivoV2SeGen2ToBootloaderAsync for V2Se.
  auto add = [&t](const std::string& verb, const char* rest, const std::function<async::Task<Json>(const Args&)>& fn) {
    t.AddAsync(kGroup, verb + M::kName + rest, fn);
  };

  add("Ping", "Async", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // The reply object is returned as JSON text, so the page receives a string to parse.
    co_return Json(co_await M::Pinger::PingAsync(*c, seconds(5))).dump();
  });
  add("Get", "ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_return Json(co_await M::ConfigClient::GetConfigAsync(*c)).dump();
  });
  add("Set", "ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // Parsed in full before the client is called, so a bad configuration sends nothing to the
    // device.
    const auto config = ParseConfig<typename M::Config>(ArgString(a, 1, "configJson"));
    co_await M::ConfigClient::SetConfigAsync(*c, config);
    co_return Json();
  });
  add("Save", "ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await M::ConfigClient::SaveConfigAsync(*c);
    co_return Json();
  });
  add("Clear", "ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await M::ConfigClient::ClearConfigAsync(*c);
    co_return Json();
  });
  add("Is", "ConfigSavedAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // The answer is returned as a JSON value itself, not as text through dump.
    co_return Json(co_await M::ConfigClient::IsConfigSavedAsync(*c));
  });
  add("Restore", "ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await M::ConfigClient::RestoreConfigAsync(*c);
    co_return Json();
  });
  add("Get", "DebugAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // Zero or a negative timeoutMs becomes no value, which leaves the wait to the monitor client.
    const auto limit = ArgTimeoutMs(a, 1, "timeoutMs");
    co_return Json(co_await M::Monitor::GetDebugSnapshotAsync(*c, limit)).dump();
  });
  add("Calibrate", "KeysAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    auto ids = KeyIds(ArgString(a, 1, "keyIdsJson"));
    co_await M::Calibration::CalibrateKeysAsync(*c, std::move(ids));
    co_return Json();
  });
  add("Set", "MiddlePointAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    auto ids = KeyIds(ArgString(a, 1, "keyIdsJson"));
    co_await M::Calibration::SetMiddlePointAsync(*c, std::move(ids));
    co_return Json();
  });
  add("Flush", "AutoCalibrationAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await M::Calibration::FlushAutoCalibrationAsync(*c);
    co_return Json();
  });
  add("Get", "HallStatusAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_return Json(co_await M::Calibration::GetHallStatusAsync(*c)).dump();
  });
  add("Set", "DeviceEnabledAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // The request types here come from kivo_v3; M decides only which client sends them. A named
    // local keeps the request alive in this frame across the await.
    const kivo_v3::SetDeviceEnabledRequest request(ArgBool(a, 1, "enabled"));
    co_await SendOnce<M>(*c, request);
    co_return Json();
  });
  add("Rebind", "KeyboardAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const kivo_v3::RebindKeyboardRequest request;
    co_await SendOnce<M>(*c, request);
    co_return Json();
  });
  add("Start", "LedStreamAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const kivo_v3::LedStreamStartRequest request;
    co_await SendOnce<M>(*c, request);
    co_return Json();
  });
  add("Stop", "LedStreamAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const kivo_v3::LedStreamStopRequest request;
    co_await SendOnce<M>(*c, request);
    co_return Json();
  });
  add("Send", "LedFrameAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const kivo_v3::LedStreamFrameRequest request(base64::Decode(ArgString(a, 1, "base64Rgb")));
    co_await SendOnce<M>(*c, request);
    co_return Json();
  });

  // ---- maintenance ----
  add("Reboot", "ToBootloaderAsync", [&api](const Args& a) -> async::Task<Json> {
    const auto handle = ArgHandle(a);
    // Checked while the session is still in the table, so a bad product id leaves the handle
    // usable.
    const auto productId = static_cast<std::uint16_t>(ArgIntInRange(a, 1, "bootloaderProductId", 0, 0xFFFF));
    // The application session leaves the table before anything is sent.
    auto app = api.TakeSession(handle);
    if (!app) throw SessionNotOpen(handle);
    device::BootloaderSwitchHost host;
    host.Bridge = &api.Bridge();
    host.Logger = device::DefaultLogger();
    host.RegisterSession = [&api](std::shared_ptr<device::IHidConnection> c) { return api.AddSession(std::move(c)); };
    // Coroutine arguments as named values (g++ 12 destroys by-value temporaries twice).
    std::optional<std::string> noVersion;
    async::CancellationToken none;
    // No firmware version is supplied on this path, unlike the V3 reboot, which passes on the one
    // the page gives.
    const auto result =
        co_await device::SwitchToBootloaderAsync(M::kModel, std::move(app), noVersion, productId, host, none);
    co_return Json(result).dump();
  });
  add("Erase", "FirmwareAsync", [&api](const Args& a) -> async::Task<Json> {
    const auto handle = ArgHandle(a);
    auto c = api.TakeSession(handle);
    if (!c) throw SessionNotOpen(handle);
    try {
      async::TimeLimit limit(api.Executor(), milliseconds(500), {});
      typename M::Client client(*c);
      const kivo_v3::EraseFirmwareRequest erase;
      // The template keyword is required because Client depends on M; without it the < would be
      // read as less-than.
      co_await client.template SendAsync<device::OkResponse>(erase, limit.Token());
    } catch (...) {
      // The device resets into its bootloader instead of answering.
    }
    // Outside the handler because co_await is not allowed in a catch block, so it runs whether the
    // send succeeded, failed or ran past 500 ms. The result is null in each case.
    co_await c->DisposeAsync();
    co_return Json();
  });
  add("Upload", "BlAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    Bytes image = base64::Decode(ArgString(a, 1, "base64Image"));
    // The slot belongs to the DeviceApi, so the sink can hold this reference across the await.
    auto& slot = M::BlSlot(api);
    // Stored before the transfer starts and before image is moved from, while its size can still
    // be read.
    slot = Json(device::BlOtaProgress{device::BlOtaStage::Preparing, 0, static_cast<std::uint32_t>(image.size())});
    try {
      std::function<void(const device::BlOtaProgress&)> sink = [&slot](const device::BlOtaProgress& p) {
        slot = Json(p);
      };
      co_await M::BlOta::UploadBlAsync(*c, std::move(image), std::move(sink));
    } catch (...) {
      // Clears the record so the getter answers null after a failure; the error itself reaches the
      // caller through the rethrow.
      slot.reset();
      throw;
    }
    co_return Json();
  });
  // Synchronous, so it can run while the upload is suspended. After a success the last record
  // stays until the next upload replaces it.
  t.AddSync(kGroup, std::string("Get") + M::kName + "BlOtaProgress", [&api](const Args&) {
    const auto& slot = M::BlSlot(api);
    return slot ? Json(slot->dump()) : Json();
  });
}

}  // namespace

void RegisterKivoV2Exports(OperationTable& t, DeviceApi& api) {
  RegisterFamily<V2>(t, api);

  t.AddAsync(kGroup, "ResetKivoV2MiddlePointAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const auto target = TargetMiddle(ArgInt(a, 1, "targetMiddle"));
    auto ids = KeyIds(ArgString(a, 2, "keyIdsJson"));
    co_await kivo_v2::KivoV2CalibrationClient::ResetMiddlePointAsync(*c, target, std::move(ids));
    co_return Json();
  });
  t.AddAsync(kGroup, "SetKivoV2ActiveProfileAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // Passed on as a byte, unchecked, as the device has always taken it.
    const auto profile = static_cast<std::uint8_t>(ArgInt(a, 1, "profile"));
    co_await kivo_v2::KivoV2MacroClient::SetActiveProfileAsync(*c, profile);
    co_return Json();
  });
  t.AddAsync(kGroup, "GetKivoV2MacroAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // An index of 256 is refused here, before any client call.
    const auto index = static_cast<int>(ArgIntInRange(a, 1, "idx", 0, 255));
    co_return Json(co_await kivo_v2::KivoV2MacroClient::GetMacroAsync(*c, index)).dump();
  });
  t.AddAsync(kGroup, "SetKivoV2MacroAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const auto index = static_cast<int>(ArgIntInRange(a, 1, "idx", 0, 255));
    const std::string text = ArgString(a, 2, "instructionsJson");
    const Json j = text.empty() ? Json() : Json::parse(text);
    // Empty text and null are refused, but [] passes and gives an empty instruction list.
    if (j.is_null()) throw std::invalid_argument("instructionsJson 反序列化得到 null。");
    auto instructions = j.get<std::vector<kivo_v2::KivoV2MacroInstruction>>();
    co_await kivo_v2::KivoV2MacroClient::SetMacroAsync(*c, index, std::move(instructions));
    co_return Json();
  });
  t.AddAsync(kGroup, "DeleteKivoV2MacroAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const auto index = static_cast<int>(ArgIntInRange(a, 1, "idx", 0, 255));
    co_await kivo_v2::KivoV2MacroClient::DeleteMacroAsync(*c, index);
    co_return Json();
  });
  t.AddAsync(kGroup, "InjectKivoV2HidReportAsync", [&api](const Args& a) {
    // The lambda is no coroutine; it forwards a by reference, and the helper reads the arguments
    // before its first await.
    return InjectHidReportAsync<kivo_v2::DeviceClientV2, kivo_v2::InjectHidReportRequest>(
        api, a, "InjectHidReport 等响应超时 (500ms)。");
  });
}

void RegisterKivoV2SeGen2Exports(OperationTable& t, DeviceApi& api) {
  RegisterFamily<V2Se>(t, api);

  t.AddAsync(kGroup, "ResetKivoV2SeGen2MiddlePointAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // Every key is reset: the V2 SE takes a target only.
    const auto target = TargetMiddle(ArgInt(a, 1, "targetMiddle"));
    co_await kivo_v2_se_gen2::KivoV2SeGen2CalibrationClient::ResetMiddlePointAsync(*c, target);
    co_return Json();
  });
}

}  // namespace veltrix::exports
