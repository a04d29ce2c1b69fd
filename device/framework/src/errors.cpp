/*
 * Turns a device's refusal into an exception with a readable message. The constructor builds the
 * text through BadMessage, which appends whatever BadResponseDetails can read from the extra bytes
 * for that command. The raw command, code and extra bytes stay on the exception for callers.
 */
#include "veltrix/device/errors.hpp"

#include <cstdio>

#include "veltrix/common/hex.hpp"

namespace veltrix::device {
namespace {

std::uint32_t Le32(const Bytes& b, std::size_t at) {
  // Bytes 78 56 34 12 give 0x12345678. Widening before the shift keeps a top byte of 0x80 or more
  // out of a signed int's sign bit. Callers check the size first.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint32_t Le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
bool IsFlashCommand(std::uint8_t command) {
  return command == 0x78 || command == 0x0A || (command >= 0x13 && command <= 0x15);
}

}  // namespace

// Each layout has a minimum size; extra bytes that are too short for it, or belong to another
// command, are reported by length alone.
std::string BadResponseDetails(std::uint8_t command, const std::optional<Bytes>& extra) {
  if (!extra || extra->empty()) return {};
  const Bytes& e = *extra;
  std::string s;
  if (command == 0x16 && e.size() >= 3) {
    s += ", pi=" + std::to_string(e[0]);
    s += ", i=" + std::to_string(e[1]);
    s += ", j=" + std::to_string(e[2]);
    return s;
  }
  if (command == 0x66 && e.size() >= 5) {
    s += ", qcbor_err=" + std::to_string(e[0]);
    s += ", offset=" + std::to_string(Le16(e, 1));
    s += ", total=" + std::to_string(Le16(e, 3));
    if (e.size() >= 8) {
      s += ", ly=" + std::to_string(e[5]);
      s += ", kn=" + std::to_string(e[6]);
      s += ", ln=" + std::to_string(e[7]);
    }
    return s;
  }
  if (IsFlashCommand(command) && e.size() >= 20) {
    s += ", OBR=0x" + hex::Word(Le32(e, 0), 8);
    s += ", WRP=0x" + hex::Word(Le32(e, 4), 8);
    s += ", STATR=0x" + hex::Word(Le32(e, 8), 8);
    s += ", CTLR=0x" + hex::Word(Le32(e, 12), 8);
    s += ", addr=0x" + hex::Word(Le32(e, 16), 8);
    return s;
  }
  return ", [len=" + std::to_string(e.size()) + "]";
}

namespace {
std::string BadMessage(std::uint8_t command, std::uint8_t code, const std::optional<Bytes>& extra) {
  return "设备对命令 0x" + hex::Word(command, 2) + " 返回 Bad (errorCode=0x" + hex::Word(code, 2) +
         BadResponseDetails(command, extra) + ")。";
}
}  // namespace

// The base class is initialised first, so the message reads extraPayload before it is moved into
// the member.
DeviceBadResponseException::DeviceBadResponseException(std::uint8_t command, std::uint8_t errorCode,
                                                       std::optional<Bytes> extraPayload)
    : DeviceException(BadMessage(command, errorCode, extraPayload)),
      Command(command),
      ErrorCode(errorCode),
      ExtraPayload(std::move(extraPayload)) {}

}  // namespace veltrix::device
