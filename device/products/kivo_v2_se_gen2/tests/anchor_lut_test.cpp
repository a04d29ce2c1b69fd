#include <gtest/gtest.h>

#include <cmath>

#include "veltrix/kivo_v2_se_gen2/anchor_lut.hpp"

namespace veltrix::kivo_v2_se_gen2 {
namespace {

TEST(BuildAnchorLut, EmptyCurveIsAFreeSlot) {
  EXPECT_TRUE(BuildAnchorLut({}).empty());
  EXPECT_TRUE(BuildAnchorLut(Bytes{100}).empty());  // half a pair
}

TEST(BuildAnchorLut, AnchorsOnTheDiagonalGiveTheIdentity) {
  const auto lut = BuildAnchorLut(Bytes{50, 50, 150, 150});
  ASSERT_EQ(lut.size(), 9u);
  for (std::size_t i = 0; i < lut.size(); ++i) EXPECT_EQ(lut[i], static_cast<int>(std::lround(25.0 * i))) << i;
}

TEST(BuildAnchorLut, PassesThroughAnchorsAndNeverOvershoots) {
  struct Case {
    Bytes curve;
    std::vector<std::pair<std::size_t, int>> points;  // (entry, value) the table must hold
  };
  const std::vector<Case> cases{
      // A plateau: the curve must stay flat between equal anchors, not bulge.
      {{50, 100, 150, 100}, {{2, 100}, {4, 100}, {6, 100}}},
      // Steep start then flat top.
      {{25, 190, 100, 200}, {{1, 190}, {4, 200}, {8, 200}}},
      // Unsorted input and a y that would decrease (made non-decreasing).
      {{150, 60, 50, 80}, {{2, 80}, {6, 80}}},
  };
  for (const auto& c : cases) {
    const auto lut = BuildAnchorLut(c.curve);
    ASSERT_EQ(lut.size(), 9u);
    EXPECT_EQ(lut.front(), 0);
    EXPECT_EQ(lut.back(), 200);
    for (std::size_t i = 1; i < lut.size(); ++i) EXPECT_LE(lut[i - 1], lut[i]) << "entry " << i;
    for (const auto& [entry, value] : c.points) EXPECT_EQ(lut[entry], value) << "entry " << entry;
  }
}

TEST(BuildAnchorLut, OutOfRangeAnchorsAreClamped) {
  // x 0 becomes 1 and x 255 becomes 199; y 255 becomes 200.
  const auto lut = BuildAnchorLut(Bytes{0, 0, 255, 255});
  ASSERT_EQ(lut.size(), 9u);
  for (std::size_t i = 1; i < lut.size(); ++i) EXPECT_LE(lut[i - 1], lut[i]);
  EXPECT_EQ(lut.back(), 200);
}

}  // namespace
}  // namespace veltrix::kivo_v2_se_gen2
