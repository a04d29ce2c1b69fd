#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/firmware/intel_hex.hpp"

namespace veltrix::device {

// Bootloaders program and verify in 1024-byte blocks; a part is two of them.
inline constexpr std::size_t kFirmwareBlockSize = 1024;
inline constexpr std::size_t kFirmwarePartSize = 2048;
// The largest flash of any supported keypad: no image spans more.
inline constexpr std::uint64_t kLargestFlashBytes = 512ULL * 1024;

struct FirmwarePart {
  Bytes Data;                // always kFirmwarePartSize bytes
  std::uint32_t Offset = 0;  // relative to FirmwareImage::BaseAddress
};

struct FirmwareImage {
  std::uint32_t BaseAddress = 0;
  std::vector<FirmwarePart> Parts;  // ordered by offset, not overlapping
  std::int64_t RawFileSize = 0;     // bytes the file covers
};

// Cuts flat bytes into 2048-byte parts from offset 0, padding the last with
// 0xFF. Every part is kept, even one that is all 0xFF: the bootloader erased
// the whole area and the CRC over the image covers every byte.
std::vector<FirmwarePart> SplitIntoParts(ByteSpan flat);

// max(part offset + length) bytes, 0xFF where no part lies.
Bytes FlattenImage(const FirmwareImage& image);
// As FlattenImage, cut back to RawFileSize (the old HID IAP bootloader takes
// exactly the file's bytes, not the padding).
Bytes FlattenImageToRawSize(const FirmwareImage& image);

class FirmwareImageParser {
 public:
  static FirmwareImage ParseHex(std::string_view text);
  static FirmwareImage ParseBin(ByteSpan bytes);
};

}  // namespace veltrix::device
