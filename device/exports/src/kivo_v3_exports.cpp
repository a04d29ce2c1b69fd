/*
 * Registers the calls for keys, lighting, macros, configuration and the screen of the V3. A
 * handler resolves the handle to a connection, turns the JSON arguments into typed values and
 * awaits either one of the kivo_v3 clients or, for short commands, SendOnce with DeviceClientV3.
 * Sessions are only borrowed here: none of these operations takes a handle out of the table. The
 * image upload also writes the ImageUpload slot, which a synchronous getter reads while the upload
 * is suspended. Handlers keep a reference to the DeviceApi, so it must outlive the table.
 */
#include "veltrix/common/base64.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/exports/arguments.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/kivo_v3/clients.hpp"

#include "inject.hpp"
#include "send_once.hpp"

namespace veltrix::exports {
namespace {

using namespace kivo_v3;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kGroup = "HidExports";

// An array of key ids, one byte each. Null, blank text or [] give no ids.
Bytes ParseKeyIdsJson(const std::string& text) {
  Bytes ids;
  // Blank text returns before the parser, which would reject it.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return ids;
  const Json j = Json::parse(text);
  if (j.is_null()) return ids;
  if (!j.is_array()) throw ArgumentError("argument keyIdsJson must be an array of key ids");
  for (const auto& v : j) {
    // Integers only, checked before get: [0, 255] gives two bytes, while 256, -1 or 1.0 throws and
    // no partial list is returned.
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
      throw ArgumentRangeError("argument keyIdsJson out of range: " + v.dump() + " (allowed 0-255)");
    }
    ids.push_back(static_cast<std::uint8_t>(v.get<int>()));
  }
  return ids;
}

// Like ParseKeyIdsJson, but an absent list stays absent ("all keys").
std::optional<Bytes> ParseKeyIdsJsonOrNull(const std::string& text) {
  auto ids = ParseKeyIdsJson(text);
  // Blank text, null and [] all end here as no value.
  if (ids.empty()) return std::nullopt;
  return ids;
}

template <typename Request>
async::Task<void> SendOnce(device::IHidConnection& connection, const Request& request) {
  // Returns the task without awaiting it, so the connection and the request, both references, must
  // live until the caller's await ends.
  return SendOnceAsync<DeviceClientV3>(connection, request);
}

// Runs `op` with the progress slot set to `initial` first, replaced by
// `op`'s reports, cleared when it fails.
template <typename Op>
async::Task<Json> WithProgress(std::optional<Json>& slot, Json initial, Op op) {
  // Replaces the record of an earlier run before op starts, so a poll does not show a stale one.
  slot = std::move(initial);
  try {
    std::function<void(const Json&)> report = [&slot](const Json& r) { slot = r; };
    // Awaiting inside the try matters: returning op's task unawaited would let its failure pass by
    // the handler and leave the slot filled.
    co_return co_await op(std::move(report));
  } catch (...) {
    slot.reset();
    throw;
  }
}

}  // namespace

