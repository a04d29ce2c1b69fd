/*
 * Runs firmware updates over 64-byte reports for two bootloader protocols that share one report
 * channel. Both clients write a command and read its answer before the next one, except for the
 * closing command and, in legacy mode, data reports inside a block. One flow checks the
 * application address, sends parts, compares a CRC for each and then reports the total; the other
 * erases, sends the image once to program and once more to verify. A failed step throws and leaves
 * the rest of the sequence unsent.
 */
#include "veltrix/firmware/halvik_iap_client.hpp"

#include <algorithm>
#include <array>

#include "veltrix/common/crc.hpp"
#include "veltrix/common/hex.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::device {
namespace {

using P = HalvikIapProtocol;
using Report = std::array<std::uint8_t, P::kReportSize>;

constexpr std::size_t kPacketSize = 64;
constexpr std::int32_t kUnknownInputLength = 65;
// Blocks per part, as the CRC query's 16-bit value.
constexpr std::uint16_t kCrcBlocks = static_cast<std::uint16_t>(kFirmwarePartSize / kFirmwareBlockSize);

std::string Hex8(std::uint32_t v) { return "0x" + hex::Word(v, 8); }

// An empty sink is allowed and makes this a no-op. The sink runs inline between commands, so time
// spent in it holds up the transfer.
void Report_(const HalvikIapProgressSink& sink, HalvikIapStage stage, std::int32_t current, std::int32_t total,
             std::string message) {
  if (sink) sink(HalvikIapProgress{stage, current, total, std::move(message)});
}

}  // namespace

const char* ToString(HalvikIapStage stage) {
  switch (stage) {
    case HalvikIapStage::Connecting:
      return "Connecting";
    case HalvikIapStage::Validating:
      return "Validating";
    case HalvikIapStage::Downloading:
      return "Downloading";
    case HalvikIapStage::Verifying:
      return "Verifying";
    case HalvikIapStage::Finishing:
      return "Finishing";
  }
  // Reached only by a value outside the cases above. With no default label, a compiler can warn
  // when a new stage is left out of the switch.
  return "Connecting";
}

// The stage goes out as its name, so reordering the enum leaves the JSON as it is, while changing
// a string in ToString changes it for consumers.
void to_json(Json& j, const HalvikIapProgress& p) {
  j = Json{{"stage", ToString(p.Stage)}, {"current", p.Current}, {"total", p.Total}, {"message", p.Message}};
}

// ------------------------------------------------------------ report I/O

async::Task<void> IapReportChannel::WriteAsync(ByteSpan command64, async::CancellationToken cancellation) {
  // A connection with output reports longer than 64 bytes gets a report ID in front: byte 0 stays
  // 0 and the packet starts at byte 1. Otherwise the packet starts at byte 0. Shorter commands are
  // padded with zeros and longer ones are cut at 64 bytes. The local array lives in the coroutine
  // frame, so it stays valid while the write is pending.
  if (connection_.MaxOutputReportLength() > static_cast<std::int32_t>(kPacketSize)) {
    std::array<std::uint8_t, kPacketSize + 1> framed{};
    std::copy_n(command64.begin(), std::min(command64.size(), kPacketSize), framed.begin() + 1);
    co_await connection_.WriteAsync(framed, cancellation);
  } else {
    std::array<std::uint8_t, kPacketSize> framed{};
    std::copy_n(command64.begin(), std::min(command64.size(), kPacketSize), framed.begin());
    co_await connection_.WriteAsync(framed, cancellation);
  }
}

