#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "veltrix/kivo_v2/config.hpp"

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
  std::vector<KivoV2SeGen2KeyRtConfig> KeyRtConfigs;  // "ks"
  KivoV2SeGen2Keymaps Keymaps;                        // "kmap"
  std::uint8_t LedBrightness = 0;                     // "mb"
  std::uint32_t LedColor = 0;                         // "c"
  std::vector<std::uint32_t> LedColors;               // "cs", per LED
  std::uint8_t LedMode = 0;                           // "lm"
  std::uint8_t LedSpeed = 0;                          // "ls"
  bool LedReactiveOverlay = false;                    // "lr"
  bool LedFlowReverse = false;                        // "fr"
  std::uint8_t SocdPairCount = 0;                     // "spc"
  std::vector<KivoV2SeGen2SocdPair> SocdPairs;        // "so"
  std::vector<Bytes> CurvePool;                       // "cvp" (and "clut", computed)
  bool operator==(const KivoV2SeGen2ProfileConfig&) const = default;
};
VELTRIX_JSON_RECORD(KivoV2SeGen2ProfileConfig, KeyRtConfigs, Keymaps, LedBrightness, LedColor, LedColors, LedMode,
                    LedSpeed, LedReactiveOverlay, LedFlowReverse, SocdPairCount, SocdPairs, CurvePool)

struct KivoV2SeGen2DeviceConfig {
  // Read only.
  std::string DeviceName;            // "name"
  std::string FirmwareVersion;       // "fw"
  std::uint8_t ProtocolVersion = 0;  // "proto"
  std::uint8_t ConfigVersion = 0;    // "v"
  bool ConfigOk = false;             // "cfg_ok"
  bool KeyboardOk = false;           // "kb_ok"
  bool HasError = false;             // "err"
  // Written.
  std::uint8_t CurrentProfile = 0;                  // "cp"
  bool MidpointCalibrated = false;                  // "mc"
  std::uint8_t KeyboardMode = 0;                    // "km"
  std::uint16_t ReleaseDebounceTime = 0;            // "rdb"
  std::uint16_t PressDebounceTime = 0;              // "pdb"
  std::uint8_t PressDebounceThresholdPct = 0;       // "pdp"
  bool HighReportRate = false;                      // "hr"
  bool KeyProof = false;                            // "kp"
  std::uint8_t KeyProofTrigger = 0;                 // "kpt"
  std::uint8_t DeadZoneHysteresis = 0;              // "dzh"
  bool AutoCalibration = false;                     // "ac"
  std::uint8_t HallFilterLevel = 0;                 // "hf"
  std::uint16_t SleepTimeout = 0;                   // "st"
  bool PcMacrosEnabled = false;                     // "pme"
  std::vector<KivoV2SeGen2ProfileConfig> Profiles;  // "pfs"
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