void RegisterKivoV3Exports(OperationTable& t, DeviceApi& api) {
  // Captures t by reference and is used only during registration; fn is moved on into the table.
  auto add = [&t](const char* name, std::function<async::Task<Json>(const Args&)> fn) {
    t.AddAsync(kGroup, name, std::move(fn));
  };

  add("PingKivoV3Async", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // The reply goes back as JSON text in a string, not as a nested object.
    co_return Json(co_await KivoV3Pinger::PingAsync(*c, seconds(5))).dump();
  });
  add("GetKivoV3ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_return Json(co_await KivoV3ConfigClient::GetConfigAsync(*c)).dump();
  });
  add("SetKivoV3ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const std::string text = ArgString(a, 1, "configJson");
    // Absent, null and empty arguments become JSON null here and are refused below, so no
    // configuration is sent for them.
    const Json j = text.empty() ? Json() : Json::parse(text);
    if (j.is_null()) throw std::invalid_argument("configJson 反序列化得到 null。");
    co_await KivoV3ConfigClient::SetConfigAsync(*c, j.get<KivoV3DeviceConfig>());
    co_return Json();
  });
  add("SaveKivoV3ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await KivoV3ConfigClient::SaveConfigAsync(*c);
    co_return Json();
  });
  add("ClearKivoV3ConfigAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await KivoV3ConfigClient::ClearConfigAsync(*c);
    co_return Json();
  });
  add("GetKivoV3DebugAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // A timeoutMs of 0 or less selects the client's default, since ArgTimeoutMs gives no value for
    // it.
    const async::Duration limit = ArgTimeoutMs(a, 1, "timeoutMs").value_or(KivoV3MonitorClient::DefaultTimeout);
    co_return Json(co_await KivoV3MonitorClient::GetDebugSnapshotAsync(*c, limit)).dump();
  });
  add("CalibrateKivoV3KeysAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // An empty list arrives at the client as a present, zero-length list, not as no value;
    // ResetKivoV3MiddlePointAsync converts it to no value instead.
    std::optional<Bytes> ids = ParseKeyIdsJson(ArgString(a, 1, "keyIdsJson"));
    co_await KivoV3CalibrationClient::CalibrateKeysAsync(*c, std::move(ids));
    co_return Json();
  });
  add("SetKivoV3MiddlePointAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    std::optional<Bytes> ids = ParseKeyIdsJson(ArgString(a, 1, "keyIdsJson"));
    co_await KivoV3CalibrationClient::SetMiddlePointAsync(*c, std::move(ids));
    co_return Json();
  });
  add("ResetKivoV3MiddlePointAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const auto target = ArgInt(a, 1, "targetMiddle");
    std::optional<std::uint16_t> middle;
    // A negative target leaves middle without a value, 0 is kept as a target, and 70000 is clamped
    // to 65535, since a bare cast would give 4464.
    if (target >= 0) middle = static_cast<std::uint16_t>(std::min<std::int64_t>(target, 65535));
    std::optional<Bytes> ids = ParseKeyIdsJsonOrNull(ArgString(a, 2, "keyIdsJson"));
    co_await KivoV3CalibrationClient::ResetMiddlePointAsync(*c, middle, std::move(ids));
    co_return Json();
  });
  add("FlushKivoV3AutoCalibrationAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await KivoV3CalibrationClient::FlushAutoCalibrationAsync(*c);
    co_return Json();
  });
  add("GetKivoV3HallStatusAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_return Json(co_await KivoV3CalibrationClient::GetHallStatusAsync(*c)).dump();
  });
  add("SetKivoV3ActiveProfileAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // The range check makes the cast lossless: 255 passes and 256 is refused.
    const auto profile = static_cast<std::uint8_t>(ArgIntInRange(a, 1, "profile", 0, 255));
    // The temporary request lives to the end of the full expression, which includes the await, so
    // SendOnce can take it by reference.
    co_await SendOnce(*c, SetActiveProfileRequest(profile));
    co_return Json();
  });
  add("SetKivoV3DeviceEnabledAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await SendOnce(*c, SetDeviceEnabledRequest(ArgBool(a, 1, "enabled")));
    co_return Json();
  });
  add("RebindKivoV3KeyboardAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await SendOnce(*c, RebindKeyboardRequest{});
    co_return Json();
  });
  add("GetKivoV3MacroAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const auto index = static_cast<int>(ArgIntInRange(a, 1, "macroIndex", 0, 255));
    co_return Json(co_await KivoV3MacroClient::GetMacroAsync(*c, index)).dump();
  });
  add("SetKivoV3MacroAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // Checked before the instructions are parsed, so a bad index is the error reported when both
    // are wrong.
    const auto index = static_cast<int>(ArgIntInRange(a, 1, "macroIndex", 0, 255));
    const std::string text = ArgString(a, 2, "instructionsJson");
    const Json j = text.empty() ? Json() : Json::parse(text);
    if (j.is_null()) throw std::invalid_argument("instructionsJson 反序列化得到 null。");
    // An empty array is not null, so it passes on an empty instruction list.
    co_await KivoV3MacroClient::SetMacroAsync(*c, index, j.get<std::vector<KivoV3MacroInstruction>>());
    co_return Json();
  });
  add("DeleteKivoV3MacroAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const auto index = static_cast<int>(ArgIntInRange(a, 1, "macroIndex", 0, 255));
    co_await KivoV3MacroClient::DeleteMacroAsync(*c, index);
    co_return Json();
  });
  add("InjectKivoV3HidReportAsync", [&api](const Args& a) {
    // The two types choose the sending client and the request; the text becomes the error message
    // when the helper's limit expires.
    return InjectHidReportAsync<DeviceClientV3, InjectHidReportRequest>(api, a,
                                                                        "InjectHidReport 等响应超时（500ms）。");
  });
  add("StartKivoV3LedStreamAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await SendOnce(*c, LedStreamStartRequest{});
    co_return Json();
  });
  add("StopKivoV3LedStreamAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await SendOnce(*c, LedStreamStopRequest{});
    co_return Json();
  });
  add("SendKivoV3LedFrameAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await SendOnce(*c, LedStreamFrameRequest(base64::Decode(ArgString(a, 1, "base64Rgb"))));
    co_return Json();
  });

  // ---- screen ----
  add("GetKivoV3ImageInfoAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_return Json(co_await KivoV3ScreenClient::GetImageInfoAsync(*c)).dump();
  });
  add("UploadKivoV3ImageAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    Bytes jpeg = base64::Decode(ArgString(a, 1, "base64Jpeg"));
    // Arguments of coroutines are named locals: g++ 12 destroys by-value
    // coroutine arguments made from temporaries twice.
    Json initial =
        KivoV3ImageUploadProgress{KivoV3ImageUploadStage::Preparing, 0, static_cast<std::uint32_t>(jpeg.size())};
    // c and jpeg are captured by reference; they live in this frame, which waits at the await
    // below until the upload ends.
    std::function<async::Task<Json>(std::function<void(const Json&)>)> upload =
        [&](std::function<void(const Json&)> report) -> async::Task<Json> {
      KivoV3UploadProgressHandler onProgress = [report](const KivoV3ImageUploadProgress& p) { report(Json(p)); };
      // jpeg is moved away here, which is why the first record took its size beforehand.
      co_await KivoV3ScreenClient::UploadImageAsync(*c, std::move(jpeg), std::move(onProgress));
      co_return Json();
    };
    co_return co_await WithProgress(api.Progress().ImageUpload, std::move(initial), std::move(upload));
  });
  t.AddSync(kGroup, "GetKivoV3ImageUploadProgress", [&api](const Args&) {
    // Null before the first upload and after a failed one; after a success the final record stays
    // until the next upload.
    const auto& slot = api.Progress().ImageUpload;
    return slot ? Json(slot->dump()) : Json();
  });
  add("DownloadKivoV3ImageAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    // Zero or less means the size is not known and is passed on as no value; 5000000000 becomes
    // 4294967295.
    const auto known = ArgInt(a, 1, "knownSize");
    std::optional<std::uint32_t> size;
    // Anything past 32 bits is still too large: the client refuses it rather than reading a cut size.
    if (known > 0) size = static_cast<std::uint32_t>(std::min<std::int64_t>(known, UINT32_MAX));
    const Bytes image = co_await KivoV3ScreenClient::DownloadImageAsync(*c, {}, size);
    // An empty image gives an empty string, not null; otherwise the page gets Base64 text.
    co_return image.empty() ? std::string() : base64::Encode(image);
  });
  add("StartKivoV3ScreenStreamAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await KivoV3ScreenClient::StartScreenStreamAsync(*c);
    co_return Json();
  });
  add("StopKivoV3ScreenStreamAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    co_await KivoV3ScreenClient::StopScreenStreamAsync(*c);
    co_return Json();
  });
}

}  // namespace veltrix::exports
