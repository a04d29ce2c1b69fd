/*
 * Defines the value types that the client operations return or report, independent of the exchange
 * that produced them. Raw payloads enter through the static Parse functions, which differ in how
 * they take bad input: the Hall status and macro parsers fall back to empty results, while the
 * debug parser throws. The records compare member by member and are also described to the JSON
 * layer by a separate member list, so a new member has to be added in both places to appear in
 * JSON.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/device/json_record.hpp"

namespace veltrix::kivo_v3 {

struct KivoV3PingResult {
  std::string DeviceName;
  std::string FirmwareVersion;
  std::uint8_t ProtocolVersion = 0;
  std::uint8_t ConfigVersion = 0;
  std::uint8_t KeyboardMode = 0;
  bool HighReportRate = false;
  bool ConfigOk = false;
  bool KeyboardOk = false;
  bool HasError = false;
  // Empty: the device still runs the old bootloader.
  std::string BootloaderVersion;
  // Absent on firmware that does not report them.
  std::optional<std::uint8_t> CurrentProfile;
  // Three states: nullopt means the firmware did not say, which must not be read as false, or
  // older devices would show up as disabled.
  std::optional<bool> DeviceEnabled;
  bool operator==(const KivoV3PingResult&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3PingResult, DeviceName, FirmwareVersion, ProtocolVersion, ConfigVersion, KeyboardMode,
                    HighReportRate, ConfigOk, KeyboardOk, HasError, BootloaderVersion, CurrentProfile, DeviceEnabled)

struct KivoV3HallKeyStatus {
  // The record sizes leave one byte for both flags: 7 bytes are three 16-bit values plus one, and
  // 5 bytes are two such values plus one.
  std::uint16_t AdcMin = 0;
  std::uint16_t AdcMax = 0;
  // 0 from firmware that sends 5-byte records.
  std::uint16_t HallMiddle = 0;
  bool IsCalibrated = false;
  bool IsCalibrating = false;
  bool operator==(const KivoV3HallKeyStatus&) const = default;
};
using KivoV3HallKeyStatusSnapshot = KivoV3HallKeyStatus;
VELTRIX_JSON_RECORD(KivoV3HallKeyStatus, AdcMin, AdcMax, HallMiddle, IsCalibrated, IsCalibrating)

struct KivoV3HallStatusSnapshot {
  std::uint8_t ConfigVersion = 0;
  bool MidpointCalibrated = false;
  // Ten keys in the 7-byte form make a payload of 2 + 70 = 72 bytes. A remainder of 35 divides by
  // both sizes and is read as five 7-byte records, because 7 is tried first.
  std::vector<KivoV3HallKeyStatusSnapshot> Keys;
  bool operator==(const KivoV3HallStatusSnapshot&) const = default;

  // Header (version, midpoint flag), then 7-byte records when the rest is a
  // multiple of 7, else 5-byte records when a multiple of 5, else no keys.
  // Never throws: a short answer yields defaults.
  static KivoV3HallStatusSnapshot Parse(ByteSpan payload);
};
VELTRIX_JSON_RECORD(KivoV3HallStatusSnapshot, ConfigVersion, MidpointCalibrated, Keys)

struct KivoV3HallKeyDebug {
  std::uint16_t RawAdc = 0;
  std::uint8_t PressPercentage = 0;
  bool IsPressed = false;
  std::uint8_t Extreme = 0;
  bool RtInternal = false;
  std::uint8_t RtPeak = 0;
  bool operator==(const KivoV3HallKeyDebug&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3HallKeyDebug, RawAdc, PressPercentage, IsPressed, Extreme, RtInternal, RtPeak)

struct KivoV3DebugSnapshot {
  std::vector<KivoV3HallKeyDebug> HallKeys;
  bool EncoderButtonPressed = false;
  bool EncoderCwPressed = false;
  bool EncoderCcwPressed = false;
  std::uint16_t EncoderCount = 0;
  // The flags stand beside the data because a count of 0 or a member left at its default cannot by
  // itself tell a missing reading from a real one.
  bool HasEncoder = false;
  bool HasExtreme = false;
  bool HasRt = false;
  bool operator==(const KivoV3DebugSnapshot&) const = default;

  // Throws std::invalid_argument with the length messages for unknown sizes.
  static KivoV3DebugSnapshot Parse(ByteSpan payload);
};
VELTRIX_JSON_RECORD(KivoV3DebugSnapshot, HallKeys, EncoderButtonPressed, EncoderCwPressed, EncoderCcwPressed,
                    EncoderCount, HasEncoder, HasExtreme, HasRt)

struct KivoV3MacroInstruction {
  // Kept as a plain byte and not an enum, so a code outside macro_op can still be held and
  // compared.
  std::uint8_t Op = 0;
  std::uint8_t Arg1 = 0;
  std::uint16_t Arg2 = 0;
  bool operator==(const KivoV3MacroInstruction&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3MacroInstruction, Op, Arg1, Arg2)

// Op codes the user interface writes.
namespace macro_op {
// End is 0, so a default-constructed KivoV3MacroInstruction is an End with zero arguments.
inline constexpr std::uint8_t End = 0, Press = 1, Release = 2, ReleaseAll = 3, Tap = 4, Delay = 5, RepeatStart = 6,
                              RepeatEnd = 7;
}

struct KivoV3MacroScript {
  std::uint8_t Index = 0;
  std::vector<KivoV3MacroInstruction> Instructions;
  bool operator==(const KivoV3MacroScript&) const = default;

  // Slot byte, then 4-byte instructions; an empty or ragged remainder gives none.
  static KivoV3MacroScript Parse(ByteSpan payload);
};
VELTRIX_JSON_RECORD(KivoV3MacroScript, Index, Instructions)

struct KivoV3ImageInfo {
  bool Valid = false;
  // A device-reported value that can exceed KivoV3ScreenClient::kMaxImageBytes; DownloadImageAsync
  // checks it against that limit before reading.
  std::uint32_t Size = 0;
  bool operator==(const KivoV3ImageInfo&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3ImageInfo, Valid, Size)

enum class KivoV3ImageUploadStage { Preparing = 0, Uploading = 1, Finalizing = 2, Done = 3 };
// Stages are written to JSON by name. When reading, nlohmann maps a string that is not listed to
// the first pair, so an unknown stage becomes Preparing, and reordering the pairs would change
// that fallback.
NLOHMANN_JSON_SERIALIZE_ENUM(KivoV3ImageUploadStage, {{KivoV3ImageUploadStage::Preparing, "Preparing"},
                                                      {KivoV3ImageUploadStage::Uploading, "Uploading"},
                                                      {KivoV3ImageUploadStage::Finalizing, "Finalizing"},
                                                      {KivoV3ImageUploadStage::Done, "Done"}})

struct KivoV3ImageUploadProgress {
  // Used for downloads as well as uploads, despite the type name. A default record has a Total of
  // 0, so a handler that computes a percentage must check for 0 before dividing.
  KivoV3ImageUploadStage Stage = KivoV3ImageUploadStage::Preparing;
  std::uint32_t Sent = 0;
  std::uint32_t Total = 0;
  bool operator==(const KivoV3ImageUploadProgress&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3ImageUploadProgress, Stage, Sent, Total)

}  // namespace veltrix::kivo_v3
