/*
 * Implements the operations as coroutines that build a request, await the exchange and convert the
 * answer. Most go through Send, which applies the shared per-command sender; ping and debug build
 * their own client so they can supply their own timeout text. Configuration and debug payloads are
 * then parsed by their record types, and the bootloader upload hands its rules and request types
 * to the shared uploader.
 */
#include "veltrix/kivo_v2_se_gen2/clients.hpp"

#include <stdexcept>
#include <string>

#include "veltrix/device/logger.hpp"

namespace veltrix::kivo_v2_se_gen2 {

using device::DefaultLogger;
using device::RecoverableDeviceErrorException;

namespace {
// Only an empty optional takes the fallback; an explicit zero is passed on as zero.
async::Duration Or(const OptionalTimeout& t, async::Duration fallback) { return t.value_or(fallback); }

// One command through the per-command sender on a fresh client.
template <typename TResponse = OkResponse, typename TRequest>
async::Task<TResponse> Send(IHidConnection& connection, TRequest request, async::Duration timeout,
                            async::CancellationToken cancellation) {
  // Send is a plain function, not a coroutine, so its parameters are gone once it has returned the
  // task. The request is therefore moved onward instead of being kept here.
  return device::SendCommandAsync<DeviceClientV2SeGen2, TResponse>(connection, std::move(request), timeout,
                                                                   cancellation);
}
}  // namespace

async::Task<KivoV2SeGen2PingResult> KivoV2SeGen2Pinger::PingAsync(IHidConnection& connection, async::Duration timeout,
                                                                  async::CancellationToken cancellation) {
  // The client and the request live in the coroutine frame, so they stay valid while the exchange
  // is suspended.
  DeviceClientV2SeGen2 client(connection, DefaultLogger());
  PingRequest request;
  PingResponse response = co_await device::SendWithLimitAsync<PingResponse>(
      client, request, timeout, "Ping 等响应超时 (" + device::Millis(timeout) + "ms)，设备未回包。", cancellation);
  co_return static_cast<KivoV2SeGen2PingResult>(response);  // NOLINT(cppcoreguidelines-slicing): adds only its reader
}

// ---- configuration ----------------------------------------------------------

async::Task<KivoV2SeGen2DeviceConfig> KivoV2SeGen2ConfigClient::GetConfigAsync(IHidConnection& connection,
                                                                               OptionalTimeout timeout,
                                                                               async::CancellationToken cancellation) {
  // The response type must be named here, since Send otherwise expects an OkResponse.
  auto response =
      co_await Send<GetConfigResponse>(connection, GetConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
  // Bytes that arrive but cannot be decoded throw RecoverableDeviceErrorException from Parse, so a
  // bad answer is reported as a device error.
  co_return KivoV2SeGen2DeviceConfig::Parse(response.CborData);
}

async::Task<void> KivoV2SeGen2ConfigClient::SetConfigAsync(IHidConnection& connection,
                                                           const KivoV2SeGen2DeviceConfig& config,
                                                           OptionalTimeout timeout,
                                                           async::CancellationToken cancellation) {
  // Encoding comes first, so a ragged key map throws std::invalid_argument before the device sees
  // anything.
  SetConfigRequest request(config.Encode());
  // Compares the finished CBOR, because its size depends on the number of profiles, colours and
  // curves. Exactly 1024 bytes pass this check and 1025 throw. The curve tables count as well,
  // although they are derived from the pool.
  if (request.CborData.size() > static_cast<std::size_t>(DeviceClientV2SeGen2::kRequestBufferSize)) {
    throw std::invalid_argument("SetConfig CBOR (" + std::to_string(request.CborData.size()) +
                                " 字节) 超过 DeviceClient 请求缓冲 (" +
                                std::to_string(DeviceClientV2SeGen2::kRequestBufferSize) +
                                " 字节)。需要扩大 DeviceClientV2SeGen2.RequestBufferSize 或者 schema 太胖。");
  }
  co_await Send(connection, std::move(request), Or(timeout, DefaultTimeout), cancellation);
}

async::Task<void> KivoV2SeGen2ConfigClient::SaveConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                            async::CancellationToken cancellation) {
  // The request carries no configuration, so changes held only by the caller must go through
  // SetConfigAsync first.
  co_await Send(connection, SaveConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
}

async::Task<void> KivoV2SeGen2ConfigClient::ClearConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                             async::CancellationToken cancellation) {
  co_await Send(connection, ClearConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
}

async::Task<void> KivoV2SeGen2ConfigClient::RestoreConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                               async::CancellationToken cancellation) {
  // Nothing is caught here: a disconnect during the restore reaches the caller as an exception,
  // even though the command may have been carried out.
  co_await Send(connection, RestoreConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
}

async::Task<bool> KivoV2SeGen2ConfigClient::IsConfigSavedAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                               async::CancellationToken cancellation) {
  // Uses the short 500 ms limit unless the caller gives one, so this query fails sooner than the
  // 5-second configuration commands.
  auto r = co_await Send<IsConfigSavedResponse>(connection, IsConfigSavedRequest{}, Or(timeout, IsConfigSavedTimeout),
                                                cancellation);
  co_return r.IsSaved;
}

// ---- calibration --------------------------------------------------------------

async::Task<void> KivoV2SeGen2CalibrationClient::CalibrateKeysAsync(IHidConnection& connection,
                                                                    std::optional<Bytes> keyIds,
                                                                    OptionalTimeout timeout,
                                                                    async::CancellationToken cancellation) {
  // value_or turns a missing list into an empty one, because the request takes plain Bytes. Ids
  // are passed on unchecked, in the caller's order.
  co_await Send(connection, CalibrationKeyRequest(keyIds.value_or(Bytes{})), Or(timeout, CalibrationTimeout),
                cancellation);
}

async::Task<void> KivoV2SeGen2CalibrationClient::SetMiddlePointAsync(IHidConnection& connection,
                                                                     std::optional<Bytes> keyIds,
                                                                     OptionalTimeout timeout,
                                                                     async::CancellationToken cancellation) {
  co_await Send(connection, SetMiddlePointRequest(keyIds.value_or(Bytes{})), Or(timeout, CalibrationTimeout),
                cancellation);
}

async::Task<void> KivoV2SeGen2CalibrationClient::ResetMiddlePointAsync(IHidConnection& connection,
                                                                       std::optional<std::uint16_t> targetMiddle,
                                                                       OptionalTimeout timeout,
                                                                       async::CancellationToken cancellation) {
  // The optional is handed over as it is, so a missing target stays distinct from a target of 0:
  // the first sends no payload, the second sends two bytes.
  co_await Send(connection, ResetMiddlePointRequest(targetMiddle), Or(timeout, CalibrationTimeout), cancellation);
}

async::Task<void> KivoV2SeGen2CalibrationClient::FlushAutoCalibrationAsync(IHidConnection& connection,
                                                                           OptionalTimeout timeout,
                                                                           async::CancellationToken cancellation) {
  co_await Send(connection, FlushAutoCaliRequest{}, Or(timeout, FlushTimeout), cancellation);
}

async::Task<KivoV2SeGen2HallStatusSnapshot> KivoV2SeGen2CalibrationClient::GetHallStatusAsync(
    IHidConnection& connection, OptionalTimeout timeout, async::CancellationToken cancellation) {
  auto r = co_await Send<GetHallStatusResponse>(connection, GetHallStatusRequest{}, Or(timeout, HallStatusTimeout),
                                                cancellation);
  // Copies the answer field by field into the public snapshot, which keeps the wire response type
  // out of the interface. A field added to the snapshot has to be copied here too, or it keeps its
  // default.
  KivoV2SeGen2HallStatusSnapshot s;
  s.ConfigVersion = r.ConfigVersion;
  s.MidpointCalibrated = r.MidpointCalibrated;
  // r is a local that is not used again, so its key list can be moved instead of copied.
  s.Keys = std::move(r.Keys);
  co_return s;
}

// ---- monitor ---------------------------------------------------------------------

async::Task<KivoV2SeGen2DebugSnapshot> KivoV2SeGen2MonitorClient::GetDebugSnapshotAsync(
    IHidConnection& connection, OptionalTimeout timeout, async::CancellationToken cancellation) {
  DeviceClientV2SeGen2 client(connection, DefaultLogger());
  DebugRequest request;
  // Awaited outside the try block below, so an std::invalid_argument from the exchange itself
  // would not be reported as a parsing failure.
  auto r = co_await device::SendWithLimitAsync<DebugResponse>(client, request, Or(timeout, DefaultTimeout),
                                                              "Debug 等响应超时（500ms）。", cancellation);
  try {
    // The operand is evaluated inside the try block, so a payload shorter than 18 bytes is caught
    // here.
    co_return KivoV2SeGen2DebugSnapshot::Parse(r.Payload);
  } catch (const std::invalid_argument& e) {
    // Turns the parser's std::invalid_argument into the device error that callers of these
    // operations expect, and keeps its text with the actual length.
    throw RecoverableDeviceErrorException(std::string("Debug 响应解析失败：") + e.what());
  }
}

// ---- bootloader update ---------------------------------------------------------------

const device::BlOtaRules& KivoV2SeGen2BlOtaClient::Rules() {
  // Built once, on the first call, and then shared. C++ makes this initialisation thread-safe, and
  // the static lifetime lets UploadBlAsync pass a reference into a coroutine.
  static const device::BlOtaRules rules = [] {
    device::BlOtaRules r;
    r.MaxSize = kMaxImageBytes;
    // Tells the user that the limit applies to the converted binary, about a third of the hex
    // text, and that a larger image is probably application firmware, which is uploaded in
    // bootloader mode.
    r.SizeError =
        "16KB 上限。注意 16KB 是转换后的 .bin 大小不是 .hex 文本大小 (hex 约 3x bin)。"
        "看着像 user-app 固件 (~28-37KB) — user-app 升级请走「进入 Bootloader」,设备 reset 进 BL 模式 (PID 0xF007) "
        "后在 BL 升级页上传。";
    r.Align4 = true;
    // Allows for the slow erase named in the message below, which the device performs before it
    // answers the begin request.
    r.BeginTimeout = seconds(5);
    r.BeginTimeoutMessage = "BlUpdateBegin 等响应超时 (设备擦 BL 慢)。";
    // At 56 bytes a chunk, a full 16384-byte image comes to 292 whole chunks and a last one of 32
    // bytes.
    r.ChunkSize = kChunkBytes;
    r.WholeWords = true;
    return r;
  }();
  return rules;
}

async::Task<void> KivoV2SeGen2BlOtaClient::UploadBlAsync(IHidConnection& connection, Bytes image,
                                                         std::function<void(const KivoV2SeGen2BlOtaProgress&)> progress,
                                                         async::CancellationToken cancellation) {
  // The template arguments choose the client and the begin, data and commit requests; the sequence
  // itself belongs to the shared uploader. Image and progress are moved because this function does
  // not use them again.
  co_await device::UploadBlImageAsync<DeviceClientV2SeGen2, BlUpdateBeginRequest, BlUpdateDataRequest,
                                      BlUpdateCommitRequest>(connection, std::move(image), Rules(), std::move(progress),
                                                             cancellation);
}

}  // namespace veltrix::kivo_v2_se_gen2
