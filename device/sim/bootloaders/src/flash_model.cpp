/*
 * Models an application flash region as a byte vector that behaves like NOR memory: erasing sets
 * bytes to 0xFF, and programming can only clear bits. Programming, CRC and comparison share one
 * range check, so an address outside the region gives false or nullopt and leaves the bytes alone.
 */
#include "veltrix/sim/flash_model.hpp"

#include <algorithm>

#include "veltrix/common/crc.hpp"

namespace veltrix::sim {

FlashModel::FlashModel(std::uint32_t appAddress, std::size_t appSize)
    : app_address_(appAddress), bytes_(appSize, 0xFF) {}

void FlashModel::EraseAll() {
  std::fill(bytes_.begin(), bytes_.end(), 0xFF);
  app_valid_ = false;
  ++EraseCount;
}

bool FlashModel::InRange(std::uint32_t address, std::size_t size) const {
  if (address < app_address_) return false;
  const std::uint64_t at = address - app_address_;
  // The end may equal the size, so a range can reach the last byte but not pass it.
  return at + size <= bytes_.size();
}

bool FlashModel::Program(std::uint32_t address, ByteSpan data) {
  if (!InRange(address, data.size())) return false;
  auto* dst = bytes_.data() + (address - app_address_);
  // Old and new bytes are ANDed: programming 0x0F over 0xF0 leaves 0x00, so new data needs an
  // erase first.
  for (std::size_t i = 0; i < data.size(); ++i) dst[i] &= data[i];
  ++ProgramCount;
  return true;
}

std::optional<std::uint32_t> FlashModel::CrcMpeg2(std::uint32_t address, std::size_t length) const {
  if (!InRange(address, length)) return std::nullopt;
  return crc::Crc32Mpeg2(ByteSpan(bytes_).subspan(address - app_address_, length));
}

bool FlashModel::Matches(std::uint32_t address, ByteSpan data) const {
  if (!InRange(address, data.size())) return false;
  return std::equal(data.begin(), data.end(), bytes_.begin() + (address - app_address_));
}

}  // namespace veltrix::sim
