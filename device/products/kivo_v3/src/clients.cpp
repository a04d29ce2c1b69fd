/*
 * Talks to the device for one caller-facing operation at a time: each method builds a request,
 * sends it over the given HID connection under a time limit or the caller's token, and turns the
 * reply into a plain result. Short commands go through Send, while ping, debug and image work
 * create a DeviceClientV3 directly so that they can word their own timeout text or reuse one
 * client for many packets. Input is checked before anything is sent. The connection is held by
 * reference across awaits, so it must outlive the returned task. Image transfers are the only
 * multi-step operations, and their packets must go in offset order.
 */
#include "veltrix/kivo_v3/clients.hpp"

#include <stdexcept>
#include <string>

#include "veltrix/async/delay.hpp"

namespace veltrix::kivo_v3 {

using device::DefaultLogger;
using device::RecoverableDeviceErrorException;

namespace {
// Only an absent timeout takes the fallback. An explicit zero is a value, so it is passed on as
// zero.
async::Duration Or(const OptionalTimeout& t, async::Duration fallback) { return t.value_or(fallback); }

// One command through the per-command sender on a fresh client.
template <typename TResponse = OkResponse, typename TRequest>
async::Task<TResponse> Send(IHidConnection& connection, TRequest request, async::Duration timeout,
                            async::CancellationToken cancellation) {
  // Send is no coroutine itself; it hands back the task of SendCommandAsync. The request is moved
  // in because the local parameter is gone once this function returns, long before the awaited
  // work ends.
  return device::SendCommandAsync<DeviceClientV3, TResponse>(connection, std::move(request), timeout, cancellation);
}
}  // namespace

// ---- ping --------------------------------------------------------------------

async::Task<KivoV3PingResult> KivoV3Pinger::PingAsync(IHidConnection& connection, async::Duration timeout,
                                                      async::CancellationToken cancellation) {
  // Client and request live in the coroutine frame, so they stay valid while the await below is
  // suspended.
  DeviceClientV3 client(connection, DefaultLogger());
  PingRequest request;
  PingResponse response = co_await device::SendWithLimitAsync<PingResponse>(
      client, request, timeout, "Ping 等响应超时 (" + device::Millis(timeout) + "ms)，设备未回包。", cancellation);
  co_return static_cast<KivoV3PingResult>(response);  // NOLINT(cppcoreguidelines-slicing): adds only its reader
}

// ---- configuration -------------------------------------------------------------

async::Task<KivoV3DeviceConfig> KivoV3ConfigClient::GetConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                                   async::CancellationToken cancellation) {
  // DeviceClientV3's retry loop is finished when this await returns. A CBOR failure in Parse on
  // the next line therefore reaches the caller at once, without another attempt.
  auto response =
      co_await Send<GetConfigResponse>(connection, GetConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
  co_return KivoV3DeviceConfig::Parse(response.CborData);
}

// Sends the configuration only; SaveConfigAsync is a separate command that the caller issues when
// it wants one. The config is read through a reference and encoded before the first await, so
// later steps work on the encoded bytes alone.
async::Task<void> KivoV3ConfigClient::SetConfigAsync(IHidConnection& connection, const KivoV3DeviceConfig& config,
                                                     OptionalTimeout timeout, async::CancellationToken cancellation) {
  SetConfigRequest request(config.Encode());
  // The encoded size depends on the number of layers and their contents, so it can be judged only
  // after Encode. Refusing here gives an error that names both sizes, before any packet leaves. A
  // blob exactly as large as the buffer passes.
  if (request.CborData.size() > static_cast<std::size_t>(DeviceClientV3::kRequestBufferSize)) {
    throw std::invalid_argument("SetConfig CBOR (" + std::to_string(request.CborData.size()) +
                                " 字节) 超过 DeviceClient 请求缓冲 (" +
                                std::to_string(DeviceClientV3::kRequestBufferSize) +
                                " 字节)。需要扩大 DeviceClientV3.RequestBufferSize 或者 schema 太胖。");
  }
  co_await Send(connection, std::move(request), Or(timeout, DefaultTimeout), cancellation);
}

async::Task<void> KivoV3ConfigClient::SaveConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                      async::CancellationToken cancellation) {
  co_await Send(connection, SaveConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
}

async::Task<void> KivoV3ConfigClient::ClearConfigAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                       async::CancellationToken cancellation) {
  co_await Send(connection, ClearConfigRequest{}, Or(timeout, DefaultTimeout), cancellation);
}

