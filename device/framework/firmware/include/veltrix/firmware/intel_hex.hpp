#pragma once
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "veltrix/common/bytes.hpp"

namespace veltrix::device {

// A firmware file that cannot be read: malformed HEX lines, empty files,
// address ranges that cannot be flattened.
class InvalidDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Our own numbering, not the record type codes in the file.
enum class RecordType : std::uint8_t {
  Data = 0,
  EndOfFile = 1,
  ExtendedSegmentAddress = 2,
  ExtendedLinearAddress = 3,
  Unknown = 4,
};

struct ParsedRecord {
  RecordType Type = RecordType::Unknown;
  std::uint16_t Offset = 0;
  Bytes Data;
};

struct IntelHexDataRecord {
  std::uint32_t Address = 0;
  Bytes Data;
};

struct IntelHexImage {
  // Lowest data address, and one past the highest data byte. The end is kept
  // 64 bits wide so data ending at 0xFFFFFFFF does not wrap to 0.
  std::uint32_t MinAddress = 0;
  std::uint64_t MaxAddress = 0;
  std::vector<IntelHexDataRecord> DataRecords;
};

class IntelHexParser {
 public:
  // Reads data, end-of-file and extended segment/linear address records.
  // Start address records and unknown types are skipped; reading stops at the
  // end-of-file record. Throws InvalidDataError with the line number (from 1,
  // blank lines counted) of the first bad line.
  static IntelHexImage Parse(std::string_view text);

  // One line without its line ending; `lineNumber` only feeds the messages.
  static ParsedRecord ParseLine(std::string_view line, int lineNumber);
};

}  // namespace veltrix::device
