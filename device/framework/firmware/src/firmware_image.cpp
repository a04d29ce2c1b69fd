/*
 * Turns Intel HEX text or a raw binary into padded, fixed-size parts, and joins parts back into
 * flat bytes. Both parsers end in SplitIntoParts and keep the unpadded length in RawFileSize.
 * Flattening alone returns the padding too; the raw-size variant uses the kept length to cut it
 * off.
 */
#include "veltrix/firmware/firmware_image.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace veltrix::device {

std::vector<FirmwarePart> SplitIntoParts(ByteSpan flat) {
  std::vector<FirmwarePart> parts;
  // Rounds up, so 2049 bytes reserve two parts; empty input gives none.
  parts.reserve((flat.size() + kFirmwarePartSize - 1) / kFirmwarePartSize);
  for (std::size_t offset = 0; offset < flat.size(); offset += kFirmwarePartSize) {
    FirmwarePart part;
    part.Data.assign(kFirmwarePartSize, 0xFF);
    // For 2500 bytes the second part copies 452 and keeps 1596 bytes of 0xFF.
    const std::size_t n = std::min(kFirmwarePartSize, flat.size() - offset);
    std::memcpy(part.Data.data(), flat.data() + offset, n);
    part.Offset = static_cast<std::uint32_t>(offset);
    parts.push_back(std::move(part));
  }
  return parts;
}

Bytes FlattenImage(const FirmwareImage& image) {
  std::size_t size = 0;
  // Takes the furthest end of all parts, so the size does not depend on their order.
  for (const auto& p : image.Parts) size = std::max(size, std::size_t{p.Offset} + p.Data.size());
  Bytes flat(size, 0xFF);
  for (const auto& p : image.Parts) std::copy(p.Data.begin(), p.Data.end(), flat.begin() + p.Offset);
  return flat;
}

Bytes FlattenImageToRawSize(const FirmwareImage& image) {
  Bytes flat = FlattenImage(image);
  // This only shortens: a raw size beyond the parts, or a negative one, leaves the bytes as they
  // are.
  if (image.RawFileSize >= 0 && flat.size() > static_cast<std::uint64_t>(image.RawFileSize)) {
    flat.resize(static_cast<std::size_t>(image.RawFileSize));
  }
  return flat;
}

FirmwareImage FirmwareImageParser::ParseHex(std::string_view text) {
  IntelHexImage hex = IntelHexParser::Parse(text);
  // MaxAddress is one past the last byte, so the difference is the byte count: 0x08008000 to
  // 0x08008400 gives 1024. The range checks must precede the allocation below, which has this
  // size.
  const std::uint64_t range = hex.MaxAddress - hex.MinAddress;
  if (range == 0) throw InvalidDataError("HEX 文件覆盖的地址范围为 0。");
  if (range > 2147483647u) throw InvalidDataError("HEX 文件覆盖的地址范围过大（超过 2 GB）。");
  // A sparse file would otherwise have the image (and its parts) span whatever its addresses say.
  if (range > kLargestFlashBytes) {
    throw InvalidDataError("HEX 文件覆盖的地址范围 " + std::to_string(range) + " 字节超过最大 flash（512 KB）。");
  }

  Bytes flat(static_cast<std::size_t>(range), 0xFF);
  // Gaps between records stay 0xFF, and where records overlap the later one wins.
  for (const auto& rec : hex.DataRecords) {
    std::copy(rec.Data.begin(), rec.Data.end(), flat.begin() + (rec.Address - hex.MinAddress));
  }
  FirmwareImage image;
  image.BaseAddress = hex.MinAddress;
  image.Parts = SplitIntoParts(flat);
  image.RawFileSize = static_cast<std::int64_t>(range);
  return image;
}

FirmwareImage FirmwareImageParser::ParseBin(ByteSpan bytes) {
  if (bytes.empty()) throw InvalidDataError("固件文件为空。");
  FirmwareImage image;
  // A raw binary carries no address, so part offsets are simply file positions.
  image.BaseAddress = 0;
  image.Parts = SplitIntoParts(bytes);
  image.RawFileSize = static_cast<std::int64_t>(bytes.size());
  return image;
}

}  // namespace veltrix::device
