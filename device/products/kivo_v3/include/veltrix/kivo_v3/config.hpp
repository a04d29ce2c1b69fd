#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/device/json_record.hpp"

// The configuration records; the CBOR key of each member is in the field
// tables of src/config.cpp and device/config_codec.hpp.
namespace veltrix::kivo_v3 {

struct KivoV3KeyRtConfig {
  std::uint8_t PressPercentage = 0;
  std::uint8_t ReleasePercentage = 0;
  std::uint8_t DeadZone = 0;
  std::uint8_t ReleaseDeadZone = 0;
  bool RtEnabled = false;
  std::uint8_t BaseCurve = 0;
  std::uint8_t RtCurve = 0;
  std::uint8_t AxisCurve = 0;
  std::uint8_t BaseCurveRef = 0;
  std::uint8_t RtCurveRef = 0;
  std::uint8_t AxisCurveRef = 0;
  bool operator==(const KivoV3KeyRtConfig&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3KeyRtConfig, PressPercentage, ReleasePercentage, DeadZone, ReleaseDeadZone, RtEnabled,
                    BaseCurve, RtCurve, AxisCurve, BaseCurveRef, RtCurveRef, AxisCurveRef)

// (0, 0) is the empty action.
struct KivoV3KeyAction {
  std::uint8_t Type = 0;
  std::uint16_t Value = 0;
  bool operator==(const KivoV3KeyAction&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3KeyAction, Type, Value)

struct KivoV3SocdPair {
  std::uint8_t Key1 = 0;
  std::uint8_t Key2 = 0;
  bool operator==(const KivoV3SocdPair&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3SocdPair, Key1, Key2)

// [sub-layer][key][slot]; sub-layer 0 is the main layer, 1 the Fn layer.
using KivoV3Keymaps = std::vector<std::vector<std::vector<KivoV3KeyAction>>>;

struct KivoV3LayerConfig {
  std::vector<KivoV3KeyRtConfig> KeyRtConfigs;
  // On the V3, keys 7, 8 and 9 are the encoder's click, clockwise and counter-clockwise.
  KivoV3Keymaps Keymaps;
  // [sub-layer][encoder action (3)][slot (4)]; used when Keymaps has fewer than 10 keys.
  KivoV3Keymaps EncoderKeymap;
  std::uint8_t LedBrightness = 0;
  std::uint32_t LedColor = 0;
  std::uint8_t LedMode = 0;
  std::uint8_t LedSpeed = 0;
  bool LedReactiveOverlay = false;
  bool LedFlowReverse = false;
  std::uint8_t SocdPairCount = 0;
  std::vector<KivoV3SocdPair> SocdPairs;
  std::vector<Bytes> CurvePool;
  bool operator==(const KivoV3LayerConfig&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3LayerConfig, KeyRtConfigs, Keymaps, EncoderKeymap, LedBrightness, LedColor, LedMode, LedSpeed,
                    LedReactiveOverlay, LedFlowReverse, SocdPairCount, SocdPairs, CurvePool)

struct KivoV3DeviceConfig {
  // Read only: reported by the device, never written.
  std::string DeviceName;
  std::string FirmwareVersion;
  std::uint8_t ProtocolVersion = 0;
  std::uint8_t ConfigVersion = 0;
  // From the Hall table (see Parse), else the key count of the first profile.
  std::uint8_t KeyCount = 0;
  bool ConfigOk = false;
  bool KeyboardOk = false;
  bool HasError = false;
  std::uint8_t CurrentKeyboardMode = 0;
  bool CurrentHighReportRate = false;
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
  std::uint16_t DisplayTimeout = 0;
  std::uint8_t DisplayTimeoutAction = 0;
  bool PcMacrosEnabled = false;
  bool CapsIndicatorEnabled = false;
  // Read only: the number of profiles read (entries of "pfs").
  std::int32_t LayerCount = 0;
  std::vector<KivoV3LayerConfig> Layers;
  bool operator==(const KivoV3DeviceConfig&) const = default;

  // CBOR in the firmware's fixed shape: top map of 18 entries, profile maps of
  // 12, key maps of 11, flat "kmap" and "ek" arrays. Throws
  // std::invalid_argument for a ragged key map.
  [[nodiscard]] Bytes Encode() const;
  // Reads a GetConfig payload. Unknown keys are skipped; any failure is a
  // RecoverableDeviceErrorException "GetConfig CBOR 解码失败：…".
  //
  // "hall" carries the device's per-key Hall sensor table; its only use here
  // is the key count: KeyCount is the number of its entries when it is an
  // array (its content is skipped), or its value when it is an unsigned
  // integer. Without "hall", KeyCount is the number of "ks" entries of the
  // first profile. LayerCount is the number of profiles in "pfs".
  static KivoV3DeviceConfig Parse(ByteSpan cbor);
};
VELTRIX_JSON_RECORD(KivoV3DeviceConfig, DeviceName, FirmwareVersion, ProtocolVersion, ConfigVersion, KeyCount, ConfigOk,
                    KeyboardOk, HasError, CurrentKeyboardMode, CurrentHighReportRate, CurrentProfile,
                    MidpointCalibrated, KeyboardMode, ReleaseDebounceTime, PressDebounceTime, PressDebounceThresholdPct,
                    HighReportRate, KeyProof, KeyProofTrigger, DeadZoneHysteresis, AutoCalibration, HallFilterLevel,
                    SleepTimeout, DisplayTimeout, DisplayTimeoutAction, PcMacrosEnabled, CapsIndicatorEnabled,
                    LayerCount, Layers)

}  // namespace veltrix::kivo_v3
