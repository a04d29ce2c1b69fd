#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "veltrix/common/bytes.hpp"

namespace veltrix::device {

// Reports of the Halvik IAP bootloader protocol. Every command is one 64-byte
// report: 0x5A, the command code, then big-endian fields. The bootloader
// answers 0x5A, code, 0xFF, 0x00 (then any value) to acknowledge.
class HalvikIapProtocol {
 public:
  static constexpr std::size_t kReportSize = 64;
  static constexpr std::size_t kMaxDataPerReport = 60;
  static constexpr std::uint8_t kHeader = 0x5A;

  static constexpr std::uint8_t kIapMode = 0xA0;
  static constexpr std::uint8_t kBeginDownload = 0xA1;
  static constexpr std::uint8_t kAddress = 0xA2;
  static constexpr std::uint8_t kSendData = 0xA3;
  static constexpr std::uint8_t kSendEnd = 0xA4;
  static constexpr std::uint8_t kCrcVerify = 0xA5;
  static constexpr std::uint8_t kJumpApp = 0xA6;
  static constexpr std::uint8_t kGetAppAddr = 0xA7;
  static constexpr std::uint8_t kPing = 0xA9;

  using Report = std::span<std::uint8_t, kReportSize>;
  using Version = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;

  static void WriteGetAppAddr(Report report);
  static void WritePing(Report report);
  static void WriteIapMode(Report report);
  static void WriteBeginDownload(Report report);
  static void WriteAddress(Report report, std::uint32_t address);
  // Takes at most 60 bytes of `data`; returns 4 plus the number taken.
  static std::size_t WriteSendData(Report report, ByteSpan data);
  static void WriteSendEnd(Report report, std::uint32_t totalSize, std::uint32_t totalCrc);
  static void WriteCrcVerify(Report report, std::uint32_t address, std::uint16_t value);
  static void WriteJumpApp(Report report);

  static bool IsAckSuccess(ByteSpan report, std::uint8_t code);
  // "IAP 命令 0x.. 未收到有效 ACK （实际收到 nB: [..]）。"
  static std::string AckErrorMessage(ByteSpan report, std::uint8_t code);
  // Throws FatalDeviceErrorException: the bootloader refused or answered
  // something else, which a blind retry cannot mend mid-download.
  static void EnsureAck(ByteSpan report, std::uint8_t code);

  // 32-bit big-endian value in bytes 4..7; std::invalid_argument when shorter than 8.
  static std::uint32_t ParseAppAddress(ByteSpan answer);
  static std::uint32_t ParseCrcValue(ByteSpan answer);
  // (major, minor, patch) after the "VLTX" tag in bytes 4..7.
  static std::optional<Version> ParseBlVersion(ByteSpan answer);
};

// The old V2 bootloader's protocol: byte 0 command, byte 1 length, bytes 2..3
// a 16-bit address (low byte first), data from byte 4. Answers of two bytes,
// both 0 on success.
class HidIapProtocol {
 public:
  static constexpr std::size_t kReportSize = 64;
  static constexpr std::size_t kMaxDataPerReport = 60;
  static constexpr std::uint8_t kProgram = 0x80;
  static constexpr std::uint8_t kErase = 0x81;
  static constexpr std::uint8_t kVerify = 0x82;
  static constexpr std::uint8_t kEnd = 0x83;

  static std::array<std::uint8_t, kReportSize> BuildCommand(std::uint8_t command, std::uint8_t length,
                                                            std::uint16_t address, ByteSpan data);
  static bool IsOk(ByteSpan answer) { return answer.size() >= 2 && answer[0] == 0 && answer[1] == 0; }
};

}  // namespace veltrix::device