// Returns at most 64 packet bytes, without the report ID. The result can be shorter, so callers
// must check the size before they index it.
async::Task<Bytes> IapReportChannel::ReadAsync(async::CancellationToken cancellation) {
  const std::int32_t declared = connection_.MaxInputReportLength();
  // An unknown length reads as 65 (report ID + packet), for the buffer and for
  // the report-ID rule alike.
  const std::int32_t length = declared > 0 ? declared : kUnknownInputLength;
  Bytes buffer(static_cast<std::size_t>(length));
  const std::int32_t n = co_await connection_.ReadAsync(buffer, cancellation);
  // No bytes counts as no answer and raises the recoverable error, which GetBootloaderVersionAsync
  // turns into an empty result. Past this line the buffer holds at least one byte, so buffer[0]
  // exists.
  if (n <= 0) throw RecoverableDeviceErrorException("IAP: 设备未响应（read 返回 0 字节）。");
  buffer.resize(static_cast<std::size_t>(n));
  std::size_t skip = 0;
  // The ID is dropped only if the report is long enough to hold one and the first byte is 0. With
  // length 65 and 65 bytes read, skip is 1 and 64 bytes are kept. With length 64 a leading 0 is
  // packet data and must stay, since a successful HID IAP answer itself begins with 0.
  if (length > static_cast<std::int32_t>(kPacketSize) && buffer[0] == 0) skip = 1;
  const std::size_t keep = std::min(buffer.size() - skip, kPacketSize);
  co_return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(skip),
                  buffer.begin() + static_cast<std::ptrdiff_t>(skip + keep));
}

// ------------------------------------------------------------ Halvik IAP

async::Task<Bytes> HalvikIapClient::ExchangeAsync(std::span<const std::uint8_t> command, std::uint8_t code,
                                                  async::CancellationToken cancellation) {
  // The next report read is taken as the answer to this command, so exchanges must not overlap on
  // one channel. EnsureAck then demands the same code in the answer, which catches one that
  // belongs to a different command.
  co_await channel_.WriteAsync(command, cancellation);
  Bytes answer = co_await channel_.ReadAsync(cancellation);
  P::EnsureAck(answer, code);
  co_return answer;
}

async::Task<std::uint32_t> HalvikIapClient::GetAppAddressAsync(async::CancellationToken cancellation) {
  Report r;
  P::WriteGetAppAddr(r);
  const Bytes answer = co_await ExchangeAsync(r, P::kGetAppAddr, cancellation);
  // An ack is valid from 4 bytes on, but the address fills bytes 4 to 7. An answer of 4 to 7 bytes
  // is therefore raised here as a device error, before the parser would throw
  // std::invalid_argument.
  if (answer.size() < 8) throw FatalDeviceErrorException(P::AckErrorMessage(answer, P::kGetAppAddr));
  co_return P::ParseAppAddress(answer);
}

async::Task<void> HalvikIapClient::EnterIapModeAsync(async::CancellationToken cancellation) {
  Report r;
  P::WriteIapMode(r);
  co_await ExchangeAsync(r, P::kIapMode, cancellation);
}

async::Task<void> HalvikIapClient::BeginDownloadAsync(async::CancellationToken cancellation) {
  Report r;
  P::WriteBeginDownload(r);
  co_await ExchangeAsync(r, P::kBeginDownload, cancellation);
}

// Sends each block as an address command followed by data reports until the block is complete. A
// 1024-byte block takes 18 reports: 17 with 60 bytes and a last one with 4.
async::Task<void> HalvikIapClient::DownloadPartAsync(std::uint32_t address, ByteSpan data,
                                                     async::CancellationToken cancellation) {
  Report r;
  // Only whole blocks travel; parts are always two of them.
  for (std::size_t block = 0; block + kFirmwareBlockSize <= data.size(); block += kFirmwareBlockSize) {
    cancellation.ThrowIfCancellationRequested();
    P::WriteAddress(r, address + static_cast<std::uint32_t>(block));
    co_await ExchangeAsync(r, P::kAddress, cancellation);
    const ByteSpan blockData = data.subspan(block, kFirmwareBlockSize);
    for (std::size_t sent = 0; sent < blockData.size();) {
      // WriteSendData returns the bytes used including its 4-byte header, so 64 means 60 data
      // bytes taken. The remaining span is not empty inside the loop, so every pass moves forward.
      const std::size_t taken = P::WriteSendData(r, blockData.subspan(sent)) - 4;
      sent += taken;
      const bool last = sent == blockData.size();
      // In legacy mode an answer is read only after the last report of a block, otherwise after
      // each report. The flag has to match the device: a read without an answer has nothing to
      // take, and an answer left unread would be taken for that of the next command.
      if (!legacy_per_block_ack_ || last) {
        co_await ExchangeAsync(r, P::kSendData, cancellation);
      } else {
        co_await channel_.WriteAsync(r, cancellation);
      }
    }
  }
}

