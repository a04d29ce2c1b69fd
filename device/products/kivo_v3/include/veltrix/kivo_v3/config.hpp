#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/device/json_record.hpp"

namespace veltrix::kivo_v3 {

struct KivoV3KeyRtConfig {
  std::uint8_t PressPercentage = 0;    // "p"
  std::uint8_t ReleasePercentage = 0;  // "r"
  std::uint8_t DeadZone = 0;           // "d"
  std::uint8_t ReleaseDeadZone = 0;    // "rd"
  bool RtEnabled = false;              // "e"
  std::uint8_t BaseCurve = 0;          // "cb"
  std::uint8_t RtCurve = 0;            // "cr"
  std::uint8_t AxisCurve = 0;          // "ca"
  std::uint8_t BaseCurveRef = 0;       // "cbi"
  std::uint8_t RtCurveRef = 0;         // "cri"
  std::uint8_t AxisCurveRef = 0;       // "cai"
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
  std::vector<KivoV3KeyRtConfig> KeyRtConfigs;  // "ks"
  // On the V3, keys 7, 8 and 9 are the encoder's click, clockwise and counter-clockwise.
  KivoV3Keymaps Keymaps;  // "kmap"
  // [sub-layer][encoder action (3)][slot (4)]; used when Keymaps has fewer than 10 keys.
  KivoV3Keymaps EncoderKeymap;            // "ek"
  std::uint8_t LedBrightness = 0;         // "mb"
  std::uint32_t LedColor = 0;             // "c"
  std::uint8_t LedMode = 0;               // "lm"
  std::uint8_t LedSpeed = 0;              // "ls"
  bool LedReactiveOverlay = false;        // "lr"
  bool LedFlowReverse = false;            // "fr"
  std::uint8_t SocdPairCount = 0;         // "spc"
  std::vector<KivoV3SocdPair> SocdPairs;  // "so"
  std::vector<Bytes> CurvePool;           // "cvp"
  bool operator==(const KivoV3LayerConfig&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3LayerConfig, KeyRtConfigs, Keymaps, EncoderKeymap, LedBrightness, LedColor, LedMode, LedSpeed,
                    LedReactiveOverlay, LedFlowReverse, SocdPairCount, SocdPairs, CurvePool)

struct KivoV3DeviceConfig {
  // Read only: reported by the device, never written.
  std::string DeviceName;            // "name"
  std::string FirmwareVersion;       // "fw"
  std::uint8_t ProtocolVersion = 0;  // "proto"
  std::uint8_t ConfigVersion = 0;    // "v"
  // From "hall" (see Parse), else the key count of the first profile.
  std::uint8_t KeyCount = 0;
  bool ConfigOk = false;                 // "cfg_ok"
  bool KeyboardOk = false;               // "kb_ok"
  bool HasError = false;                 // "err"
  std::uint8_t CurrentKeyboardMode = 0;  // "s_km"
  bool CurrentHighReportRate = false;    // "s_hr"
  // Written.
  std::uint8_t CurrentProfile = 0;             // "cp"
  bool MidpointCalibrated = false;             // "mc"
  std::uint8_t KeyboardMode = 0;               // "km"
  std::uint16_t ReleaseDebounceTime = 0;       // "rdb"
  std::uint16_t PressDebounceTime = 0;         // "pdb"
  std::uint8_t PressDebounceThresholdPct = 0;  // "pdp"
  bool HighReportRate = false;                 // "hr"
  bool KeyProof = false;                       // "kp"
  std::uint8_t KeyProofTrigger = 0;            // "kpt"
  std::uint8_t DeadZoneHysteresis = 0;         // "dzh"
  bool AutoCalibration = false;                // "ac"
  std::uint8_t HallFilterLevel = 0;            // "hf"
  std::uint16_t SleepTimeout = 0;              // "st"
  std::uint16_t DisplayTimeout = 0;            // "dt"
  std::uint8_t DisplayTimeoutAction = 0;       // "dta"
  bool PcMacrosEnabled = false;                // "pme"
  bool CapsIndicatorEnabled = false;           // "ci"
  // Read only: the number of profiles read (entries of "pfs").
  std::int32_t LayerCount = 0;
  std::vector<KivoV3LayerConfig> Layers;  // "pfs"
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