// ---- calibration -----------------------------------------------------------------

async::Task<void> KivoV3CalibrationClient::CalibrateKeysAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                                              OptionalTimeout timeout,
                                                              async::CancellationToken cancellation) {
  // A missing list becomes an empty one, and WriteKeyIds sends an empty list as the single byte
  // 0xFF. Absent and empty therefore look the same on the wire. Calibration has its own default
  // limit, separate from that of the configuration commands.
  co_await Send(connection, CalibrationKeyRequest(keyIds.value_or(Bytes{})), Or(timeout, CalibrationTimeout),
                cancellation);
}

async::Task<void> KivoV3CalibrationClient::SetMiddlePointAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                                               OptionalTimeout timeout,
                                                               async::CancellationToken cancellation) {
  // Key ids follow the same convention as in CalibrateKeysAsync: none given means a payload of one
  // 0xFF byte.
  co_await Send(connection, SetMiddlePointRequest(keyIds.value_or(Bytes{})), Or(timeout, CalibrationTimeout),
                cancellation);
}

async::Task<void> KivoV3CalibrationClient::ResetMiddlePointAsync(IHidConnection& connection,
                                                                 std::optional<std::uint16_t> targetMiddle,
                                                                 std::optional<Bytes> keyIds, OptionalTimeout timeout,
                                                                 async::CancellationToken cancellation) {
  // Both optionals are handed over unresolved, since the request's payload depends on whether a
  // target is present. Replacing an absent target with 0 here would turn an empty payload into a
  // two-byte one.
  co_await Send(connection, ResetMiddlePointRequest(targetMiddle, std::move(keyIds)), Or(timeout, CalibrationTimeout),
                cancellation);
}

async::Task<void> KivoV3CalibrationClient::FlushAutoCalibrationAsync(IHidConnection& connection,
                                                                     OptionalTimeout timeout,
                                                                     async::CancellationToken cancellation) {
  co_await Send(connection, FlushAutoCaliRequest{}, Or(timeout, FlushTimeout), cancellation);
}

async::Task<KivoV3HallStatusSnapshot> KivoV3CalibrationClient::GetHallStatusAsync(
    IHidConnection& connection, OptionalTimeout timeout, async::CancellationToken cancellation) {
  // The reply was already split into key records by GetHallStatusResponse::ReadFrom. What remains
  // is to move them into the snapshot, which has no tie to the response type.
  auto r = co_await Send<GetHallStatusResponse>(connection, GetHallStatusRequest{}, Or(timeout, HallStatusTimeout),
                                                cancellation);
  KivoV3HallStatusSnapshot s;
  s.ConfigVersion = r.ConfigVersion;
  s.MidpointCalibrated = r.MidpointCalibrated;
  s.Keys = std::move(r.Keys);
  co_return s;
}

// ---- monitor -----------------------------------------------------------------------

async::Task<KivoV3DebugSnapshot> KivoV3MonitorClient::GetDebugSnapshotAsync(IHidConnection& connection,
                                                                            OptionalTimeout timeout,
                                                                            async::CancellationToken cancellation) {
  DeviceClientV3 client(connection, DefaultLogger());
  DebugRequest request;
  // The text names 500 ms whatever limit was set.
  auto r = co_await device::SendWithLimitAsync<DebugResponse>(client, request, Or(timeout, DefaultTimeout),
                                                              "Debug 等响应超时（500ms）。", cancellation);
  // Only the parsing sits inside the try, so timeouts and cancellation from the await keep their
  // own types. Parse reports a bad length as invalid_argument, which would look like a caller's
  // mistake; here the bytes came from the device, so it becomes a device error.
  try {
    co_return KivoV3DebugSnapshot::Parse(r.Payload);
  } catch (const std::invalid_argument& e) {
    throw RecoverableDeviceErrorException(std::string("Debug 响应解析失败：") + e.what());
  }
}

