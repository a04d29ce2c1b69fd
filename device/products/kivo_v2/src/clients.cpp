/*
 * Each operation sends one command to the device and turns the reply into a plain value. Most go
 * through the Send helper; ping and the debug snapshot build a DeviceClientV2 themselves so that
 * they can supply their own timeout text. Limits on macro slots and on the size of configurations
 * and scripts are checked before any bytes go out, while replies are decoded only after the
 * exchange has ended. The clients keep no state between calls, so the connection reference passed
 * in must stay valid until the returned task has finished. The bootloader upload hands the whole
 * sequence to a shared routine, steered by one constant rule set.
 */
#include "veltrix/kivo_v2/clients.hpp"

#include <stdexcept>
#include <string>

#include "veltrix/device/logger.hpp"

namespace veltrix::kivo_v2 {

using device::DefaultLogger;
using device::RecoverableDeviceErrorException;

namespace {
// A timeout given by the caller wins whatever its value, a zero one included; the fallback applies
// only when the optional is empty.
async::Duration Or(const OptionalTimeout& t, async::Duration fallback) { return t.value_or(fallback); }

// One command through the per-command sender on a fresh client.
template <typename TResponse = OkResponse, typename TRequest>
async::Task<TResponse> Send(IHidConnection& connection, TRequest request, async::Duration timeout,
                            async::CancellationToken cancellation) {
  // Send is no coroutine itself: it passes on the task made by the sender, so nothing here stays
  // alive across a suspension. The request is taken by value and moved on, which lets callers pass
  // temporaries, but the connection travels by reference.
  return device::SendCommandAsync<DeviceClientV2, TResponse>(connection, std::move(request), timeout, cancellation);
}
}  // namespace

// Ping takes a plain timeout rather than an optional one, so the caller must choose the limit;
// there is no default to fall back on.
async::Task<KivoV2PingResult> KivoV2Pinger::PingAsync(IHidConnection& connection, async::Duration timeout,
                                                      async::CancellationToken cancellation) {
  // Client and request are locals of this coroutine, so they live in its frame and outlast the
  // suspended exchange that uses them.
  DeviceClientV2 client(connection, DefaultLogger());
  PingRequest request;
  // The message is put together before the exchange starts, so it names the limit actually in
  // force: a 200 ms ping reports 200ms.
  PingResponse response = co_await device::SendWithLimitAsync<PingResponse>(
      client, request, timeout, "Ping 等响应超时 (" + device::Millis(timeout) + "ms)，设备未回包。", cancellation);
  // The cast keeps just the result part of the response, so callers don't depend on the type that
  // reads the wire format.
  co_return static_cast<KivoV2PingResult>(response);  // NOLINT(cppcoreguidelines-slicing): adds only its reader
}

// ---- configuration ----------------------------------------------------------

async::Task<KivoV2DeviceConfig> KivoV2ConfigClient::GetConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                                   async::CancellationToken cancellation) {
  // Decoding starts after Send has completed. A reply that arrives whole but does not parse
  // therefore surfaces as the recoverable error thrown by Parse, without Send repeating the
  // command.
  auto response =
      co_await Send<GetConfigResponse>(connection, GetConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
  co_return KivoV2DeviceConfig::Parse(response.CborData);
}

async::Task<void> KivoV2ConfigClient::SetConfigAsync(IHidConnection& connection, const KivoV2DeviceConfig& config,
                                                     OptionalTimeout timeout, async::CancellationToken cancellation) {
  // Encoding comes first because the size is known only from the finished CBOR. Encode itself
  // throws std::invalid_argument for a configuration that cannot be written, such as one with six
  // SOCD pairs in a profile.
  SetConfigRequest request(config.Encode());
  // The whole CBOR must fit the client's request buffer; a size equal to the buffer is still
  // accepted. The test has to stay ahead of the send below, which moves the request away.
  if (request.CborData.size() > static_cast<std::size_t>(DeviceClientV2::kRequestBufferSize)) {
    throw std::invalid_argument("SetConfig CBOR (" + std::to_string(request.CborData.size()) +
                                " 字节) 超过 DeviceClient 请求缓冲 (" +
                                std::to_string(DeviceClientV2::kRequestBufferSize) +
                                " 字节)。需要扩大 DeviceClientV2.RequestBufferSize 或者 schema 太胖。");
  }
  // With no response type named, Send expects an OkResponse, so finishing without an exception is
  // the only sign of success. The same holds for the other operations that return nothing.
  co_await Send(connection, std::move(request), Or(timeout, DefaultTimeout), cancellation);
}

async::Task<void> KivoV2ConfigClient::SaveConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                      async::CancellationToken cancellation) {
  co_await Send(connection, SaveConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
}

async::Task<void> KivoV2ConfigClient::ClearConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                       async::CancellationToken cancellation) {
  co_await Send(connection, ClearConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
}

async::Task<void> KivoV2ConfigClient::RestoreConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                         async::CancellationToken cancellation) {
  // This returns nothing of the restored configuration; a caller that needs the new values has to
  // read them with GetConfigAsync.
  co_await Send(connection, RestoreConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
}

async::Task<bool> KivoV2ConfigClient::IsConfigSavedAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                         async::CancellationToken cancellation) {
  // The query has its own default limit, separate from the DefaultTimeout of the other
  // configuration commands. An empty reply reads as not saved, because the response's reader
  // checks for a first byte before looking at it.
  auto r = co_await Send<IsConfigSavedResponse>(connection, IsConfigSavedRequest{}, Or(timeout, IsConfigSavedTimeout),
                                                cancellation);
  co_return r.IsSaved;
}

