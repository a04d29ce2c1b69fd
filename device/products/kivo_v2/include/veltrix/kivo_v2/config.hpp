#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/device/json_record.hpp"
#include "veltrix/kivo_v3/config.hpp"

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
  std::vector<KivoV2KeyRtConfig> KeyRtConfigs;  // "ks"
  KivoV2Keymaps Keymaps;                        // "kmap"
  std::uint8_t LedBrightness = 0;               // "mb"
  std::uint32_t LedColor = 0;                   // "c"
  std::uint8_t LedMode = 0;                     // "lm"
  std::uint8_t LedSpeed = 0;                    // "ls"
  bool LedReactiveOverlay = false;              // "lr"
  bool LedFlowReverse = false;                  // "fr"
  std::uint8_t SocdPairCount = 0;               // "spc"
  std::vector<KivoV2SocdPair> SocdPairs;        // "so", at most 5
  std::vector<Bytes> CurvePool;                 // "cvp"
  bool operator==(const KivoV2ProfileConfig&) const = default;
};
VELTRIX_JSON_RECORD(KivoV2ProfileConfig, KeyRtConfigs, Keymaps, LedBrightness, LedColor, LedMode, LedSpeed,
                    LedReactiveOverlay, LedFlowReverse, SocdPairCount, SocdPairs, CurvePool)

struct KivoV2DeviceConfig {
  // Read only.
  std::string DeviceName;            // "name"
  std::string FirmwareVersion;       // "fw"
  std::uint8_t ProtocolVersion = 0;  // "proto"
  std::uint8_t ConfigVersion = 0;    // "v"
  bool ConfigOk = false;             // "cfg_ok"
  bool KeyboardOk = false;           // "kb_ok"
  bool HasError = false;             // "err"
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
  bool PcMacrosEnabled = false;                // "pme"
  bool CapsIndicatorEnabled = false;           // "ci"
  std::vector<KivoV2ProfileConfig> Profiles;   // "pfs"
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