// ---- macros ------------------------------------------------------------------------

void KivoV3MacroClient::ValidateIndex(int index) {
  // Must run before the index is narrowed to one byte. Without it, 256 would become slot 0 and -1
  // would become slot 255, and a set or delete would hit a slot nobody asked for. The upper bound
  // is exclusive: kSlotCount itself is refused.
  if (index < 0 || index >= kSlotCount) {
    throw std::out_of_range("宏槽位索引 " + std::to_string(index) + " 越界，上限 " + std::to_string(kSlotCount));
  }
}

async::Task<KivoV3MacroScript> KivoV3MacroClient::GetMacroAsync(IHidConnection& connection, int index,
                                                                OptionalTimeout timeout,
                                                                async::CancellationToken cancellation) {
  ValidateIndex(index);
  auto r = co_await Send<GetMacroResponse>(connection, GetMacroRequest(static_cast<std::uint8_t>(index)),
                                           Or(timeout, GetTimeout), cancellation);
  // The index comes from the reply, not from the argument, so the script carries the slot the
  // device says it answered for.
  co_return KivoV3MacroScript{r.Index, std::move(r.Instructions)};
}

async::Task<void> KivoV3MacroClient::SetMacroAsync(IHidConnection& connection, int index,
                                                   std::vector<KivoV3MacroInstruction> instructions,
                                                   OptionalTimeout timeout, async::CancellationToken cancellation) {
  ValidateIndex(index);
  // An empty list passes and gives a payload of just the index byte. Each instruction adds four
  // bytes, so 64 of them, the limit named in the message, make 1 + 4 * 64 = 257 bytes.
  if (instructions.size() > kMaxInstructions) {
    throw std::invalid_argument("宏指令数 " + std::to_string(instructions.size()) + " 超过 64 上限。");
  }
  co_await Send(connection, SetMacroRequest(static_cast<std::uint8_t>(index), std::move(instructions)),
                Or(timeout, SetTimeout), cancellation);
}

async::Task<void> KivoV3MacroClient::DeleteMacroAsync(IHidConnection& connection, int index, OptionalTimeout timeout,
                                                      async::CancellationToken cancellation) {
  ValidateIndex(index);
  co_await Send(connection, DeleteMacroRequest(static_cast<std::uint8_t>(index)), Or(timeout, DeleteTimeout),
                cancellation);
}

// ---- screen ------------------------------------------------------------------------

std::uint32_t KivoV3ScreenClient::Checksum(ByteSpan bytes) {
  // Plain byte sum, modulo 2^32: bytes 1, 2 and 255 give 258. An image of 32768 bytes can reach at
  // most 32768 * 255 = 8355840, so no wrap occurs at the size limit named in the messages.
  // UploadImageAsync sends it as the last step.
  std::uint32_t sum = 0;
  for (auto b : bytes) sum += b;
  return sum;
}

async::Task<KivoV3ImageInfo> KivoV3ScreenClient::GetImageInfoAsync(IHidConnection& connection, OptionalTimeout timeout,
                                                                   async::CancellationToken cancellation) {
  DeviceClientV3 client(connection, DefaultLogger());
  ImageGetInfoRequest request;
  auto r = co_await device::SendWithLimitAsync<ImageGetInfoResponse>(client, request, Or(timeout, InfoTimeout),
                                                                     "GetImageInfo 等响应超时。", cancellation);
  // When the reply is shorter than five bytes the response holds false and 0, so callers must look
  // at Valid before they use the size.
  co_return KivoV3ImageInfo{r.Valid, r.Size};
}

