/*
 * The byte layouts of the debug snapshot and of the V2's own requests are checked against
 * hand-written bytes, including the lengths at which each is refused.
 */
#include <gtest/gtest.h>

#include <array>

#include "veltrix/kivo_v2/records.hpp"
#include "veltrix/kivo_v2/requests.hpp"

namespace veltrix::kivo_v2 {
namespace {

TEST(KivoV2DebugSnapshot, ReadsFourSixByteKeyRecords) {
  Bytes p(24, 0);
  // Key 2: raw 0x0321, 150 %, pressed, extreme 7, rt active.
  const std::uint8_t key2[] = {0x21, 0x03, 150, 1, 7, 1};
  // Offset 12 is key 2 times 6 bytes.
  std::copy(std::begin(key2), std::end(key2), p.begin() + 12);
  const auto s = KivoV2DebugSnapshot::Parse(p);
  ASSERT_EQ(s.HallKeys.size(), 4u);
  EXPECT_EQ(s.HallKeys[2], (KivoV2HallKeyDebug{0x0321, 150, true, 7, true}));
  // The neighbouring key must stay at its defaults, which would fail if records were read at a
  // shifted offset.
  EXPECT_EQ(s.HallKeys[1], KivoV2HallKeyDebug{});
  EXPECT_TRUE(s.SideButtons.empty());
  EXPECT_TRUE(s.HasExtreme && s.HasRt);
}

TEST(KivoV2DebugSnapshot, OtherLengthsAreRefusedWithTheExpectedSize) {
  // Empty, one byte short, one byte over and nearly double: the length has to match exactly.
  for (std::size_t n : {0u, 23u, 25u, 47u}) {
    try {
      (void)KivoV2DebugSnapshot::Parse(Bytes(n, 0));
      ADD_FAILURE() << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "DebugSnapshot 期望 24 字节 (4×6)，实收 " + std::to_string(n) + "。");
    }
  }
}

TEST(KivoV2Requests, InjectHidReportCarriesItsLength) {
  std::array<std::uint8_t, 2048> buf{};
  InjectHidReportRequest r(2, Bytes{0x00, 0x04, 0x05});
  EXPECT_EQ(r.WriteTo(buf), 5);
  // Report id 2, length 3, then the three report bytes.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), (Bytes{2, 3, 0x00, 0x04, 0x05}));
  // Sixty bytes is one over the limit; the 59 below still fit and yield 61 with the header.
  InjectHidReportRequest tooLong(1, Bytes(60, 0));
  EXPECT_THROW(tooLong.WriteTo(buf), std::out_of_range);
  EXPECT_EQ(InjectHidReportRequest(1, Bytes(59, 0)).WriteTo(buf), 61);
}

TEST(KivoV2Requests, ExtraCommandsOfTheV2) {
  std::array<std::uint8_t, 64> buf{};
  EXPECT_EQ(RestoreConfigRequest{}.Command(), 0x17);
  EXPECT_EQ(RestoreConfigRequest{}.WriteTo(buf), 0);
  EXPECT_EQ(IsConfigSavedRequest{}.Command(), 0x18);
  EXPECT_EQ(ClearMacroRequest(5).Command(), 0x84);
  EXPECT_EQ(ClearMacroRequest(5).WriteTo(buf), 1);
  EXPECT_EQ(buf[0], 5);
  IsConfigSavedResponse saved;
  saved.ReadFrom(Bytes{1});
  EXPECT_TRUE(saved.IsSaved);
  // The same object is read again, so an empty payload has to reset the earlier true.
  saved.ReadFrom(Bytes{});
  EXPECT_FALSE(saved.IsSaved);
}

}  // namespace
}  // namespace veltrix::kivo_v2
