#pragma once
#include <cstdint>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/device/json_record.hpp"
#include "veltrix/firmware/bl_ota.hpp"
#include "veltrix/kivo_v3/records.hpp"

namespace veltrix::kivo_v2 {

// Ping, hall status and macro records are the V3's.
using KivoV2PingResult = kivo_v3::KivoV3PingResult;
using KivoV2HallKeyStatus = kivo_v3::KivoV3HallKeyStatus;
using KivoV2HallStatusSnapshot = kivo_v3::KivoV3HallStatusSnapshot;
using KivoV2MacroInstruction = kivo_v3::KivoV3MacroInstruction;
using KivoV2MacroScript = kivo_v3::KivoV3MacroScript;

using KivoV2BlOtaStage = device::BlOtaStage;
using KivoV2BlOtaProgress = device::BlOtaProgress;

struct KivoV2HallKeyDebug {
  std::uint16_t RawAdc = 0;
  std::uint8_t PressPercentage = 0;
  bool IsPressed = false;
  std::uint8_t Extreme = 0;
  bool RtInternal = false;
  bool operator==(const KivoV2HallKeyDebug&) const = default;
};
VELTRIX_JSON_RECORD(KivoV2HallKeyDebug, RawAdc, PressPercentage, IsPressed, Extreme, RtInternal)

// The V2's debug payload: exactly 4 key records of 6 bytes (24 bytes):
//   RawAdc (16 bits, low byte first), PressPercentage, IsPressed (non-zero
//   true), Extreme, RtInternal (non-zero true).
// The V2 has no side keys: SideButtons is always empty.
struct KivoV2DebugSnapshot {
  static constexpr std::size_t kKeys = 4;
  static constexpr std::size_t kBytesPerKey = 6;

  std::vector<KivoV2HallKeyDebug> HallKeys;
  std::vector<bool> SideButtons;
  bool HasExtreme = false;
  bool HasRt = false;
  bool operator==(const KivoV2DebugSnapshot&) const = default;

  // Throws std::invalid_argument "DebugSnapshot 期望 24 字节 (4×6)，实收 {m}。".
  static KivoV2DebugSnapshot Parse(ByteSpan payload);
};
VELTRIX_JSON_RECORD(KivoV2DebugSnapshot, HallKeys, SideButtons, HasExtreme, HasRt)

// One 6-byte key record (shared with the V2 SE layout).
KivoV2HallKeyDebug ParseHallKeyDebug(ByteSpan record);

}  // namespace veltrix::kivo_v2
