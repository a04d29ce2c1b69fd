#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix/common/bytes.hpp"

namespace veltrix::device {

// Firmware images for tests, demos and the simulators: a Cortex-M style
// vector table (so image checks see an ARM application), a model block and a
// version block, then filler.
//
// Model block: "PRID", product id (16-bit LE), its complement (16-bit LE),
// the model name in up to 24 bytes ending at the first zero byte.
// Version block: "FWVR", major, minor, patch.
struct FirmwareVersion {
  std::uint8_t Major = 0;
  std::uint8_t Minor = 0;
  std::uint8_t Patch = 0;
  [[nodiscard]] std::string ToString() const;
  friend bool operator==(const FirmwareVersion&, const FirmwareVersion&) = default;
};

struct ModelBlock {
  std::uint16_t ProductId = 0;
  std::string Name;
  std::size_t Offset = 0;  // where the block starts in the image
};

inline constexpr std::uint32_t kDefaultAppAddress = 0x08008000;
inline constexpr std::size_t kTestImageModelBlockOffset = 0x100;
inline constexpr std::size_t kTestImageVersionBlockOffset = 0x120;

struct TestImageSpec {
  std::uint16_t ProductId = 0;
  std::string ModelName;
  FirmwareVersion Version;
  std::uint32_t BaseAddress = kDefaultAppAddress;  // where the image runs (vector table, HEX addresses)
  std::size_t Size = 16UL * 1024;                  // at least 0x130
  std::uint32_t Seed = 1;                          // filler pattern
};

Bytes BuildTestImageBin(const TestImageSpec& spec);
std::string BuildTestImageHex(const TestImageSpec& spec);

// Intel HEX text of `data` placed at `address`: extended linear address
// records, data records of `recordSize` bytes, end-of-file record.
std::string EncodeIntelHex(ByteSpan data, std::uint32_t address, std::size_t recordSize = 16);

// First position where the magic and the complement both hold.
std::optional<ModelBlock> FindModelBlock(ByteSpan image);
std::optional<FirmwareVersion> FindVersionBlock(ByteSpan image);

}  // namespace veltrix::device