// Runs begin, data and end strictly in turn, each awaited before the next is sent. An exception at
// any step leaves the remaining steps unsent and Done unreported, so a caller can take Done as
// proof that the end command was answered. The image is taken by value and stays in the coroutine
// frame throughout.
async::Task<void> KivoV3ScreenClient::UploadImageAsync(IHidConnection& connection, Bytes jpegBytes,
                                                       KivoV3UploadProgressHandler progress,
                                                       async::CancellationToken cancellation) {
  // Both size checks come before the begin command, whose timeout text speaks of the device
  // erasing flash. A bad image thus fails before the device is asked to do anything.
  if (jpegBytes.empty()) throw std::invalid_argument("空图片。");
  if (jpegBytes.size() > kMaxImageBytes) {
    throw std::invalid_argument("图片 " + std::to_string(jpegBytes.size()) + " 字节超过上限 32768。");
  }
  const auto total = static_cast<std::uint32_t>(jpegBytes.size());
  // Captures by reference, which works because the lambda is called only inside this coroutine
  // while its frame exists. An empty handler is skipped. The handler runs inline, so a slow one
  // delays the next packet and an exception from it ends the upload.
  auto report = [&](KivoV3ImageUploadStage stage, std::uint32_t sent) {
    if (progress) progress(KivoV3ImageUploadProgress{stage, sent, total});
  };
  // One client serves the entire upload instead of a fresh one per packet.
  DeviceClientV3 client(connection, DefaultLogger());

  report(KivoV3ImageUploadStage::Preparing, 0);
  {
    ImageBeginRequest begin(total);
    co_await device::SendWithLimitAsync<OkResponse>(client, begin, BeginTimeout,
                                                    "ImageBegin 等响应超时（设备擦 flash 慢）。", cancellation);
  }
  report(KivoV3ImageUploadStage::Uploading, 0);
  // The step is added in the body because the last chunk may be short. With a chunk limit of 56,
  // the figure in the ImageRead message, 130 bytes go out as offset 0 with 56, offset 56 with 56
  // and offset 112 with 18.
  for (std::uint32_t offset = 0; offset < total;) {
    // Stops between chunks, before another one is copied and sent.
    cancellation.ThrowIfCancellationRequested();
    const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(kImageChunkMax), total - offset);
    ImageDataRequest data(offset, Bytes(jpegBytes.begin() + offset, jpegBytes.begin() + offset + n));
    co_await device::SendWithLimitAsync<OkResponse>(
        client, data, DataTimeout, "ImageData @ offset=" + std::to_string(offset) + " 等响应超时。", cancellation);
    // Moves on only after the device has answered, so the reported offset counts acknowledged
    // bytes, not merely sent ones.
    offset += n;
    report(KivoV3ImageUploadStage::Uploading, offset);
  }
  report(KivoV3ImageUploadStage::Finalizing, total);
  {
    // The sum covers the whole image in one go, not chunk by chunk, and is taken from the same
    // buffer the chunks were copied from.
    ImageEndRequest end(Checksum(jpegBytes));
    co_await device::SendWithLimitAsync<OkResponse>(client, end, EndTimeout, "ImageEnd 等响应超时（设备写 flash 慢）。",
                                                    cancellation);
  }
  report(KivoV3ImageUploadStage::Done, total);
}

