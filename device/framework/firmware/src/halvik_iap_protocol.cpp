/*
 * Builds and reads the raw report bytes of both bootloader protocols, without any I/O or state.
 * Halvik commands carry a header, a code and big-endian fields; their answers repeat the code,
 * then FF 00, with a payload from byte 4. HID IAP commands carry a command, a length and a
 * little-endian address, with data from byte 4.
 */
#include "veltrix/firmware/halvik_iap_protocol.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "veltrix/common/hex.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::device {
namespace {

using P = HalvikIapProtocol;

// Clears the whole report first because callers reuse one buffer; otherwise the tail of a longer
// command would go out behind a shorter one.
void Start(P::Report r, std::uint8_t code) {
  std::fill(r.begin(), r.end(), 0);
  r[0] = P::kHeader;
  r[1] = code;
}

void PutBe32(P::Report r, std::size_t at, std::uint32_t v) {
  r[at] = static_cast<std::uint8_t>(v >> 24);
  r[at + 1] = static_cast<std::uint8_t>(v >> 16);
  r[at + 2] = static_cast<std::uint8_t>(v >> 8);
  r[at + 3] = static_cast<std::uint8_t>(v);
}

// The argument what puts the parser's name in the exception text. Bytes 08 00 80 00 at index 4
// give 0x08008000.
std::uint32_t Be32At4(ByteSpan a, const char* what) {
  if (a.size() < 8) throw std::invalid_argument(std::string(what) + ": answer shorter than 8 bytes");
  return (std::uint32_t{a[4]} << 24) | (std::uint32_t{a[5]} << 16) | (std::uint32_t{a[6]} << 8) | a[7];
}

}  // namespace

void P::WriteGetAppAddr(Report r) { Start(r, kGetAppAddr); }
void P::WritePing(Report r) { Start(r, kPing); }
void P::WriteIapMode(Report r) { Start(r, kIapMode); }
void P::WriteBeginDownload(Report r) { Start(r, kBeginDownload); }
void P::WriteJumpApp(Report r) { Start(r, kJumpApp); }

void P::WriteAddress(Report r, std::uint32_t address) {
  Start(r, kAddress);
  PutBe32(r, 2, address);
}

// Takes as much as fits and leaves the rest to the caller, who works out from the returned length
// how far to advance.
std::size_t P::WriteSendData(Report r, ByteSpan data) {
  Start(r, kSendData);
  const std::size_t n = std::min(data.size(), kMaxDataPerReport);
  r[2] = static_cast<std::uint8_t>(n >> 8);
  r[3] = static_cast<std::uint8_t>(n);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(r.data() + 4, data.data(), n);
  return 4 + n;
}

void P::WriteSendEnd(Report r, std::uint32_t totalSize, std::uint32_t totalCrc) {
  Start(r, kSendEnd);
  PutBe32(r, 2, totalSize);
  PutBe32(r, 6, totalCrc);
}

// The client passes a number of blocks as value, not a number of bytes.
void P::WriteCrcVerify(Report r, std::uint32_t address, std::uint16_t value) {
  Start(r, kCrcVerify);
  PutBe32(r, 2, address);
  r[6] = static_cast<std::uint8_t>(value >> 8);
  r[7] = static_cast<std::uint8_t>(value);
}

bool P::IsAckSuccess(ByteSpan report, std::uint8_t code) {
  // The size test comes first so that short reports fail without being indexed.
  return report.size() >= 4 && report[0] == kHeader && report[1] == code && report[2] == 0xFF && report[3] == 0x00;
}

std::string P::AckErrorMessage(ByteSpan report, std::uint8_t code) {
  return "IAP 命令 0x" + hex::Word(code, 2) + " 未收到有效 ACK （实际收到 " + std::to_string(report.size()) + "B: [" +
         hex::Dump(report) + "]）。";
}

void P::EnsureAck(ByteSpan report, std::uint8_t code) {
  if (!IsAckSuccess(report, code)) throw FatalDeviceErrorException(AckErrorMessage(report, code));
}

std::uint32_t P::ParseAppAddress(ByteSpan answer) { return Be32At4(answer, "ParseAppAddress"); }
std::uint32_t P::ParseCrcValue(ByteSpan answer) { return Be32At4(answer, "ParseCrcValue"); }

std::optional<P::Version> P::ParseBlVersion(ByteSpan a) {
  // The last version byte sits at index 10, so 11 bytes are needed. An answer that is too short or
  // lacks the tag gives nullopt, not an exception.
  if (a.size() < 11) return std::nullopt;
  if (a[4] != 'V' || a[5] != 'L' || a[6] != 'T' || a[7] != 'X') return std::nullopt;
  return Version{a[8], a[9], a[10]};
}

// The length byte is independent of data.size(), which lets the end command send 2 with no data.
// Callers that send data must keep the two equal.
std::array<std::uint8_t, HidIapProtocol::kReportSize> HidIapProtocol::BuildCommand(std::uint8_t command,
                                                                                   std::uint8_t length,
                                                                                   std::uint16_t address,
                                                                                   ByteSpan data) {
  // Four header bytes plus 60 data bytes fill the 64-byte report; more would make the copy run
  // past the array.
  if (data.size() > kMaxDataPerReport) throw std::invalid_argument("HID IAP report carries at most 60 data bytes");
  std::array<std::uint8_t, kReportSize> r{};
  r[0] = command;
  r[1] = length;
  r[2] = static_cast<std::uint8_t>(address);
  r[3] = static_cast<std::uint8_t>(address >> 8);
  if (!data.empty()) std::memcpy(r.data() + 4, data.data(), data.size());
  return r;
}

}  // namespace veltrix::device
