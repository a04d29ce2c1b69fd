#pragma once
#include <cstdint>

#include "veltrix/common/bytes.hpp"

namespace veltrix::crc {

// CRC-32/ISO-HDLC (zlib, PNG): reflected, poly 0x04C11DB7, init and xorout 0xFFFFFFFF.
std::uint32_t Crc32(ByteSpan data);
// Continue a running CRC-32: pass the previous result as `crc`.
std::uint32_t Crc32Update(std::uint32_t crc, ByteSpan data);

// CRC-32/MPEG-2: not reflected, poly 0x04C11DB7, init 0xFFFFFFFF, no xorout.
// This is what STM32-style CRC units compute, so bootloaders answer with it.
std::uint32_t Crc32Mpeg2(ByteSpan data);
std::uint32_t Crc32Mpeg2Update(std::uint32_t crc, ByteSpan data);
inline constexpr std::uint32_t kCrc32Mpeg2Init = 0xFFFFFFFFu;

}  // namespace veltrix::crc
