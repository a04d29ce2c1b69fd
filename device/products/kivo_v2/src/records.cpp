/*
 * Raw debug payloads are decoded into key records, and HID reports are packed for injection. Both
 * directions check sizes before touching bytes.
 */
#include "veltrix/kivo_v2/records.hpp"

#include <stdexcept>
#include <string>

#include "veltrix/kivo_v2/requests.hpp"

namespace veltrix::kivo_v2 {

// The caller must supply at least six bytes, as no length is checked here; further bytes are
// ignored. The percentage is kept as received, so 150 stays 150.
KivoV2HallKeyDebug ParseHallKeyDebug(ByteSpan r) {
  KivoV2HallKeyDebug k;
  // Low byte first: 0x21, 0x03 gives 0x0321.
  k.RawAdc = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
  k.PressPercentage = r[2];
  k.IsPressed = r[3] != 0;
  k.Extreme = r[4];
  k.RtInternal = r[5] != 0;
  return k;
}

KivoV2DebugSnapshot KivoV2DebugSnapshot::Parse(ByteSpan payload) {
  const std::size_t expected = kKeys * kBytesPerKey;
  if (payload.size() != expected) {
    throw std::invalid_argument("DebugSnapshot 期望 " + std::to_string(expected) + " 字节 (" + std::to_string(kKeys) +
                                "×" + std::to_string(kBytesPerKey) + ")，实收 " + std::to_string(payload.size()) +
                                "。");
  }
  KivoV2DebugSnapshot s;
  // Key 2 starts at byte 12. Each span runs on to the end of the payload, of which the record
  // reader uses six bytes.
  for (std::size_t i = 0; i < kKeys; ++i) s.HallKeys.push_back(ParseHallKeyDebug(payload.subspan(i * kBytesPerKey)));
  s.HasExtreme = true;
  s.HasRt = true;
  return s;
}

std::int32_t InjectHidReportRequest::WriteTo(std::span<std::uint8_t> b) const {
  // This limit also guarantees that the length fits its single byte below.
  if (ReportBytes.size() > kMaxReportBytes) {
    throw std::out_of_range("InjectHidReport: report of " + std::to_string(ReportBytes.size()) +
                            " bytes exceeds the V2's 59");
  }
  // Two header bytes plus the report must fit before anything is written; a full report needs 61.
  device::RequirePayloadFits(2 + ReportBytes.size(), b);
  b[0] = ReportId;
  b[1] = static_cast<std::uint8_t>(ReportBytes.size());
  std::copy(ReportBytes.begin(), ReportBytes.end(), b.begin() + 2);
  return static_cast<std::int32_t>(2 + ReportBytes.size());
}

}  // namespace veltrix::kivo_v2
