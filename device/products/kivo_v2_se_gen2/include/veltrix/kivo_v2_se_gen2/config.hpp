#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "veltrix/kivo_v2/config.hpp"

// The configuration records; the CBOR key of each member is in the field
// tables of src/config.cpp and device/config_codec.hpp.
namespace veltrix::kivo_v2_se_gen2 {

using KivoV2SeGen2KeyRtConfig = kivo_v3::KivoV3KeyRtConfig;
using KivoV2SeGen2SocdPair = kivo_v3::KivoV3SocdPair;

struct KivoV2SeGen2KeyAction {
  std::uint8_t Type = 0;
  std::uint8_t Value = 0;
  bool operator==(const KivoV2SeGen2KeyAction&) const = default;
};
VELTRIX_JSON_RECORD(KivoV2SeGen2KeyAction, Type, Value)

using KivoV2SeGen2Keymaps = std::vector<std::vector<std::vector<KivoV2SeGen2KeyAction>>>;

struct KivoV2SeGen2ProfileConfig {
  std::vector<KivoV2SeGen2KeyRtConfig> KeyRtConfigs;
  KivoV2SeGen2Keymaps Keymaps;
  std::uint8_t LedBrightness = 0;
  std::uint32_t LedColor = 0;
  std::vector<std::uint32_t> LedColors;  // per LED
  std::uint8_t LedMode = 0;
  std::uint8_t LedSpeed = 0;
  bool LedReactiveOverlay = false;
  bool LedFlowReverse = false;
  std::uint8_t SocdPairCount = 0;
  std::vector<KivoV2SeGen2SocdPair> SocdPairs;
  std::vector<Bytes> CurvePool;  // (the curve tables are computed from it)
  bool operator==(const KivoV2SeGen2ProfileConfig&) const = default;
};
VELTRIX_JSON_RECORD(KivoV2SeGen2ProfileConfig, KeyRtConfigs, Keymaps, LedBrightness, LedColor, LedColors, LedMode,
                    LedSpeed, LedReactiveOverlay, LedFlowReverse, SocdPairCount, SocdPairs, CurvePool)

struct KivoV2SeGen2DeviceConfig {
  // Read only.
  std::string DeviceName;
  std::string FirmwareVersion;
  std::uint8_t ProtocolVersion = 0;
  std::uint8_t ConfigVersion = 0;
  bool ConfigOk = false;
  bool KeyboardOk = false;
  bool HasError = false;
  // Written.
  std::uint8_t CurrentProfile = 0;
  bool MidpointCalibrated = false;
  std::uint8_t KeyboardMode = 0;
  std::uint16_t ReleaseDebounceTime = 0;
  std::uint16_t PressDebounceTime = 0;
  std::uint8_t PressDebounceThresholdPct = 0;
  bool HighReportRate = false;
  bool KeyProof = false;
  std::uint8_t KeyProofTrigger = 0;
  std::uint8_t DeadZoneHysteresis = 0;
  bool AutoCalibration = false;
  std::uint8_t HallFilterLevel = 0;
  std::uint16_t SleepTimeout = 0;
  bool PcMacrosEnabled = false;
  std::vector<KivoV2SeGen2ProfileConfig> Profiles;
  bool operator==(const KivoV2SeGen2DeviceConfig&) const = default;

  // CBOR: top map of 15 entries (no "ci"), profile maps of 13 with "cs" and
  // "clut" (one BuildAnchorLut table per pool curve). Throws
  // std::invalid_argument for a ragged key map.
  [[nodiscard]] Bytes Encode() const;
  // Throws RecoverableDeviceErrorException
  // "GetConfig CBOR 解码失败：<reason> (len=<n>, prefix=<up to 48 bytes>)".
  static KivoV2SeGen2DeviceConfig Parse(ByteSpan cbor);
};
VELTRIX_JSON_RECORD(KivoV2SeGen2DeviceConfig, DeviceName, FirmwareVersion, ProtocolVersion, ConfigVersion, ConfigOk,
                    KeyboardOk, HasError, CurrentProfile, MidpointCalibrated, KeyboardMode, ReleaseDebounceTime,
                    PressDebounceTime, PressDebounceThresholdPct, HighReportRate, KeyProof, KeyProofTrigger,
                    DeadZoneHysteresis, AutoCalibration, HallFilterLevel, SleepTimeout, PcMacrosEnabled, Profiles)

}  // namespace veltrix::kivo_v2_se_gen2