// The query covers a whole part, whatever the caller has in mind, so the host must hash the part
// with its padding to get a comparable value.
async::Task<std::uint32_t> HalvikIapClient::CrcVerifyAsync(std::uint32_t address,
                                                           async::CancellationToken cancellation) {
  Report r;
  P::WriteCrcVerify(r, address, kCrcBlocks);
  const Bytes answer = co_await ExchangeAsync(r, P::kCrcVerify, cancellation);
  if (answer.size() < 8) throw FatalDeviceErrorException(P::AckErrorMessage(answer, P::kCrcVerify));
  co_return P::ParseCrcValue(answer);
}

async::Task<void> HalvikIapClient::SendEndAsync(std::uint32_t totalSize, std::uint32_t totalCrc,
                                                async::CancellationToken cancellation) {
  Report r;
  P::WriteSendEnd(r, totalSize, totalCrc);
  co_await ExchangeAsync(r, P::kSendEnd, cancellation);
}

// No answer is read, so completion means that the report was written, not that the application has
// started.
async::Task<void> HalvikIapClient::JumpToAppAsync(async::CancellationToken cancellation) {
  Report r;
  P::WriteJumpApp(r);
  co_await channel_.WriteAsync(r, cancellation);
}

// Lays the parts at their offsets in one buffer, fills gaps with 0xFF and hashes the result. Parts
// of 2048 bytes at offsets 0 and 4096 give a size of 6144, with 0xFF in bytes 2048 to 4095. The
// size counts from offset 0, so space before the first part is included as well.
std::pair<std::uint32_t, std::uint32_t> HalvikIapClient::ComputeContiguousImageCrc(const FirmwareImage& image) {
  // back() needs at least one part; an empty image yields size 0 and the CRC of no bytes.
  if (image.Parts.empty()) return {0, crc::Crc32Mpeg2({})};
  const auto& last = image.Parts.back();
  Bytes flat(std::size_t{last.Offset} + last.Data.size(), 0xFF);
  for (const auto& p : image.Parts) {
    // The last part only gives a first guess at the size. Growing here keeps the copy in bounds
    // when an earlier part in the list reaches further.
    if (std::size_t{p.Offset} + p.Data.size() > flat.size()) flat.resize(std::size_t{p.Offset} + p.Data.size(), 0xFF);
    std::copy(p.Data.begin(), p.Data.end(), flat.begin() + p.Offset);
  }
  return {static_cast<std::uint32_t>(flat.size()), crc::Crc32Mpeg2(flat)};
}

