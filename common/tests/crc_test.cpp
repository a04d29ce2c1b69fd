#include <gtest/gtest.h>

#include "veltrix/common/crc.hpp"

namespace veltrix {
namespace {

const Bytes kCheck{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The catalogue "check" values of both variants over "123456789".
TEST(Crc, CheckValues) {
  EXPECT_EQ(crc::Crc32(kCheck), 0xCBF43926u);
  EXPECT_EQ(crc::Crc32Mpeg2(kCheck), 0x0376E6E7u);
  EXPECT_EQ(crc::Crc32({}), 0u);
  EXPECT_EQ(crc::Crc32Mpeg2({}), 0xFFFFFFFFu);
}

TEST(Crc, IncrementalEqualsWhole) {
  const ByteSpan all(kCheck);
  for (std::size_t split = 0; split <= all.size(); ++split) {
    EXPECT_EQ(crc::Crc32Update(crc::Crc32(all.first(split)), all.subspan(split)), crc::Crc32(all));
    EXPECT_EQ(crc::Crc32Mpeg2Update(crc::Crc32Mpeg2(all.first(split)), all.subspan(split)), crc::Crc32Mpeg2(all));
  }
}

TEST(Crc, Mpeg2OfErasedFlashWord) {
  // A bootloader reports this for an erased 4-byte word; catches a reflected table.
  const Bytes ff{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(crc::Crc32Mpeg2(ff), 0x00000000u);
}

}  // namespace
}  // namespace veltrix