// ---- calibration --------------------------------------------------------------

async::Task<void> KivoV2CalibrationClient::CalibrateKeysAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                                              OptionalTimeout timeout,
                                                              async::CancellationToken cancellation) {
  // A missing key list and an empty one give the same request here, since the absent case is
  // replaced by empty bytes.
  co_await Send(connection, CalibrationKeyRequest(keyIds.value_or(Bytes{})), Or(timeout, CalibrationTimeout),
                cancellation);
}

async::Task<void> KivoV2CalibrationClient::SetMiddlePointAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                                               OptionalTimeout timeout,
                                                               async::CancellationToken cancellation) {
  co_await Send(connection, SetMiddlePointRequest(keyIds.value_or(Bytes{})), Or(timeout, CalibrationTimeout),
                cancellation);
}

async::Task<void> KivoV2CalibrationClient::ResetMiddlePointAsync(IHidConnection& connection,
                                                                 std::optional<std::uint16_t> targetMiddle,
                                                                 std::optional<Bytes> keyIds, OptionalTimeout timeout,
                                                                 async::CancellationToken cancellation) {
  // Both optionals are handed over unresolved, unlike the key lists of the two calls above, so the
  // request type decides how an absent target or list is encoded. Replacing them with defaults
  // here would take that distinction away.
  co_await Send(connection, ResetMiddlePointRequest(targetMiddle, std::move(keyIds)), Or(timeout, CalibrationTimeout),
                cancellation);
}

async::Task<void> KivoV2CalibrationClient::FlushAutoCalibrationAsync(IHidConnection& connection,
                                                                     OptionalTimeout timeout,
                                                                     async::CancellationToken cancellation) {
  co_await Send(connection, FlushAutoCaliRequest{}, Or(timeout, FlushTimeout), cancellation);
}

async::Task<KivoV2HallStatusSnapshot> KivoV2CalibrationClient::GetHallStatusAsync(
    IHidConnection& connection, OptionalTimeout timeout, async::CancellationToken cancellation) {
  // The snapshot is filled field by field from the response, so a field added to both types also
  // needs a line here or it keeps its default. Keys is moved, which is fine because the response
  // is not used again.
  auto r = co_await Send<GetHallStatusResponse>(connection, GetHallStatusRequest{}, Or(timeout, HallStatusTimeout),
                                                cancellation);
  KivoV2HallStatusSnapshot s;
  s.ConfigVersion = r.ConfigVersion;
  s.MidpointCalibrated = r.MidpointCalibrated;
  s.Keys = std::move(r.Keys);
  co_return s;
}

// ---- monitor ---------------------------------------------------------------------

async::Task<KivoV2DebugSnapshot> KivoV2MonitorClient::GetDebugSnapshotAsync(IHidConnection& connection,
                                                                            OptionalTimeout timeout,
                                                                            async::CancellationToken cancellation) {
  // As with ping, the client is built here so that the exchange runs under one limit with its own
  // text instead of going through Send.
  DeviceClientV2 client(connection, DefaultLogger());
  DebugRequest request;
  auto r = co_await device::SendWithLimitAsync<DebugResponse>(client, request, Or(timeout, DefaultTimeout),
                                                              "Debug 等响应超时（500ms）。", cancellation);
  // The try block covers parsing alone. Errors of the exchange pass through untouched, and just
  // the length complaint from Parse is translated.
  try {
    co_return KivoV2DebugSnapshot::Parse(r.Payload);
  } catch (const std::invalid_argument& e) {
    // A payload of the wrong length, say 23 bytes instead of 24, is reported as a recoverable
    // device error, because std::invalid_argument would suggest that the caller passed something
    // wrong.
    throw RecoverableDeviceErrorException(std::string("Debug 响应解析失败：") + e.what());
  }
}

// ---- macros ------------------------------------------------------------------------

void KivoV2MacroClient::ValidateIndex(int index) {
  // Valid slots run from 0 to kSlotCount - 1. The index stays an int up to this point so that
  // negative and large values can be seen and refused.
  if (index < 0 || index >= kSlotCount) {
    throw std::out_of_range("宏槽位索引 " + std::to_string(index) + " 越界，上限 " + std::to_string(kSlotCount));
  }
}

