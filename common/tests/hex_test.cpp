/*
 * Checks both letter cases, separators, fixed-width words and refused input of the hex helpers.
 */
#include <gtest/gtest.h>

#include "veltrix/common/hex.hpp"

namespace veltrix {
namespace {

TEST(Hex, EncodeDumpAndWord) {
  const Bytes b{0x00, 0x0A, 0xFF, 0x5D};
  EXPECT_EQ(hex::Encode(b), "000aff5d");
  EXPECT_EQ(hex::Encode(b, hex::Case::Upper), "000AFF5D");
  EXPECT_EQ(hex::Dump(b), "00 0A FF 5D");
  EXPECT_EQ(hex::Dump(b, "-", hex::Case::Lower), "00-0a-ff-5d");
  EXPECT_EQ(hex::Dump({}), "");
  EXPECT_EQ(hex::Word(0x5D3E, 4), "5D3E");
  EXPECT_EQ(hex::Word(0xA, 4), "000A");
  // Pins that a value too wide for the field keeps its low digits.
  EXPECT_EQ(hex::Word(0x12345, 4), "2345");
}

TEST(Hex, DecodeAcceptsEitherCaseAndRefusesJunk) {
  EXPECT_EQ(hex::Decode("a0B1"), (Bytes{0xA0, 0xB1}));
  EXPECT_EQ(hex::Decode(""), Bytes{});
  EXPECT_FALSE(hex::Decode("abc"));
  EXPECT_FALSE(hex::Decode("zz"));
  // The length is even, so it is the 'x' that gets this refused: no prefix is accepted.
  EXPECT_FALSE(hex::Decode("0x12"));
}

}  // namespace
}  // namespace veltrix