// The order of steps matters. The start address is checked before the device is told to enter IAP
// mode, all parts are sent before the first CRC query, and the end command follows only when every
// part matched. Progress counts parts, with current as the number already finished in that stage.
async::Task<void> HalvikIapClient::DownloadFirmwareAsync(const FirmwareImage& image, HalvikIapProgressSink progress,
                                                         async::CancellationToken cancellation) {
  if (image.Parts.empty()) throw FatalDeviceErrorException("固件镜像为空，无法下载。");
  const auto n = static_cast<std::int32_t>(image.Parts.size());
  // Answers left over from an earlier, failed attempt must not be taken for ours.
  co_await channel_.Connection().DrainStaleReadsAsync();

  Report_(progress, HalvikIapStage::Validating, 0, n, "正在获取设备引导地址");
  const std::uint32_t appAddress = co_await GetAppAddressAsync(cancellation);

  std::uint32_t base = image.BaseAddress;
  // ParseBin leaves the base address at 0, so base 0 with a first part at offset 0 is read as an
  // image without an address of its own. It takes the address that the device reported.
  if (image.BaseAddress == 0 && image.Parts.front().Offset == 0) base = appAddress;
  // Keeps the top byte of the address: 0x08008000 gives 0x08000000.
  const std::uint32_t deviceBase = appAddress & 0xFF000000u;
  // The start goes through the same rebasing as the part addresses in the loops below, so the
  // address compared here is the one the first part is written to.
  const std::uint32_t start = RebaseAddress(base + image.Parts.front().Offset, deviceBase);
  if (start != appAddress) {
    throw FatalDeviceErrorException("固件起始地址不匹配：设备期望 " + Hex8(appAddress) + "，文件为 " + Hex8(start) +
                                    "。请确认固件文件与目标设备型号匹配。");
  }

  co_await EnterIapModeAsync(cancellation);
  Report_(progress, HalvikIapStage::Downloading, 0, n, "正在发起下载");
  co_await BeginDownloadAsync(cancellation);

  for (std::int32_t i = 0; i < n; ++i) {
    cancellation.ThrowIfCancellationRequested();
    const auto& part = image.Parts[static_cast<std::size_t>(i)];
    Report_(progress, HalvikIapStage::Downloading, i, n,
            "正在传输分区 " + std::to_string(i + 1) + "/" + std::to_string(n));
    co_await DownloadPartAsync(RebaseAddress(base + part.Offset, deviceBase), part.Data, cancellation);
  }

  Report_(progress, HalvikIapStage::Verifying, 0, n, "正在进行 CRC 校验");
  for (std::int32_t i = 0; i < n; ++i) {
    cancellation.ThrowIfCancellationRequested();
    const auto& part = image.Parts[static_cast<std::size_t>(i)];
    Report_(progress, HalvikIapStage::Verifying, i, n,
            "正在校验分区 " + std::to_string(i + 1) + "/" + std::to_string(n));
    const std::uint32_t address = RebaseAddress(base + part.Offset, deviceBase);
    // The host side hashes the part exactly as it was sent, padding included. The first mismatch
    // throws, so neither the end command nor the jump goes out for an image that differs.
    const std::uint32_t host = crc::Crc32Mpeg2(part.Data);
    const std::uint32_t device = co_await CrcVerifyAsync(address, cancellation);
    if (host != device) {
      throw FatalDeviceErrorException("CRC 校验失败：分区 " + std::to_string(i + 1) + "（地址 " + Hex8(address) +
                                      "）主机 CRC = " + Hex8(host) + "，设备 CRC = " + Hex8(device) + "。");
    }
  }

  // Unlike the CRCs of single parts, this one also covers the 0xFF filler between parts.
  const auto [size, totalCrc] = ComputeContiguousImageCrc(image);
  co_await SendEndAsync(size, totalCrc, cancellation);

  Report_(progress, HalvikIapStage::Finishing, n, n, "正在跳转到应用程序");
  co_await JumpToAppAsync(cancellation);
  Report_(progress, HalvikIapStage::Finishing, n, n, "固件升级完成");
}

// Asks for the version without treating silence as a failure: no answer, a wrong ack or a missing
// tag all give nullopt. ExchangeAsync does not fit here because it throws a fatal error on a bad
// ack. The write stands outside the try block, so its errors still reach the caller.
async::Task<std::optional<HalvikIapProtocol::Version>> HalvikIapClient::GetBootloaderVersionAsync(
    async::CancellationToken cancellation) {
  Report r;
  P::WritePing(r);
  co_await channel_.WriteAsync(r, cancellation);
  Bytes answer;
  try {
    answer = co_await channel_.ReadAsync(cancellation);
  } catch (const RecoverableDeviceErrorException&) {
    co_return std::nullopt;
  } catch (const async::OperationCancelled&) {
    // A cancelled read also counts as no version, so a caller can use the token to limit the wait
    // but cannot tell a cancel from a silent device.
    co_return std::nullopt;
  }
  if (!P::IsAckSuccess(answer, P::kPing)) co_return std::nullopt;
  co_return P::ParseBlVersion(answer);
}

// ------------------------------------------------------------ HID IAP

async::Task<void> HidIapClient::ExpectOkAsync(std::uint8_t command, async::CancellationToken cancellation) {
  // The two status bytes checked here name no command, so an answer is tied to its command purely
  // by the order of writes and reads.
  const Bytes answer = co_await channel_.ReadAsync(cancellation);
  // A missing byte becomes 0xFF, which fails the check and shows in the message: a single byte 00
  // is reported as 00 and FF.
  const std::uint8_t b0 = answer.size() > 0 ? answer[0] : 0xFF;
  const std::uint8_t b1 = answer.size() > 1 ? answer[1] : 0xFF;
  if (answer.size() < 2 || b0 != 0 || b1 != 0) {
    throw FatalDeviceErrorException("IAP 命令 0x" + hex::Word(command, 2) + " 返回失败状态 [" + hex::Word(b0, 2) + " " +
                                    hex::Word(b1, 2) + "]。");
  }
}

