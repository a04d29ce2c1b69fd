/*
 * Runs the Intel HEX parser and the flash image built on top of it over short hand-made HEX texts.
 * Malformed input goes through a table of cases that compare the full error message, so wording,
 * line number and reported values are all fixed by these tests. Well-formed input is checked first
 * as records with absolute addresses, then as 2048-byte parts flattened back into one byte array.
 */
#include <gtest/gtest.h>

#include <string>

#include "veltrix/firmware/firmware_image.hpp"
#include "veltrix/firmware/intel_hex.hpp"

namespace veltrix::device {
namespace {

// Only InvalidDataError is turned into text; another exception type escapes and fails the test. A
// text that parses yields "(no error)", so a missed rejection shows up as a readable mismatch.
std::string ErrorOf(std::string_view text) {
  try {
    (void)IntelHexParser::Parse(text);
  } catch (const InvalidDataError& e) {
    return e.what();
  }
  return "(no error)";
}

// Checksum by hand: 04+00+00+00+01+02+03+04 = 0E, and 0E+F2 = 100, which is 0 mod 256.
constexpr const char* kGood = ":0400000001020304F2\n";
constexpr const char* kEof = ":00000001FF\n";

// The name becomes the test's suffix, so it has to be unique in the table and made of letters and
// digits.
struct BadLineCase {
  const char* name;
  std::string text;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadLineCase.
void PrintTo(const BadLineCase& c, std::ostream* os) { *os << c.name; }

class IntelHexBadLine : public ::testing::TestWithParam<BadLineCase> {};

TEST_P(IntelHexBadLine, ReportsLineAndReason) { EXPECT_EQ(ErrorOf(GetParam().text), GetParam().message); }

// Most cases break one rule and keep the others intact, so the expected message is unambiguous.
// LengthMismatch declares 5 data bytes, which needs 1+2+1+5+1 = 10 bytes where 9 are present, yet
// its checksum still adds up to 0. NonHexOffset counts from 0 after the colon, which puts the G at
// 13.
INSTANTIATE_TEST_SUITE_P(
    Messages, IntelHexBadLine,
    ::testing::Values(
        BadLineCase{"NoColon", std::string(kGood) + "0400000001020304F2\n",
                    "第 2 行：格式错误，应以 ':' 起始且长度足够。"},
        BadLineCase{"TooShort", ":0\n", "第 1 行：格式错误，应以 ':' 起始且长度足够。"},
        // Blank lines still count towards the line number.
        BadLineCase{"BlankLinesCounted", std::string(kGood) + "\n\r\n:0400000001020304F\n",
                    "第 4 行：hex 字节数不匹配（奇数个 hex 字符）。"},
        // Odd length is checked before the characters themselves.
        BadLineCase{"OddBeforeNonHex", ":04000000010203G4F\n", "第 1 行：hex 字节数不匹配（奇数个 hex 字符）。"},
        BadLineCase{"NonHexOffset", ":0400000001020G04F2\n", "第 1 行：在 hex 偏移 13 处出现非 hex 字符。"},
        BadLineCase{"TooFewBytes", ":00000000\n", "第 1 行：record 字节数不足。"},
        BadLineCase{"LengthMismatch", ":0500000001020304F1\n",
                    "第 1 行：record 总长度 9 与声明的 data 长度 5 不匹配。"},
        BadLineCase{"ChecksumTwoDigits", ":0400000001020304E3\n",
                    "第 1 行：checksum 校验失败（sum mod 256 = F1，应为 0）。"},
        BadLineCase{"ChecksumLeadingZero", ":0400000001020304F3\n",
                    "第 1 行：checksum 校验失败（sum mod 256 = 01，应为 0）。"},
        BadLineCase{"SegmentLength", ":03000002100000EB\n",
                    "第 1 行：ExtendedSegmentAddress record 的 data 长度应为 2，实际 3。"},
        BadLineCase{"LinearLength", ":0100000408F3\n",
                    "第 1 行：ExtendedLinearAddress record 的 data 长度应为 2，实际 1。"},
        BadLineCase{"EmptyFile", "", "HEX 文件为空。"}, BadLineCase{"WhitespaceOnly", " \r\n\n", "HEX 文件为空。"},
        BadLineCase{"NoData", ":020000040800F2\n:00000001FF\n", "HEX 文件不包含任何 Data record。"}),
    [](const auto& info) { return std::string(info.param.name); });

// A new base record replaces the previous base instead of adding to it: after 0x08000000, segment
// 0x1000 gives 0x1000 * 16 + 5 = 0x00010005. Records keep file order, while MinAddress is the
// lowest address and MaxAddress lies one past the highest byte, 0x08000010 + 2.
TEST(IntelHexParser, AppliesLinearAndSegmentBases) {
  const std::string text =
      ":020000040800F2\n"      // upper 0x0800
      ":020010001122BB\n"      // 0x08000010
      ":020000021000EC\n"      // segment 0x1000 -> base 0x10000
      ":0100050033C7\n"        // 0x00010005
      ":0400000305000000F4\n"  // start linear address: ignored
      ":00000001FF\n";
  const IntelHexImage img = IntelHexParser::Parse(text);
  ASSERT_EQ(img.DataRecords.size(), 2u);
  EXPECT_EQ(img.DataRecords[0].Address, 0x08000010u);
  EXPECT_EQ(img.DataRecords[0].Data, (Bytes{0x11, 0x22}));
  EXPECT_EQ(img.DataRecords[1].Address, 0x00010005u);
  EXPECT_EQ(img.MinAddress, 0x00010005u);
  EXPECT_EQ(img.MaxAddress, 0x08000012u);
}

// The trailing text has no colon and would be rejected as a line, so passing proves that reading
// ends at the EOF record.
TEST(IntelHexParser, StopsAtEndOfFile) {
  const IntelHexImage img = IntelHexParser::Parse(std::string(kGood) + kEof + "garbage after the end\n");
  EXPECT_EQ(img.DataRecords.size(), 1u);
}

// The exclusive end is 0xFFFFFFFE + 2 = 0x100000000, which needs more than 32 bits.
TEST(IntelHexParser, DataEndingAtTopOfAddressSpaceDoesNotWrap) {
  const IntelHexImage img = IntelHexParser::Parse(":02000004FFFFFC\n:02FFFE00AABB9C\n");
  EXPECT_EQ(img.MinAddress, 0xFFFFFFFEu);
  EXPECT_EQ(img.MaxAddress, 0x100000000u);
}

TEST(FirmwareImageParser, HexFlattensGapsWithFfAndSplitsIntoParts) {
  // 0x08000000: 4 bytes; 0x08000900: 2 bytes -> range 0x902, two parts.
  const std::string text = ":020000040800F2\n:0400000001020304F2\n:02090000AABB90\n:00000001FF\n";
  const FirmwareImage img = FirmwareImageParser::ParseHex(text);
  EXPECT_EQ(img.BaseAddress, 0x08000000u);
  EXPECT_EQ(img.RawFileSize, 0x902);
  ASSERT_EQ(img.Parts.size(), 2u);
  EXPECT_EQ(img.Parts[0].Offset, 0u);
  // The second part is padded with FF to its full 2048 bytes, hence 4096 in total; only the
  // raw-size variant cuts back to 0x902.
  EXPECT_EQ(img.Parts[1].Offset, 2048u);
  const Bytes flat = FlattenImage(img);
  ASSERT_EQ(flat.size(), 4096u);
  EXPECT_EQ(flat[0], 0x01);
  EXPECT_EQ(flat[3], 0x04);
  EXPECT_EQ(flat[4], 0xFF);
  EXPECT_EQ(flat[0x900], 0xAA);
  EXPECT_EQ(flat[0x901], 0xBB);
  EXPECT_EQ(flat[0x902], 0xFF);
  EXPECT_EQ(FlattenImageToRawSize(img).size(), 0x902u);
}

// The second record starts at address 1 and replaces 02 03. It also shows that mixed-case digits
// and a missing EOF record are accepted.
TEST(FirmwareImageParser, LaterRecordOverwritesEarlierBytes) {
  const FirmwareImage img = FirmwareImageParser::ParseHex(":0400000001020304F2\n:0200010099AAbA\n");
  const Bytes flat = FlattenImageToRawSize(img);
  EXPECT_EQ(flat, (Bytes{0x01, 0x99, 0xAA, 0x04}));
}

TEST(FirmwareImageParser, HexRangeErrors) {
  const auto errorOf = [](std::string_view text) -> std::string {
    try {
      (void)FirmwareImageParser::ParseHex(text);
    } catch (const InvalidDataError& e) {
      return e.what();
    }
    return "(no error)";
  };
  // A data record without bytes covers no range.
  EXPECT_EQ(errorOf(":00001000F0\n"), "HEX 文件覆盖的地址范围为 0。");
  // 0x00000000 .. 0x80000001 is one byte more than 2 GB - 1.
  EXPECT_EQ(errorOf(":0100000011EE\n:0200000480007A\n:0100000022DD\n"), "HEX 文件覆盖的地址范围过大（超过 2 GB）。");
  // Line-level errors from the HEX parser come through ParseHex with their text unchanged.
  EXPECT_EQ(errorOf(":0400000001020304E3\n"), "第 1 行：checksum 校验失败（sum mod 256 = F1，应为 0）。");
}

// A sparse file spans at most the largest flash: 0 .. 0x80000 is 512 KB, one byte more is refused
// before the image is laid out.
TEST(FirmwareImageParser, HexSpanIsBoundByTheLargestFlash) {
  // The last byte sits at 0x7FFFF, so the span is exactly 0x80000; the refused text below puts it
  // at 0x80000, a span of 524289.
  const FirmwareImage fits = FirmwareImageParser::ParseHex(":0100000011EE\n:020000040007F3\n:01FFFF0022DF\n");
  EXPECT_EQ(fits.RawFileSize, 0x80000);
  try {
    (void)FirmwareImageParser::ParseHex(":0100000011EE\n:020000040008F2\n:0100000022DD\n");
    FAIL();
  } catch (const InvalidDataError& e) {
    // what() returns a C string, so STREQ is needed to compare the text and not the pointers.
    EXPECT_STREQ(e.what(), "HEX 文件覆盖的地址范围 524289 字节超过最大 flash（512 KB）。");
  }
}

}  // namespace
}  // namespace veltrix::device
