#pragma once
// The V2 command set: the commands it shares with the V3 keep the V3's command
// byte and payload, so their records are the V3's.
#include "veltrix/kivo_v3/requests.hpp"

namespace veltrix::kivo_v2 {

using device::IRequest;
using device::IResponse;
using device::OkResponse;

using kivo_v3::BlUpdateBeginRequest;
using kivo_v3::BlUpdateCommitRequest;
using kivo_v3::BlUpdateDataRequest;
using kivo_v3::CalibrationKeyRequest;
using kivo_v3::ClearConfigRequest;
using kivo_v3::DebugRequest;
using kivo_v3::DebugResponse;
using kivo_v3::EraseFirmwareRequest;
using kivo_v3::FlushAutoCaliRequest;
using kivo_v3::GetConfigRequest;
using kivo_v3::GetConfigResponse;
using kivo_v3::GetHallStatusRequest;
using kivo_v3::GetHallStatusResponse;
using kivo_v3::GetMacroRequest;
using kivo_v3::GetMacroResponse;
using kivo_v3::LedStreamFrameRequest;
using kivo_v3::LedStreamStartRequest;
using kivo_v3::LedStreamStopRequest;
using kivo_v3::PingRequest;
using kivo_v3::PingResponse;
using kivo_v3::RebindKeyboardRequest;
using kivo_v3::RebootToIapOnceRequest;
using kivo_v3::ResetMiddlePointRequest;
using kivo_v3::SaveConfigRequest;
using kivo_v3::SetActiveProfileRequest;
using kivo_v3::SetConfigRequest;
using kivo_v3::SetDeviceEnabledRequest;
using kivo_v3::SetMacroRequest;
using kivo_v3::SetMiddlePointRequest;

namespace command {
inline constexpr std::uint8_t RestoreConfig = 0x17, IsConfigSaved = 0x18, ClearMacro = 0x84;
}

// The device restores its stored configuration and may drop off the bus meanwhile.
struct RestoreConfigRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::RestoreConfig;
  static constexpr const char* kName = "RestoreConfig";
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t>) const override { return 0; }
};
VELTRIX_JSON_EMPTY_RECORD(RestoreConfigRequest)

struct IsConfigSavedRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::IsConfigSaved;
  static constexpr const char* kName = "IsConfigSaved";
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t>) const override { return 0; }
};
VELTRIX_JSON_EMPTY_RECORD(IsConfigSavedRequest)

// Byte 0 non-zero: the working configuration equals the stored one.
struct IsConfigSavedResponse final : IResponse {
  bool IsSaved = false;
  void ReadFrom(ByteSpan payload) override { IsSaved = !payload.empty() && payload[0] != 0; }
};
VELTRIX_JSON_RECORD(IsConfigSavedResponse, IsSaved)

struct ClearMacroRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::ClearMacro;
  static constexpr const char* kName = "DeleteMacro";  // the notes call it as the V3 does
  ClearMacroRequest() = default;
  explicit ClearMacroRequest(std::uint8_t index) : Index(index) {}
  std::uint8_t Index = 0;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override {
    device::RequirePayloadFits(1, b);
    b[0] = Index;
    return 1;
  }
};
VELTRIX_JSON_RECORD(ClearMacroRequest, Index)

// The V2 firmware injects a report only from a single packet, so its payload
// carries the report's length and at most 59 report bytes:
//   byte 0 ReportId, byte 1 length n, bytes 2.. the n report bytes.
// A longer report is refused before sending (std::out_of_range).
struct InjectHidReportRequest final : IRequest {
  static constexpr std::uint8_t kCommand = kivo_v3::command::InjectHidReport;
  static constexpr const char* kName = "InjectHidReport";
  static constexpr std::size_t kMaxReportBytes = 59;
  InjectHidReportRequest() = default;
  InjectHidReportRequest(std::uint8_t reportId, Bytes reportBytes)
      : ReportId(reportId), ReportBytes(std::move(reportBytes)) {}
  std::uint8_t ReportId = 0;
  Bytes ReportBytes;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(InjectHidReportRequest, ReportId, ReportBytes)

}  // namespace veltrix::kivo_v2
