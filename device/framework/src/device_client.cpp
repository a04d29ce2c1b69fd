/*
 * Carries one request and its response over a HID connection, one exchange at a time.
 * TransactAsync takes the lock and times the work, and SendAsyncCore rents buffers, drops stale
 * reports, sends the request packets and reads the reply. An Exchange passes the command byte,
 * buffers, lengths and report offsets through these steps, and its send and read buffers are
 * reused from packet to packet. Replies are matched to requests by order alone, so the lock and
 * the stale-report drop both matter. Problems surface as recoverable or fatal device exceptions,
 * or as a bad-response exception when the device refuses the command.
 */
#include "veltrix/device/device_client.hpp"

#include <algorithm>
#include <cstring>

#include "veltrix/common/hex.hpp"

namespace veltrix::device {

namespace {
// Big-endian: bytes 0x01 0x2C give 0x012C, or 300. There is no bounds check, so the caller must
// know that index at + 1 exists.
std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::string CommandText(std::uint8_t command) { return "命令 0x" + hex::Word(command, 2); }
// A drain stops after this many reports or this long, so a device that keeps
// sending cannot hold an exchange forever.
constexpr int kDrainMaxReports = 128;
constexpr async::Duration kDrainMaxTime = std::chrono::seconds(1);
}  // namespace

std::string Millis(async::Duration d) {
  // The cast truncates, so 1.9 ms is shown as 1.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Tells whether a received report starts with a report ID byte (1) or directly with the packet
// (0). The byte count settles it when it is at least a full packet. A shorter report is ambiguous,
// so it counts as prefixed only if the connection's input length leaves room for an ID and the
// first byte is zero. A lone zero byte can give offset 1 with count 1, which is why callers
// compare the offset with the count before indexing.
std::int32_t GetInputReportOffset(ByteSpan report, std::int32_t count, std::int32_t maxInputReportLength) {
  if (count > static_cast<std::int32_t>(TumiPacket::kSize)) return 1;
  if (count == static_cast<std::int32_t>(TumiPacket::kSize)) return 0;
  if (count > 0 && maxInputReportLength > static_cast<std::int32_t>(TumiPacket::kSize) && !report.empty() &&
      report[0] == 0) {
    return 1;
  }
  return 0;
}

DeviceClient::DeviceClient(IHidConnection& connection, ILogger* logger)
    : connection_(connection),
      logger_(logger),
      pool_(BufferPool::Shared()),
      _transactionLock(connection.GetExecutor()) {}

void DeviceClient::LogDebug(const std::string& message) const {
  if (logger_) logger_->Log(LogLevel::Debug, message, nullptr);
}

async::Task<void> DeviceClient::TransactAsync(const IRequest& request, IResponse& response,
                                              async::CancellationToken cancellation) {
  auto& ex = GetExecutor();
  // Taken before the lock, so the logged time includes waiting for earlier exchanges.
  const auto started = ex.Now();
  auto guard = co_await _transactionLock.Lock(cancellation);
  // The failure is kept so that the lock can be released before logging and rethrowing. An
  // exception from the lock wait itself lies outside the try and leaves without a log entry.
  std::exception_ptr failure;
  try {
    co_await ExecuteTransactionAsync(request, response, cancellation);
  } catch (...) {
    failure = std::current_exception();
  }
  guard.Release();
  const std::string elapsed = Millis(ex.Now() - started);
  if (failure) {
    if (logger_) {
      logger_->Log(LogLevel::Warning, CommandText(request.Command()) + " 在 " + elapsed + "ms 后失败", failure);
    }
    // Rethrowing the stored pointer keeps the exception type, so callers can still tell
    // recoverable errors from fatal ones.
    std::rethrow_exception(failure);
  }
  LogDebug(CommandText(request.Command()) + " 用 " + elapsed + "ms 完成");
}

async::Task<void> DeviceClient::ExecuteTransactionAsync(const IRequest& request, IResponse& response,
                                                        async::CancellationToken cancellation) {
  co_await SendAsyncCore(request, response, cancellation);
}

async::Task<void> DeviceClient::SendAsyncCore(const IRequest& request, IResponse& response,
                                              async::CancellationToken cancellation) {
  Exchange x;
  x.command = request.Command();
  x.maxOutput = connection_.MaxOutputReportLength();
  std::size_t sendSize = TumiPacket::kSize;
  if (x.maxOutput > 0) {
    // The buffer holds at least one full packet, so TryWriteTo has room even if the reported
    // length is shorter. A reported length above the packet size means byte 0 is the report ID, so
    // the packet starts at index 1.
    sendSize = std::max<std::size_t>(static_cast<std::size_t>(x.maxOutput), TumiPacket::kSize);
    x.outputOffset = x.maxOutput > static_cast<std::int32_t>(TumiPacket::kSize) ? 1 : 0;
    x.writeLength = x.maxOutput;
  } else {
    x.outputOffset = 0;
    x.writeLength = static_cast<std::int32_t>(TumiPacket::kSize);
  }
  x.maxInput = connection_.MaxInputReportLength();
  const std::size_t readSize = x.maxInput > 0 ? static_cast<std::size_t>(x.maxInput) : 65;

  // The rentals live in this coroutine's frame while the Exchange holds only spans into them. The
  // helpers below are awaited here, so the memory outlasts their use.
  auto send = pool_.Rent(sendSize);
  // The size is signed; clamping a negative value to zero keeps the cast from turning it into a
  // huge one.
  auto requestBuffer = pool_.Rent(static_cast<std::size_t>(std::max(RequestBufferSize(), 0)));
  auto read = pool_.Rent(readSize);
  x.sendBuffer = send.Span();
  x.readBuffer = read.Span();

  // Must come before the write. A late report from an earlier exchange would otherwise be taken
  // for this reply, and dropping reports after the write could lose the real one.
  co_await connection_.DrainStaleReadsAsync();
  // The returned count is the payload length; the rest of the rented buffer is not sent.
  const std::int32_t n = request.WriteTo(requestBuffer.Span());
  co_await SendRequestCoreAsync(x, requestBuffer.Span().first(static_cast<std::size_t>(n)), cancellation);
  co_await ReceiveResponseCoreAsync(x, response, cancellation);
}

async::Task<void> DeviceClient::WriteReportAsync(Exchange& x, async::CancellationToken cancellation) {
  // Sends the full report length, including the zero tail, so callers clear the buffer before
  // formatting a packet into it.
  co_await connection_.WriteAsync(x.sendBuffer.first(static_cast<std::size_t>(x.writeLength)), cancellation);
}

async::Task<void> DeviceClient::SendRequestCoreAsync(Exchange& x, ByteSpan payload,
                                                     async::CancellationToken cancellation) {
  auto at = x.sendBuffer.subspan(static_cast<std::size_t>(x.outputOffset));
  // Rented memory may hold old bytes; clearing it also sets the report ID byte to zero when the
  // packet starts at index 1.
  std::fill(x.sendBuffer.begin(), x.sendBuffer.end(), std::uint8_t{0});
  TumiPacket packet;
  packet.PacketType = x.command;
  // The length field has 16 bits, so without this check 65536 would be sent as 0.
  if (payload.size() > 0xFFFF) throw std::out_of_range("请求 payload 超过 65535 字节。");
  packet.DataLength = static_cast<std::uint16_t>(payload.size());
  const std::size_t first = std::min(payload.size(), TumiPacket::kPayloadSize);
  std::copy_n(payload.begin(), first, packet.Data.begin());

  if (payload.size() <= TumiPacket::kPayloadSize) {
    if (!packet.TryWriteTo(at)) throw FatalDeviceErrorException("TumiPacket 写入失败（sendBuffer 太小）。");
    co_await WriteReportAsync(x, cancellation);
    co_return;
  }

  // The first packet announces the total length, not its own share. A 100-byte payload sends
  // DataLength 100 with 61 bytes of data and leaves 39 for the loop below.
  if (!packet.TryWriteTo(at)) throw FatalDeviceErrorException("TumiPacket 首包写入失败（sendBuffer 太小）。");
  co_await WriteReportAsync(x, cancellation);
  if (UsesContinuationAck()) co_await ReceiveAckAsync(x, cancellation);

  const auto step = SubsequentSendPacketPayloadSize();
  // A step of zero would leave offset unchanged and loop forever, and a negative one would become
  // huge in the cast.
  if (step <= 0) throw std::logic_error("SubsequentSendPacketPayloadSize must be positive");
  std::size_t offset = TumiPacket::kPayloadSize;
  while (offset < payload.size()) {
    const std::size_t take = std::min(payload.size() - offset, static_cast<std::size_t>(step));
    std::fill(x.sendBuffer.begin(), x.sendBuffer.end(), std::uint8_t{0});
    FormatSubsequentSendPacket(at, payload.subspan(offset, take));
    co_await WriteReportAsync(x, cancellation);
    offset += take;
    // No acknowledgement is awaited after the last packet: the next report is then the response,
    // which ReceiveResponseCoreAsync must read.
    if (offset < payload.size() && UsesContinuationAck()) co_await ReceiveAckAsync(x, cancellation);
  }
}

// Writes the marker, then the chunk, then zeros up to the packet size. The chunk may run past that
// size if the destination has room; the max then makes the fill range empty instead of reversed.
void DeviceClient::FormatSubsequentSendPacket(std::span<std::uint8_t> destination, ByteSpan chunk) const {
  if (destination.size() < 1 + chunk.size()) throw FatalDeviceErrorException("续包写入失败（sendBuffer 太小）。");
  destination[0] = TumiPacket::kContinuationMarker;
  std::copy(chunk.begin(), chunk.end(), destination.begin() + 1);
  const std::size_t end = std::min(destination.size(), TumiPacket::kSize);
  std::fill(destination.begin() + 1 + static_cast<std::ptrdiff_t>(chunk.size()),
            destination.begin() + static_cast<std::ptrdiff_t>(std::max(end, 1 + chunk.size())), std::uint8_t{0});
}

// The marker is optional on receipt: a report without it is taken whole as data.
ByteSpan DeviceClient::ParseSubsequentReceivePacket(ByteSpan report) const {
  if (!report.empty() && report[0] == TumiPacket::kContinuationMarker) return report.subspan(1);
  return report;
}

// Reads under a time limit and separates the two ways a read can be cancelled. If the limit ran
// out, it returns 0 with timedOut set; if the caller cancelled, the exception goes on. Callers
// must check timedOut, since 0 bytes can also come from a completed read.
async::Task<std::int32_t> DeviceClient::ReadWithLimitAsync(std::span<std::uint8_t> buffer, async::Duration limit,
                                                           async::CancellationToken cancellation, bool& timedOut) {
  timedOut = false;
  async::TimeLimit own(GetExecutor(), limit, cancellation);
  try {
    co_return co_await connection_.ReadAsync(buffer, own.Token());
  } catch (const async::OperationCancelled&) {
    if (!own.Expired()) throw;
  }
  timedOut = true;
  co_return 0;
}

// Reads one report into the shared read buffer and accepts it only if its type is the
// acknowledgement. Other types, a refusal included, become a recoverable error that names the type
// received.
async::Task<void> DeviceClient::ReceiveAckAsync(Exchange& x, async::CancellationToken cancellation) {
  bool timedOut = false;
  const std::int32_t n = co_await ReadWithLimitAsync(x.readBuffer, kAckTimeout, cancellation, timedOut);
  if (timedOut) {
    throw RecoverableDeviceErrorException("多包传输 ACK 等待超时 (200ms)，设备未在期限内回 ACK。");
  }
  if (n <= 0) throw RecoverableDeviceErrorException("多包 ACK 读 0 字节。");
  const auto report = x.readBuffer.first(static_cast<std::size_t>(n));
  const std::int32_t off = GetInputReportOffset(report, n, x.maxInput);
  if (off >= n) throw RecoverableDeviceErrorException("多包 ACK 数据太短。");
  const std::uint8_t type = report[static_cast<std::size_t>(off)];
  if (type != TumiPacket::kTypeAck) {
    throw RecoverableDeviceErrorException("多包传输期望 ACK (0x04)，实际收到 0x" + hex::Word(type, 2) + "。");
  }
}

async::Task<void> DeviceClient::ReceiveResponseCoreAsync(Exchange& x, IResponse& response,
                                                         async::CancellationToken cancellation) {
  // No time limit is set here; the wait ends with a report, a read error or the caller's
  // cancellation.
  const std::int32_t count = co_await connection_.ReadAsync(x.readBuffer, cancellation);
  if (count <= 0) throw RecoverableDeviceErrorException("设备 0 字节响应（疑似超时）。");
  const auto report = x.readBuffer.first(static_cast<std::size_t>(count));
  const std::int32_t off = GetInputReportOffset(report, count, x.maxInput);
  if (off >= count) throw FatalDeviceErrorException("响应字节数少于 Report ID 偏移。");
  const auto o = static_cast<std::size_t>(off);

  if (report[o] == TumiPacket::kTypeBad) {
    // The declared length counts the error code too. With offset 0 and a declared length of 4, the
    // code is report[3] and the extra bytes are report[4] to report[6]. Both are clipped to what
    // arrived, and a missing code reads as 0.
    const std::int32_t declared = count >= off + 3 ? Be16(report, o + 1) : 0;
    const std::uint8_t code = (declared >= 1 && off + 3 < count) ? report[o + 3] : 0;
    std::optional<Bytes> extra;
    if (declared > 1) {
      const std::int32_t n = std::min(declared - 1, count - off - 4);
      if (n > 0) extra = Bytes(report.begin() + off + 4, report.begin() + off + 4 + n);
    }
    throw DeviceBadResponseException(x.command, code, std::move(extra));
  }

  if (count < off + 3) throw FatalDeviceErrorException("响应字节数少于 TumiPacket header。");
  const std::size_t length = Be16(report, o + 1);
  if (length <= TumiPacket::kPayloadSize) {
    const std::size_t available = static_cast<std::size_t>(std::max(0, count - off - 3));
    // Padding after the declared length is cut off, and a short report yields the bytes that came.
    response.ReadFrom(report.subspan(o + 3, std::min(available, length)));
    co_return;
  }

  auto whole = pool_.Rent(length);
  const std::int32_t firstPayload = count - off - 3;
  // The copy below takes a full payload field, so a shorter first report must be rejected here.
  if (firstPayload < static_cast<std::int32_t>(TumiPacket::kPayloadSize)) {
    throw FatalDeviceErrorException("多包首包 payload 太短：期望 61 字节，实际 " + std::to_string(firstPayload) + "。");
  }
  std::memcpy(whole.Data(), report.data() + o + 3, TumiPacket::kPayloadSize);
  std::size_t collected = TumiPacket::kPayloadSize;
  // Collects until the declared length is reached. For 150 bytes, the first packet gives 61, a
  // 63-byte chunk brings the total to 124, and 26 are taken from the next, dropping its padding.
  while (collected < length) {
    const std::int32_t n = co_await FetchNextChunkAsync(x, cancellation);
    if (n <= 0) throw RecoverableDeviceErrorException("等多包续包超时。");
    const auto chunkReport = x.readBuffer.first(static_cast<std::size_t>(n));
    const std::int32_t co = GetInputReportOffset(chunkReport, n, x.maxInput);
    // A report holding nothing but an ID byte adds no data, so another poll follows.
    if (co >= n) continue;
    const ByteSpan payload = ParseSubsequentReceivePacket(chunkReport.subspan(static_cast<std::size_t>(co)));
    const std::size_t take = std::min(payload.size(), length - collected);
    std::copy_n(payload.begin(), take, whole.Data() + collected);
    collected += take;
  }
  // The parser sees a long response only once it is complete.
  response.ReadFrom(whole.Span());
}

// Continuations are pulled: an empty packet with the same command goes out, then one report is
// read. The send buffer is free for this because the whole request has been written by now.
async::Task<std::int32_t> DeviceClient::FetchNextChunkAsync(Exchange& x, async::CancellationToken cancellation) {
  std::fill(x.sendBuffer.begin(), x.sendBuffer.end(), std::uint8_t{0});
  TumiPacket poll;
  poll.PacketType = x.command;
  poll.DataLength = 0;
  if (!poll.TryWriteTo(x.sendBuffer.subspan(static_cast<std::size_t>(x.outputOffset)))) {
    throw FatalDeviceErrorException("polling packet 写入失败（buffer 太小）。");
  }
  co_await WriteReportAsync(x, cancellation);
  co_return co_await connection_.ReadAsync(x.readBuffer, cancellation);
}

// Discards reports until 50 ms pass without one or a limit is reached. The time limit is checked
// between reads, so the last read may run slightly past it. It takes no lock itself, so running it
// beside an exchange could swallow that exchange's reply.
async::Task<void> DeviceClient::DrainReportsAsync(async::CancellationToken cancellation) {
  const std::int32_t maxInput = connection_.MaxInputReportLength();
  auto buffer = pool_.Rent(maxInput > 0 ? static_cast<std::size_t>(maxInput) : 65);
  const auto until = GetExecutor().Now() + kDrainMaxTime;
  for (int drained = 0; drained < kDrainMaxReports && GetExecutor().Now() < until; ++drained) {
    bool timedOut = false;
    const std::int32_t n =
        co_await ReadWithLimitAsync(buffer.Span(), std::chrono::milliseconds(50), cancellation, timedOut);
    if (timedOut || n <= 0) break;
  }
}

}  // namespace veltrix::device
