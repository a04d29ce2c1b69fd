#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/device/json_record.hpp"
#include "veltrix/kivo_v3/config.hpp"

// The configuration records; the CBOR key of each member is in the field
// tables of src/config.cpp and device/config_codec.hpp.
namespace veltrix::kivo_v2 {

// Key travel settings and SOCD pairs are the V3's.
using KivoV2KeyRtConfig = kivo_v3::KivoV3KeyRtConfig;
using KivoV2SocdPair = kivo_v3::KivoV3SocdPair;

// Type and value are one byte each on the V2 models; (0, 0) is the empty action.
struct KivoV2KeyAction {
  std::uint8_t Type = 0;
  std::uint8_t Value = 0;
  bool operator==(const KivoV2KeyAction&) const = default;
};
VELTRIX_JSON_RECORD(KivoV2KeyAction, Type, Value)

// [sub-layer][key][slot]; sub-layer 0 is the main layer, 1 the Fn layer.
using KivoV2Keymaps = std::vector<std::vector<std::vector<KivoV2KeyAction>>>;

struct KivoV2ProfileConfig {
  std::vector<KivoV2KeyRtConfig> KeyRtConfigs;
  KivoV2Keymaps Keymaps;
  std::uint8_t LedBrightness = 0;
  std::uint32_t LedColor = 0;
  std::uint8_t LedMode = 0;
  std::uint8_t LedSpeed = 0;
  bool LedReactiveOverlay = false;
  bool LedFlowReverse = false;
  std::uint8_t SocdPairCount = 0;
  std::vector<KivoV2SocdPair> SocdPairs;  // at most 5
  std::vector<Bytes> CurvePool;
  bool operator==(const KivoV2ProfileConfig&) const = default;
};
VELTRIX_JSON_RECORD(KivoV2ProfileConfig, KeyRtConfigs, Keymaps, LedBrightness, LedColor, LedMode, LedSpeed,
                    LedReactiveOverlay, LedFlowReverse, SocdPairCount, SocdPairs, CurvePool)

struct KivoV2DeviceConfig {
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
  bool CapsIndicatorEnabled = false;
  std::vector<KivoV2ProfileConfig> Profiles;
  bool operator==(const KivoV2DeviceConfig&) const = default;

  // The firmware reads exactly 5 SOCD pair maps per profile.
  static constexpr std::size_t kSocdSlots = 5;

  // CBOR: top map of 16 entries, profile maps of 11, key maps of 11; "so" is
  // always 5 pair maps, missing pairs written as {"1": 255, "2": 255}.
  // Throws std::invalid_argument for a ragged key map or more than 5 pairs.
  [[nodiscard]] Bytes Encode() const;
  // Throws RecoverableDeviceErrorException
  // "GetConfig CBOR 解码失败 (<reason>)。<n>B = <payload hex>".
  static KivoV2DeviceConfig Parse(ByteSpan cbor);
};
VELTRIX_JSON_RECORD(KivoV2DeviceConfig, DeviceName, FirmwareVersion, ProtocolVersion, ConfigVersion, ConfigOk,
                    KeyboardOk, HasError, CurrentProfile, MidpointCalibrated, KeyboardMode, ReleaseDebounceTime,
                    PressDebounceTime, PressDebounceThresholdPct, HighReportRate, KeyProof, KeyProofTrigger,
                    DeadZoneHysteresis, AutoCalibration, HallFilterLevel, SleepTimeout, PcMacrosEnabled,
                    CapsIndicatorEnabled, Profiles)

}  // namespace veltrix::kivo_v2
