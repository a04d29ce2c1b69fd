/*
 * Checks the generated test firmware against the parsers that read it back. One spec is built as
 * both HEX and binary and must flatten to equal bytes, and the model and version blocks placed in
 * it must be found by the search functions. A hand-made buffer then covers the rules a model block
 * has to meet.
 */
#include <gtest/gtest.h>

#include "veltrix/firmware/firmware_image.hpp"
#include "veltrix/firmware/test_image.hpp"

namespace veltrix::device {
namespace {

// 5000 is not a multiple of the 2048-byte part size, so comparisons need the raw-size flattening
// to drop the padding.
TestImageSpec V3Spec() {
  TestImageSpec s;
  s.ProductId = 0xF00C;
  s.ModelName = "Kivo V3";
  s.Version = {1, 2, 3};
  s.Size = 5000;
  return s;
}

TEST(TestImage, HexAndBinaryCarryTheSameBytes) {
  const TestImageSpec spec = V3Spec();
  const Bytes bin = BuildTestImageBin(spec);
  const FirmwareImage fromHex = FirmwareImageParser::ParseHex(BuildTestImageHex(spec));
  EXPECT_EQ(fromHex.BaseAddress, spec.BaseAddress);
  EXPECT_EQ(FlattenImageToRawSize(fromHex), bin);
  EXPECT_EQ(FlattenImageToRawSize(FirmwareImageParser::ParseBin(bin)), bin);
}

// The 64K boundary 0x08010000 falls 128 bytes into the data, leaving 172 bytes behind it.
TEST(TestImage, HexRecordsNeverCrossA64KBoundary) {
  Bytes data(300, 0x5A);
  const std::string text = EncodeIntelHex(data, 0x0800FF80, 32);
  const IntelHexImage img = IntelHexParser::Parse(text);
  for (const auto& r : img.DataRecords) {
    // The - 1 gives the last byte's address; a record that ends exactly at the boundary is still
    // allowed.
    EXPECT_EQ(r.Address >> 16, (r.Address + r.Data.size() - 1) >> 16) << std::hex << r.Address;
  }
  EXPECT_EQ(img.MinAddress, 0x0800FF80u);
  EXPECT_EQ(img.MaxAddress, 0x0800FF80u + 300);
}

TEST(TestImage, ModelAndVersionBlocksAreFound) {
  const Bytes bin = BuildTestImageBin(V3Spec());
  const auto model = FindModelBlock(bin);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->ProductId, 0xF00C);
  EXPECT_EQ(model->Name, "Kivo V3");
  EXPECT_EQ(model->Offset, kTestImageModelBlockOffset);
  const auto version = FindVersionBlock(bin);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->ToString(), "1.2.3");
}

TEST(TestImage, ModelBlockNeedsTheComplementAndRoomFor32Bytes) {
  Bytes b(64, 0);
  // A decoy with a wrong complement first, then the real block.
  const std::uint8_t decoy[] = {'P', 'R', 'I', 'D', 0x03, 0xF0, 0x00, 0x00};
  std::copy(std::begin(decoy), std::end(decoy), b.begin());
  // The id is little-endian, 0xF007, followed by its complement 0x0FF8; the two XOR to 0xFFFF. The
  // decoy has 0xF003 with 0x0000 and is skipped.
  const std::uint8_t real[] = {'P', 'R', 'I', 'D', 0x07, 0xF0, 0xF8, 0x0F, 'S', 'E'};
  std::copy(std::begin(real), std::end(real), b.begin() + 16);
  auto found = FindModelBlock(b);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Offset, 16u);
  EXPECT_EQ(found->ProductId, 0xF007);
  EXPECT_EQ(found->Name, "SE");
  // Cut so the block no longer fits 32 bytes.
  b.resize(40);
  // From offset 16 only 24 of the 40 bytes remain.
  EXPECT_FALSE(FindModelBlock(b).has_value());
}

}  // namespace
}  // namespace veltrix::device
