/*
 * Gathers the request and response types of this device in one namespace, so the clients can name
 * them without caring where they come from. Nearly all are aliases of the kivo_v2 types, so a
 * change there changes the bytes sent here too. ResetMiddlePointRequest alone is defined locally,
 * because its payload differs.
 */
#pragma once
// The V2 SE command set: the V2's without macros, injection and profiles; its
// middle-point reset carries only the optional target.
#include "veltrix/kivo_v2/requests.hpp"

namespace veltrix::kivo_v2_se_gen2 {

using device::IRequest;
using device::IResponse;
using device::OkResponse;

using kivo_v2::BlUpdateBeginRequest;
using kivo_v2::BlUpdateCommitRequest;
using kivo_v2::BlUpdateDataRequest;
using kivo_v2::CalibrationKeyRequest;
using kivo_v2::ClearConfigRequest;
using kivo_v2::DebugRequest;
using kivo_v2::DebugResponse;
using kivo_v2::EraseFirmwareRequest;
using kivo_v2::FlushAutoCaliRequest;
using kivo_v2::GetConfigRequest;
using kivo_v2::GetConfigResponse;
using kivo_v2::GetHallStatusRequest;
using kivo_v2::GetHallStatusResponse;
using kivo_v2::IsConfigSavedRequest;
using kivo_v2::IsConfigSavedResponse;
using kivo_v2::LedStreamFrameRequest;
using kivo_v2::LedStreamStartRequest;
using kivo_v2::LedStreamStopRequest;
using kivo_v2::PingRequest;
using kivo_v2::PingResponse;
using kivo_v2::RebindKeyboardRequest;
using kivo_v2::RebootToIapOnceRequest;
using kivo_v2::RestoreConfigRequest;
using kivo_v2::SaveConfigRequest;
using kivo_v2::SetConfigRequest;
using kivo_v2::SetDeviceEnabledRequest;
using kivo_v2::SetMiddlePointRequest;

// Payload: empty without a target, else the target (16 bits, low byte first).
struct ResetMiddlePointRequest final : IRequest {
  // The command byte comes from the shared kivo_v3 constants; only the payload layout is local.
  static constexpr std::uint8_t kCommand = kivo_v3::command::ResetMiddlePoint;
  static constexpr const char* kName = "ResetMiddlePoint";
  ResetMiddlePointRequest() = default;
  explicit ResetMiddlePointRequest(std::optional<std::uint16_t> target) : Target(target) {}
  // Zero is a real target and is sent as two zero bytes; only an empty optional gives an empty
  // payload.
  std::optional<std::uint16_t> Target;
  std::uint8_t Command() const override { return kCommand; }
  // Returns the number of payload bytes written, 0 or 2.
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override {
    // Leaves the buffer untouched, so even an empty buffer will do here.
    if (!Target) return 0;
    // Has to come before the writes below, which index the span without a bounds check.
    device::RequirePayloadFits(2, b);
    // The cast keeps the low 8 bits: 0x0820 gives 0x20 here and 0x08 in the next byte.
    b[0] = static_cast<std::uint8_t>(*Target);
    b[1] = static_cast<std::uint8_t>(*Target >> 8);
    return 2;
  }
};
VELTRIX_JSON_RECORD(ResetMiddlePointRequest, Target)

}  // namespace veltrix::kivo_v2_se_gen2
