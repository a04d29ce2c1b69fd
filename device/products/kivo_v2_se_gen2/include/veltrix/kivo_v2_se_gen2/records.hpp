#pragma once
#include <cstdint>
#include <vector>

#include "veltrix/kivo_v2/records.hpp"

namespace veltrix::kivo_v2_se_gen2 {

using KivoV2SeGen2PingResult = kivo_v3::KivoV3PingResult;
using KivoV2SeGen2HallKeyStatus = kivo_v3::KivoV3HallKeyStatus;
using KivoV2SeGen2HallStatusSnapshot = kivo_v3::KivoV3HallStatusSnapshot;
using KivoV2SeGen2HallKeyDebug = kivo_v2::KivoV2HallKeyDebug;
using KivoV2SeGen2BlOtaStage = device::BlOtaStage;
using KivoV2SeGen2BlOtaProgress = device::BlOtaProgress;

// The V2 SE's debug payload: 3 Hall key records of 6 bytes (the V2's record
// layout), then one byte per side key (non-zero pressed): 1 on the Gen 1,
// 3 on the Gen 2. 18 bytes at least.
struct KivoV2SeGen2DebugSnapshot {
  static constexpr std::size_t kHallKeys = 3;
  static constexpr std::size_t kBytesPerKey = 6;

  std::vector<KivoV2SeGen2HallKeyDebug> HallKeys;
  std::vector<bool> SideButtons;
  bool HasExtreme = false;
  bool HasRt = false;
  bool operator==(const KivoV2SeGen2DebugSnapshot&) const = default;

  // Throws std::invalid_argument "DebugSnapshot 期望至少 18 字节 (3 hall ×6), 实收 {m}。".
  static KivoV2SeGen2DebugSnapshot Parse(ByteSpan payload);
};
VELTRIX_JSON_RECORD(KivoV2SeGen2DebugSnapshot, HallKeys, SideButtons, HasExtreme, HasRt)

}  // namespace veltrix::kivo_v2_se_gen2
