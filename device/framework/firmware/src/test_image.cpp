/*
 * Builds artificial firmware images, encodes them as Intel HEX and finds their model and version
 * blocks again. The builder lays filler first and then writes the vector words and both blocks
 * over it. The finders scan the bytes for the magic values and do not depend on the offsets the
 * builder used.
 */
#include "veltrix/firmware/test_image.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "veltrix/common/hex.hpp"

namespace veltrix::device {
namespace {

constexpr std::uint8_t kModelMagic[4] = {'P', 'R', 'I', 'D'};
constexpr std::uint8_t kVersionMagic[4] = {'F', 'W', 'V', 'R'};
// Four magic bytes, two for the product ID, two for its complement and 24 for the name.
constexpr std::size_t kModelBlockSize = 32;
constexpr std::size_t kMaxModelName = 24;

void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The length field is one byte, so data must hold at most 255 bytes; EncodeIntelHex checks that
// for its callers.
void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t offset, ByteSpan data) {
  Bytes rec;
  rec.reserve(data.size() + 5);
  rec.push_back(static_cast<std::uint8_t>(data.size()));
  rec.push_back(static_cast<std::uint8_t>(offset >> 8));
  rec.push_back(static_cast<std::uint8_t>(offset));
  rec.push_back(type);
  rec.insert(rec.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (auto b : rec) sum += b;
  // Negating the sum makes the record add up to 0 modulo 256: a sum of 0xE2 gives 0x1E.
  rec.push_back(static_cast<std::uint8_t>(-sum));
  out += ':';
  out += hex::Encode(rec, hex::Case::Upper);
  out += "\r\n";
}

}  // namespace

std::string FirmwareVersion::ToString() const {
  return std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
}

Bytes BuildTestImageBin(const TestImageSpec& spec) {
  if (spec.Size < kTestImageVersionBlockOffset + 16) throw std::invalid_argument("test image too small");
  // A name of exactly 24 bytes fills its field without a closing zero; FindModelBlock stops at 24
  // for that case.
  if (spec.ModelName.size() > kMaxModelName) throw std::invalid_argument("model name longer than 24 bytes");
  Bytes img(spec.Size);
  // Deterministic filler so that parts differ and CRC faults show.
  std::uint32_t x = spec.Seed * 2654435761u + 12345u;
  for (auto& b : img) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, as the low bits of such a generator repeat after short
    // cycles.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  PutLe32(img, 0, 0x20005000u);                  // initial stack pointer
  // Base 0x08008000 gives 0x08008201, which is code at 0x08008200 with bit 0 set for Thumb.
  PutLe32(img, 4, (spec.BaseAddress + 0x201u));  // reset handler, Thumb bit set

  const std::size_t m = kTestImageModelBlockOffset;
  // Clearing the filler first leaves a zero after a short name, and that zero is how
  // FindModelBlock sees where it ends.
  std::fill(img.begin() + static_cast<std::ptrdiff_t>(m),
            img.begin() + static_cast<std::ptrdiff_t>(m + kModelBlockSize), 0);
  std::memcpy(&img[m], kModelMagic, 4);
  img[m + 4] = static_cast<std::uint8_t>(spec.ProductId);
  img[m + 5] = static_cast<std::uint8_t>(spec.ProductId >> 8);
  // FindModelBlock accepts a block only if this complement fits: ID 0x1234 needs 0xEDCB.
  const auto comp = static_cast<std::uint16_t>(~spec.ProductId);
  img[m + 6] = static_cast<std::uint8_t>(comp);
  img[m + 7] = static_cast<std::uint8_t>(comp >> 8);
  std::memcpy(&img[m + 8], spec.ModelName.data(), spec.ModelName.size());

  const std::size_t v = kTestImageVersionBlockOffset;
  std::memcpy(&img[v], kVersionMagic, 4);
  img[v + 4] = spec.Version.Major;
  img[v + 5] = spec.Version.Minor;
  img[v + 6] = spec.Version.Patch;
  img[v + 7] = 0;
  return img;
}

std::string BuildTestImageHex(const TestImageSpec& spec) {
  return EncodeIntelHex(BuildTestImageBin(spec), spec.BaseAddress);
}

// Splits data into records of at most recordSize bytes and adds the end record. Empty data yields
// the end record alone, which IntelHexParser::Parse refuses for lack of data.
std::string EncodeIntelHex(ByteSpan data, std::uint32_t address, std::size_t recordSize) {
  if (recordSize == 0 || recordSize > 255) throw std::invalid_argument("HEX record size must be 1..255");
  std::string out;
  std::uint32_t upper = 0xFFFFFFFFu;  // forces the first extended linear address record
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(pos);
    // Written again whenever the upper half changes. 32 bytes at 0x0800FFF0 with a record size of
    // 32 become address 0800, 16 bytes at FFF0, address 0801 and 16 bytes at 0000.
    if ((at >> 16) != upper) {
      upper = at >> 16;
      const std::uint8_t ela[2] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
      AppendRecord(out, 0x04, 0, ela);
    }
    // A record never crosses a 64 KB boundary: its offset is 16 bits.
    const std::size_t toBoundary = 0x10000u - (at & 0xFFFFu);
    const std::size_t n = std::min({recordSize, data.size() - pos, toBoundary});
    AppendRecord(out, 0x00, static_cast<std::uint16_t>(at & 0xFFFFu), data.subspan(pos, n));
    pos += n;
  }
  AppendRecord(out, 0x01, 0, {});
  return out;
}

// Returns the first block that is complete and whose complement matches, so a chance occurrence of
// the magic in code or data is passed over and the search goes on.
std::optional<ModelBlock> FindModelBlock(ByteSpan image) {
  if (image.size() < 8) return std::nullopt;
  for (std::size_t i = 0; i + 8 <= image.size(); ++i) {
    if (std::memcmp(&image[i], kModelMagic, 4) != 0) continue;
    if (i + kModelBlockSize > image.size()) continue;
    const auto pid = static_cast<std::uint16_t>(image[i + 4] | (image[i + 5] << 8));
    const auto comp = static_cast<std::uint16_t>(image[i + 6] | (image[i + 7] << 8));
    if (static_cast<std::uint16_t>(~pid) != comp) continue;
    ModelBlock block;
    block.ProductId = pid;
    block.Offset = i;
    // Stops at the first zero or after 24 bytes; the size check above keeps the last index, i +
    // 31, inside the image.
    for (std::size_t k = 0; k < kMaxModelName && image[i + 8 + k] != 0; ++k) {
      block.Name += static_cast<char>(image[i + 8 + k]);
    }
    return block;
  }
  return std::nullopt;
}

// Nothing backs up the magic here, so its first occurrence wins. An image under 7 bytes gets no
// pass through the loop.
std::optional<FirmwareVersion> FindVersionBlock(ByteSpan image) {
  for (std::size_t i = 0; i + 7 <= image.size(); ++i) {
    if (std::memcmp(&image[i], kVersionMagic, 4) == 0) return FirmwareVersion{image[i + 4], image[i + 5], image[i + 6]};
  }
  return std::nullopt;
}

}  // namespace veltrix::device
