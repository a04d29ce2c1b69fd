/*
 * Lays a packet out as type byte, big-endian length and data field, and checks request sizes
 * against their buffer.
 */
#include "veltrix/device/packet.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace veltrix::device {

bool TumiPacket::TryWriteTo(std::span<std::uint8_t> destination) const {
  // Checked first, so a failed call leaves the destination untouched. A DataLength of 300 is
  // written as 0x01 0x2C.
  if (destination.size() < kSize) return false;
  destination[0] = PacketType;
  destination[1] = static_cast<std::uint8_t>(DataLength >> 8);
  destination[2] = static_cast<std::uint8_t>(DataLength & 0xFF);
  std::copy(Data.begin(), Data.end(), destination.begin() + kHeaderSize);
  return true;
}

void RequirePayloadFits(std::size_t needed, std::span<std::uint8_t> buffer) {
  if (needed > buffer.size()) {
    throw std::out_of_range("请求 payload " + std::to_string(needed) + " 字节超过请求缓冲 " +
                            std::to_string(buffer.size()) + " 字节。");
  }
}

}  // namespace veltrix::device
