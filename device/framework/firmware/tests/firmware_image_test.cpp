/*
 * Fixes how flat data is cut into 2048-byte parts padded with 0xFF and how parts are laid out flat
 * again. The cases cover sizes around a part boundary, fully erased parts, gaps between parts and
 * the cut back to the raw file size.
 */
#include <gtest/gtest.h>

#include "veltrix/firmware/firmware_image.hpp"

namespace veltrix::device {
namespace {

// 7 is odd, so 256 bytes in a row all differ and a small shift in the data shows up.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(SplitIntoParts, CutsIntoPaddedTwoKilobyteParts) {
  struct Case {
    std::size_t size;
    std::size_t parts;
  };
  // The sizes sit around the boundary: 2048 still fits one part, while 2049 needs a second with
  // one data byte and 2047 of padding. 65536 is exactly 32 parts.
  for (const Case c : {Case{1, 1}, Case{1024, 1}, Case{2048, 1}, Case{2049, 2}, Case{65536, 32}}) {
    SCOPED_TRACE(c.size);
    const Bytes flat = Pattern(c.size);
    const auto parts = SplitIntoParts(flat);
    ASSERT_EQ(parts.size(), c.parts);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].Offset, i * 2048);
      ASSERT_EQ(parts[i].Data.size(), 2048u);
      for (std::size_t k = 0; k < 2048; ++k) {
        const std::size_t at = i * 2048 + k;
        const std::uint8_t want = at < c.size ? flat[at] : 0xFF;
        if (parts[i].Data[k] != want) {
          ADD_FAILURE() << "part " << i << " byte " << k;
          // Stops at the first wrong byte, so a shifted part gives one failure and not thousands.
          break;
        }
      }
    }
  }
}

// The middle part is all 0xFF, yet it must stay in the list with its own offset and not be dropped
// as blank.
TEST(SplitIntoParts, KeepsPartsThatAreAllErased) {
  Bytes flat(3UL * 2048, 0xFF);
  flat[0] = 1;
  flat[2UL * 2048] = 2;
  const auto parts = SplitIntoParts(flat);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].Offset, 2048u);
  EXPECT_EQ(parts[1].Data, Bytes(2048, 0xFF));
}

TEST(FirmwareImageParser, BinaryOf1024BytesIsOnePaddedPart) {
  const Bytes file = Pattern(1024);
  const FirmwareImage img = FirmwareImageParser::ParseBin(file);
  EXPECT_EQ(img.BaseAddress, 0u);
  EXPECT_EQ(img.RawFileSize, 1024);
  ASSERT_EQ(img.Parts.size(), 1u);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), img.Parts[0].Data.begin()));
  EXPECT_EQ(Bytes(img.Parts[0].Data.begin() + 1024, img.Parts[0].Data.end()), Bytes(1024, 0xFF));
  // Flattening keeps the padding and gives 2048 bytes, while the raw size of 1024 cuts it off and
  // returns the file.
  EXPECT_EQ(FlattenImage(img).size(), 2048u);
  EXPECT_EQ(FlattenImageToRawSize(img), file);
}

TEST(FirmwareImageParser, EmptyBinaryIsRefused) {
  try {
    (void)FirmwareImageParser::ParseBin({});
    FAIL() << "no error";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "固件文件为空。");
  }
}

TEST(FlattenImage, PlacesSparsePartsAtTheirOffsets) {
  FirmwareImage img;
  img.Parts.push_back({Bytes(2048, 0x11), 0});
  img.Parts.push_back({Bytes(2048, 0x22), 4096});
  // The flat size is 4096 + 2048 = 6144, so a raw size of 5000 has to cut inside the second part.
  img.RawFileSize = 5000;
  const Bytes flat = FlattenImage(img);
  ASSERT_EQ(flat.size(), 6144u);
  EXPECT_EQ(flat[2047], 0x11);
  EXPECT_EQ(flat[2048], 0xFF);
  EXPECT_EQ(flat[4095], 0xFF);
  EXPECT_EQ(flat[4096], 0x22);
  EXPECT_EQ(FlattenImageToRawSize(img).size(), 5000u);
}

}  // namespace
}  // namespace veltrix::device
