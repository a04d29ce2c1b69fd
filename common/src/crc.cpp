/*
 * Computes two CRC-32 variants a byte at a time from 256-entry tables built at compile time, one
 * shifting right and one shifting left.
 */
#include "veltrix/common/crc.hpp"

#include <array>

namespace veltrix::crc {
namespace {

constexpr std::array<std::uint32_t, 256> MakeReflected() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> MakeNormal() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kReflected = MakeReflected();
constexpr auto kNormal = MakeNormal();

}  // namespace

std::uint32_t Crc32Update(std::uint32_t crc, ByteSpan data) {
  // Undoes the final inversion of the previous result. A start value of 0 thus becomes the
  // 0xFFFFFFFF initial register.
  std::uint32_t c = ~crc;
  for (auto b : data) c = kReflected[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint32_t Crc32(ByteSpan data) { return Crc32Update(0, data); }

std::uint32_t Crc32Mpeg2Update(std::uint32_t crc, ByteSpan data) {
  // The top byte picks the entry here, and nothing is inverted, so a result can be passed straight
  // back in.
  for (auto b : data) crc = (crc << 8) ^ kNormal[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

std::uint32_t Crc32Mpeg2(ByteSpan data) { return Crc32Mpeg2Update(kCrc32Mpeg2Init, data); }

}  // namespace veltrix::crc
