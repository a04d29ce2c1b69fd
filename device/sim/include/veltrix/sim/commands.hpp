#pragma once
// The command bytes the simulated firmwares answer, written out here rather
// than taken from the clients' records: a wrong constant on either side then
// shows as a failing exchange instead of two sides agreeing on it.
#include <cstdint>

namespace veltrix::sim::command {

inline constexpr std::uint8_t Ping = 0x03;
inline constexpr std::uint8_t CalibrationKey = 0x09;
inline constexpr std::uint8_t EraseFirmware = 0x0A;
inline constexpr std::uint8_t Debug = 0x0B;
inline constexpr std::uint8_t SetMiddlePoint = 0x0D;
inline constexpr std::uint8_t ResetMiddlePoint = 0x0E;
inline constexpr std::uint8_t FlushAutoCali = 0x10;
inline constexpr std::uint8_t GetHallStatus = 0x11;
inline constexpr std::uint8_t RebootToIapOnce = 0x12;
inline constexpr std::uint8_t BlUpdateBegin = 0x13;
inline constexpr std::uint8_t BlUpdateData = 0x14;
inline constexpr std::uint8_t BlUpdateCommit = 0x15;
inline constexpr std::uint8_t SaveConfig = 0x16;
inline constexpr std::uint8_t RestoreConfig = 0x17;  // V2 family
inline constexpr std::uint8_t IsConfigSaved = 0x18;  // V2 family
inline constexpr std::uint8_t InjectHidReport = 0x1B;
inline constexpr std::uint8_t SetActiveProfile = 0x1C;
inline constexpr std::uint8_t GetConfig = 0x64;
inline constexpr std::uint8_t SetConfig = 0x66;
inline constexpr std::uint8_t ClearConfig = 0x6A;
inline constexpr std::uint8_t ImageWrite = 0x78;
inline constexpr std::uint8_t ImageRead = 0x79;
inline constexpr std::uint8_t ScreenStream = 0x7A;
inline constexpr std::uint8_t LedStream = 0x7B;
inline constexpr std::uint8_t GetMacro = 0x82;
inline constexpr std::uint8_t SetMacro = 0x83;
inline constexpr std::uint8_t DeleteMacro = 0x84;
inline constexpr std::uint8_t SetDeviceEnabled = 0x8C;
inline constexpr std::uint8_t RebindKeyboard = 0x8E;

}  // namespace veltrix::sim::command
