/*
 * Turns Intel HEX text into data records with absolute 32-bit addresses and the address range they
 * span. Parse walks the lines and keeps the current base address, while ParseLine checks and
 * decodes a single record. A malformed line throws InvalidDataError with its line number. Records
 * stay in file order and are neither merged nor checked for overlap.
 */
#include "veltrix/firmware/intel_hex.hpp"

#include <algorithm>
#include <string>

#include "veltrix/common/hex.hpp"

namespace veltrix::device {
namespace {

// ':' and at least one byte; shorter lines cannot even be measured.
constexpr std::size_t kMinLineLength = 3;
// Length, 16-bit offset, type and checksum.
constexpr std::size_t kRecordOverhead = 5;

std::string LinePrefix(int n) { return "第 " + std::to_string(n) + " 行："; }

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Also removes the carriage return that a CRLF line keeps after the split at the line feed. The
// result is a view into the caller's text.
std::string_view Trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Expects a trimmed line; n serves only the error messages. The bytes are length, offset high,
// offset low, type, data and checksum. For :0300300002337A1E that is 3 data bytes at offset
// 0x0030, type 0, data 02 33 7A and checksum 1E.
ParsedRecord IntelHexParser::ParseLine(std::string_view line, int n) {
  if (line.size() < kMinLineLength || line[0] != ':') {
    throw InvalidDataError(LinePrefix(n) + "格式错误，应以 ':' 起始且长度足够。");
  }
  const std::string_view digits = line.substr(1);
  if (digits.size() % 2 != 0) {
    throw InvalidDataError(LinePrefix(n) + "hex 字节数不匹配（奇数个 hex 字符）。");
  }
  Bytes bytes(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int v = Nibble(digits[i]);
    if (v < 0) {
      throw InvalidDataError(LinePrefix(n) + "在 hex 偏移 " + std::to_string(i) + " 处出现非 hex 字符。");
    }
    // Each byte is built from two digits: for A3 it is 0x0A after the first and 0xA3 after the
    // second.
    bytes[i / 2] = static_cast<std::uint8_t>((bytes[i / 2] << 4) | v);
  }
  if (bytes.size() < kRecordOverhead) throw InvalidDataError(LinePrefix(n) + "record 字节数不足。");
  const std::size_t declared = bytes[0];
  // Exact equality also rejects trailing extra bytes, and the slicing of offset, data and checksum
  // below relies on it.
  if (bytes.size() != declared + kRecordOverhead) {
    throw InvalidDataError(LinePrefix(n) + "record 总长度 " + std::to_string(bytes.size()) + " 与声明的 data 长度 " +
                           std::to_string(declared) + " 不匹配。");
  }
  // The checksum makes all bytes of a record, itself included, add up to 0 modulo 256.
  unsigned sum = 0;
  for (auto b : bytes) sum += b;
  sum &= 0xFF;
  if (sum != 0) {
    throw InvalidDataError(LinePrefix(n) + "checksum 校验失败（sum mod 256 = " + hex::Word(sum, 2) + "，应为 0）。");
  }

  ParsedRecord rec;
  rec.Offset = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
  rec.Data.assign(bytes.begin() + 4, bytes.end() - 1);
  switch (bytes[3]) {
    case 0x00:
      rec.Type = RecordType::Data;
      break;
    case 0x01:
      rec.Type = RecordType::EndOfFile;
      break;
    case 0x02:
      rec.Type = RecordType::ExtendedSegmentAddress;
      // Parse reads Data[0] and Data[1] without a check of its own, so the size must be settled
      // here. The same holds for the linear address record.
      if (rec.Data.size() != 2) {
        throw InvalidDataError(LinePrefix(n) + "ExtendedSegmentAddress record 的 data 长度应为 2，实际 " +
                               std::to_string(rec.Data.size()) + "。");
      }
      break;
    case 0x04:
      rec.Type = RecordType::ExtendedLinearAddress;
      if (rec.Data.size() != 2) {
        throw InvalidDataError(LinePrefix(n) + "ExtendedLinearAddress record 的 data 长度应为 2，实际 " +
                               std::to_string(rec.Data.size()) + "。");
      }
      break;
    default:
      // Start address records (03, 05) say where execution begins; the
      // bootloader decides that, so they carry nothing for us.
      rec.Type = RecordType::Unknown;
      break;
  }
  return rec;
}

IntelHexImage IntelHexParser::Parse(std::string_view text) {
  if (Trim(text).empty()) throw InvalidDataError("HEX 文件为空。");

  IntelHexImage image;
  std::uint32_t base = 0;
  std::uint64_t minAddress = UINT64_MAX;
  std::uint64_t maxAddress = 0;
  int lineNumber = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // Without a further line feed, find returns npos and min brings it down to the text size. pos
    // then becomes size + 1, which ends the loop.
    const std::size_t eol = std::min(text.find('\n', pos), text.size());
    const std::string_view line = Trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    ++lineNumber;
    // Blank lines are skipped after counting, so the numbers in messages match an editor's.
    if (line.empty()) continue;

    ParsedRecord rec = ParseLine(line, lineNumber);
    // Whatever follows the end record is not looked at. A text without one is accepted and ends
    // with its last line.
    if (rec.Type == RecordType::EndOfFile) break;
    switch (rec.Type) {
      case RecordType::ExtendedSegmentAddress:
        // A segment counts in units of 16 bytes: 0x1000 gives base 0x10000.
        base = static_cast<std::uint32_t>(((rec.Data[0] << 8) | rec.Data[1]) << 4);
        break;
      case RecordType::ExtendedLinearAddress:
        // The value is the upper half of the address: 0x0800 gives base 0x08000000.
        base = static_cast<std::uint32_t>((rec.Data[0] << 8) | rec.Data[1]) << 16;
        break;
      case RecordType::Data: {
        const std::uint32_t address = base + rec.Offset;
        // The end is exclusive and kept in 64 bits, so a record that touches the top of the
        // address space ends at 0x100000000 instead of 0.
        const std::uint64_t end = std::uint64_t{address} + rec.Data.size();
        minAddress = std::min<std::uint64_t>(minAddress, address);
        maxAddress = std::max(maxAddress, end);
        image.DataRecords.push_back({address, std::move(rec.Data)});
        break;
      }
      default:
        break;
    }
  }
  // With no data record minAddress would still be UINT64_MAX, so this check must come before the
  // narrowing cast.
  if (image.DataRecords.empty()) throw InvalidDataError("HEX 文件不包含任何 Data record。");
  image.MinAddress = static_cast<std::uint32_t>(minAddress);
  image.MaxAddress = maxAddress;
  return image;
}

}  // namespace veltrix::device