async::Task<KivoV2MacroScript> KivoV2MacroClient::GetMacroAsync(IHidConnection& connection, int index,
                                                                OptionalTimeout timeout,
                                                                async::CancellationToken cancellation) {
  // The check must come before the narrowing cast: an index of 256 would otherwise become 0 and
  // read the first slot.
  ValidateIndex(index);
  auto r = co_await Send<GetMacroResponse>(connection, GetMacroRequest(static_cast<std::uint8_t>(index)),
                                           Or(timeout, GetTimeout), cancellation);
  // The slot number in the result is the one the device reported, not the argument.
  co_return KivoV2MacroScript{r.Index, std::move(r.Instructions)};
}

async::Task<void> KivoV2MacroClient::SetMacroAsync(IHidConnection& connection, int index,
                                                   std::vector<KivoV2MacroInstruction> instructions,
                                                   OptionalTimeout timeout, async::CancellationToken cancellation) {
  ValidateIndex(index);
  // The count is tested before the payload size so that an overlong script gets the clearer
  // message; exactly kMaxInstructions is allowed.
  if (instructions.size() > kMaxInstructions) {
    throw std::invalid_argument("宏指令数 " + std::to_string(instructions.size()) + " 超过 64 上限。");
  }
  // One byte plus four for each instruction: 10 instructions take 41 bytes and 64 take 257. This
  // sum must follow the layout SetMacroRequest writes, or the buffer test below checks the wrong
  // size.
  const std::size_t payload = 1 + 4 * instructions.size();
  if (payload > static_cast<std::size_t>(DeviceClientV2::kRequestBufferSize)) {
    throw std::invalid_argument("SetMacro payload (" + std::to_string(payload) + " 字节) 超过 DeviceClient 请求缓冲 (" +
                                std::to_string(DeviceClientV2::kRequestBufferSize) + " 字节)。");
  }
  // The instructions are moved only now, after both checks have read their count.
  co_await Send(connection, SetMacroRequest(static_cast<std::uint8_t>(index), std::move(instructions)),
                Or(timeout, SetTimeout), cancellation);
}

async::Task<void> KivoV2MacroClient::DeleteMacroAsync(IHidConnection& connection, int index, OptionalTimeout timeout,
                                                      async::CancellationToken cancellation) {
  // As for reading and writing, the slot is checked before it is cut down to the single byte that
  // ClearMacroRequest sends.
  ValidateIndex(index);
  co_await Send(connection, ClearMacroRequest(static_cast<std::uint8_t>(index)), Or(timeout, DeleteTimeout),
                cancellation);
}

async::Task<void> KivoV2MacroClient::SetActiveProfileAsync(IHidConnection& connection, std::uint8_t profileIndex,
                                                           OptionalTimeout timeout,
                                                           async::CancellationToken cancellation) {
  co_await Send(connection, SetActiveProfileRequest(profileIndex), Or(timeout, ActiveProfileTimeout), cancellation);
}

// ---- bootloader update ---------------------------------------------------------------

const device::BlOtaRules& KivoV2BlOtaClient::Rules() {
  // The rules are built once, on first use, and live until the program ends. The upload can
  // therefore hold the returned reference across its suspensions; a local object would not give it
  // that.
  static const device::BlOtaRules rules = [] {
    device::BlOtaRules r;
    r.MaxSize = kMaxImageBytes;
    // This text is shown to the user when the size is refused. It explains that the limit counts
    // the converted binary, not the hex text, and points to the other upgrade path.
    r.SizeError =
        "16KB 上限。注意 16KB 是转换后的 .bin 大小不是 .hex 文本大小 (hex 约 3x bin)。"
        "看着像 user-app 固件 (~30-60KB) — user-app 升级请走「进入 Bootloader」,设备 reset 进 BL 模式 (PID 0xF003) "
        "后在 BL 升级页上传。";
    r.Align4 = true;
    r.BeginTimeout = seconds(3);
    r.BeginTimeoutMessage = "BlUpdateBegin 等响应超时 (设备擦 staging 慢)。";
    r.ChunkSize = kChunkBytes;
    r.WholeWords = true;
    return r;
  }();
  return rules;
}

async::Task<void> KivoV2BlOtaClient::UploadBlAsync(IHidConnection& connection, Bytes image,
                                                   std::function<void(const KivoV2BlOtaProgress&)> progress,
                                                   async::CancellationToken cancellation) {
  // The three request types fix the begin, data and commit commands used by the shared upload.
  // Image and progress callback are moved into it, so they are not available here afterwards.
  co_await device::UploadBlImageAsync<DeviceClientV2, BlUpdateBeginRequest, BlUpdateDataRequest, BlUpdateCommitRequest>(
      connection, std::move(image), Rules(), std::move(progress), cancellation);
}

}  // namespace veltrix::kivo_v2