async::Task<void> HidIapClient::EraseAsync(async::CancellationToken cancellation) {
  const auto r = HidIapProtocol::BuildCommand(HidIapProtocol::kErase, 0, 0, {});
  co_await channel_.WriteAsync(r, cancellation);
  co_await ExpectOkAsync(HidIapProtocol::kErase, cancellation);
}

// Serves both programming and verifying, which differ in the command byte, stage and label. An
// image of 130 bytes goes out as 60, 60 and 10 bytes at addresses 0, 60 and 120, and each report
// must be accepted before the next is sent.
async::Task<void> HidIapClient::TransferAsync(std::uint8_t command, ByteSpan firmware, HalvikIapStage stage,
                                              const std::string& label, const HalvikIapProgressSink& progress,
                                              async::CancellationToken cancellation) {
  const auto total = static_cast<std::int32_t>(firmware.size());
  std::uint16_t address = 0;
  for (std::size_t done = 0; done < firmware.size();) {
    cancellation.ThrowIfCancellationRequested();
    const std::size_t n = std::min(HidIapProtocol::kMaxDataPerReport, firmware.size() - done);
    const auto r =
        HidIapProtocol::BuildCommand(command, static_cast<std::uint8_t>(n), address, firmware.subspan(done, n));
    co_await channel_.WriteAsync(r, cancellation);
    co_await ExpectOkAsync(command, cancellation);
    done += n;
    address = static_cast<std::uint16_t>(address + n);  // wraps at 64 KB
    Report_(progress, stage, static_cast<std::int32_t>(done), total, label);
  }
}

// The length byte is 2 although no data follows; BuildCommand sends it as passed. No answer is
// read.
async::Task<void> HidIapClient::EndAsync(async::CancellationToken cancellation) {
  const auto r = HidIapProtocol::BuildCommand(HidIapProtocol::kEnd, 2, 0, {});
  co_await channel_.WriteAsync(r, cancellation);
}

// Progress counts bytes here, not parts, and both transfer passes count up to the full size.
async::Task<void> HidIapClient::ProgramAsync(ByteSpan firmware, HalvikIapProgressSink progress,
                                             async::CancellationToken cancellation) {
  if (firmware.empty()) throw FatalDeviceErrorException("固件镜像为空，无法烧写。");
  // Report addresses have 16 bits, so a larger image would wrap and run into its own start. At
  // exactly 64 KB the last report starts at 65520, and the wrap to 0 comes after it.
  if (firmware.size() > kMaxFirmwareSize) {
    throw FatalDeviceErrorException("固件 " + std::to_string(firmware.size()) +
                                    " 字节超过老 IAP 协议 64KB 上限，无法用此 bootloader 烧写。");
  }
  const auto total = static_cast<std::int32_t>(firmware.size());
  // A leftover status report would shift every later answer by one command, and nothing in the
  // bytes checked would reveal it.
  co_await channel_.Connection().DrainStaleReadsAsync();
  // Erasing is reported as Validating, as the stages have no value of their own for it.
  Report_(progress, HalvikIapStage::Validating, 0, total, "正在擦除");
  co_await EraseAsync(cancellation);
  co_await TransferAsync(HidIapProtocol::kProgram, firmware, HalvikIapStage::Downloading, "正在烧写", progress,
                         cancellation);
  co_await TransferAsync(HidIapProtocol::kVerify, firmware, HalvikIapStage::Verifying, "正在校验", progress,
                         cancellation);
  Report_(progress, HalvikIapStage::Finishing, total, total, "正在跳转到应用程序");
  co_await EndAsync(cancellation);
  Report_(progress, HalvikIapStage::Finishing, total, total, "固件升级完成");
}

}  // namespace veltrix::device