// Reads the image in order, chunk by chunk, with retries for timeouts only. The size comes from
// the caller or from GetImageInfoAsync; no valid image, or a size of 0, gives an empty result and
// no read. Progress uses the Uploading stage here too and is first reported after the first chunk.
async::Task<Bytes> KivoV3ScreenClient::DownloadImageAsync(IHidConnection& connection,
                                                          KivoV3UploadProgressHandler progress,
                                                          std::optional<std::uint32_t> knownSize,
                                                          async::CancellationToken cancellation) {
  std::uint32_t size = 0;
  if (knownSize) {
    // An oversized value from the caller is an argument error, whereas the same excess reported by
    // the device is a recoverable device error.
    if (*knownSize > kMaxImageBytes) {
      throw std::invalid_argument("图片大小 " + std::to_string(*knownSize) + " 字节超过上限 32768。");
    }
    size = *knownSize;
  } else {
    const KivoV3ImageInfo info = co_await GetImageInfoAsync(connection, InfoTimeout, cancellation);
    // The size decides what is reserved and read, so a corrupt one is refused, not followed.
    if (info.Valid && info.Size > kMaxImageBytes) {
      throw RecoverableDeviceErrorException("设备报告的图片大小 " + std::to_string(info.Size) +
                                            " 字节超过上限 32768。");
    }
    // When the device reports no valid image, size stays 0 and its size field is ignored, whatever
    // it holds.
    if (info.Valid) size = info.Size;
  }
  Bytes image;
  if (size == 0) co_return image;
  image.reserve(size);
  DeviceClientV3 client(connection, DefaultLogger());
  auto& ex = connection.GetExecutor();
  std::uint32_t offset = 0;
  while (offset < size) {
    // The cast cannot lose bits, as the minimum never exceeds the chunk limit. For size 130 and a
    // limit of 56, the request at offset 112 asks for 18 bytes.
    const auto length = static_cast<std::uint16_t>(std::min<std::uint32_t>(kImageChunkMax, size - offset));
    ImageReadRequest request(offset, length);
    std::optional<ImageReadResponse> got;
    // Each attempt repeats the same offset and length, so a late or lost reply leaves no gap in
    // the image. A reply ends the loop through got.
    for (int attempt = 1; attempt <= kReadAttempts && !got; ++attempt) {
      bool timedOut = false;
      // Built anew in each attempt, so a retry gets the full ReadTimeout and not what the previous
      // one left over.
      async::TimeLimit limit(ex, ReadTimeout, cancellation);
      try {
        got = co_await client.SendAsync<ImageReadResponse>(request, limit.Token());
      } catch (const async::OperationCancelled&) {
        // The deadline and the caller's cancellation both surface as OperationCancelled. Expired
        // tells them apart: a real cancellation must escape at once, while a timeout may be tried
        // again.
        if (!limit.Expired()) throw;
        timedOut = true;
      }
      // The pause sits after the try block because co_await is not allowed inside a catch handler;
      // timedOut carries the fact out. No pause follows the last attempt, so three attempts wait
      // at most twice, 100 ms in total.
      if (timedOut && attempt < kReadAttempts) co_await async::Delay(ex, std::chrono::milliseconds(50), cancellation);
    }
    if (!got) {
      throw RecoverableDeviceErrorException("ImageRead @ offset=" + std::to_string(offset) +
                                            " 等响应超时（已重试 3 次）。");
    }
    // The device may answer with fewer or more bytes than asked. A short answer is accepted and
    // the next request starts where it ended; a long one is cut at the image size. At offset 112
    // of 130, a 56-byte reply adds only 18.
    const std::uint32_t take = std::min<std::uint32_t>(static_cast<std::uint32_t>(got->Data.size()), size - offset);
    if (take == 0) {
      // A device that answers with nothing would otherwise keep this loop spinning.
      throw RecoverableDeviceErrorException("ImageRead @ offset=" + std::to_string(offset) + " 返回 0 字节。");
    }
    image.insert(image.end(), got->Data.begin(), got->Data.begin() + take);
    offset += take;
    if (progress) progress(KivoV3ImageUploadProgress{KivoV3ImageUploadStage::Uploading, offset, size});
  }
  co_return image;
}

async::Task<void> KivoV3ScreenClient::StartScreenStreamAsync(IHidConnection& connection,
                                                             async::CancellationToken cancellation) {
  DeviceClientV3 client(connection, DefaultLogger());
  ScreenStreamStartRequest request;
  // No limit is created here, unlike the other screen commands, so the caller's token is the means
  // this method offers to end the wait.
  co_await client.SendAsync<OkResponse>(request, cancellation);
}

async::Task<void> KivoV3ScreenClient::StopScreenStreamAsync(IHidConnection& connection,
                                                            async::CancellationToken cancellation) {
  DeviceClientV3 client(connection, DefaultLogger());
  ScreenStreamStopRequest request;
  co_await client.SendAsync<OkResponse>(request, cancellation);
}

}  // namespace veltrix::kivo_v3
