/*
 * Checks the encoded layout of the configuration, its round trip and its error text, then the
 * debug payload parser and the reset request. The configuration tests start from Sample, so a
 * change to that record affects several of them. The layout test walks the CBOR by hand instead of
 * calling Parse, which does not show key order and ignores the curve tables.
 */
#include <gtest/gtest.h>

#include "veltrix/device/cbor.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v2_se_gen2/anchor_lut.hpp"
#include "veltrix/kivo_v2_se_gen2/config.hpp"
#include "veltrix/kivo_v2_se_gen2/records.hpp"
#include "veltrix/kivo_v2_se_gen2/requests.hpp"

namespace veltrix::kivo_v2_se_gen2 {
namespace {

using device::cbor::Reader;

// The read-only fields keep their defaults, since Encode does not write them and the round trip
// could not restore them.
KivoV2SeGen2DeviceConfig Sample() {
  KivoV2SeGen2DeviceConfig c;
  c.KeyboardMode = 2;
  c.SleepTimeout = 120;
  KivoV2SeGen2ProfileConfig p;
  p.KeyRtConfigs.resize(6);
  p.Keymaps = {{{{1, 4}}, {{1, 5}}, {{1, 6}}, {{1, 7}}, {{1, 8}}, {{1, 9}}}};
  p.LedColors = {0xFF0000, 0x00FF00, 0x0000FF};
  p.SocdPairs = {{0, 2}};
  p.SocdPairCount = 1;
  // The second, empty curve is a free slot and must still produce an entry in both arrays.
  p.CurvePool = {Bytes{40, 120, 120, 180}, Bytes{}};
  c.Profiles = {p};
  return c;
}

TEST(KivoV2SeGen2DeviceConfig, EncodesColoursAndCurveTablesButNoCapsIndicator) {
  const Bytes cbor = Sample().Encode();
  Reader r(cbor);
  std::vector<std::string> top, profile;
  std::vector<std::vector<std::uint64_t>> clut;
  std::size_t socdMaps = 0;
  const auto n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    top.push_back(r.ReadText());
    if (top.back() != "pfs") {
      r.SkipValue();
      continue;
    }
    // The count can be ignored because Sample has exactly one profile.
    r.ReadArrayHeader();
    const auto m = r.ReadMapHeader();
    for (std::size_t k = 0; k < m; ++k) {
      profile.push_back(r.ReadText());
      if (profile.back() == "clut") {
        const auto curves = r.ReadArrayHeader();
        for (std::size_t c = 0; c < curves; ++c) {
          clut.emplace_back();
          const auto len = r.ReadArrayHeader();
          for (std::size_t e = 0; e < len; ++e) clut.back().push_back(r.ReadUInt());
        }
      } else if (profile.back() == "so") {
        socdMaps = r.ReadArrayHeader();
        for (std::size_t s = 0; s < socdMaps; ++s) r.SkipValue();
      } else {
        // Each value must be consumed, or the next ReadText would start in the middle of it.
        r.SkipValue();
      }
    }
  }
  // Compares order as well as presence, so moving a field in the codec tables fails here.
  EXPECT_EQ(top, (std::vector<std::string>{"km", "cp", "pfs", "rdb", "pdb", "pdp", "hr", "kp", "kpt", "dzh", "ac", "hf",
                                           "st", "pme", "mc"}));
  EXPECT_EQ(profile, (std::vector<std::string>{"ks", "kmap", "mb", "c", "cs", "lm", "ls", "lr", "fr", "spc", "so",
                                               "cvp", "clut"}));
  EXPECT_EQ(socdMaps, 1u);  // one map per pair, no padding
  ASSERT_EQ(clut.size(), 2u);
  // Computed with the same function, so this checks that the table is written in the right place;
  // its values are tested separately.
  const auto expected = BuildAnchorLut(Bytes{40, 120, 120, 180});
  EXPECT_EQ(clut[0], std::vector<std::uint64_t>(expected.begin(), expected.end()));
  EXPECT_TRUE(clut[1].empty());
}

TEST(KivoV2SeGen2DeviceConfig, FullCurvePoolFitsTheRequestBuffer) {
  auto c = Sample();
  // Each curve has five anchors and its table takes 18 bytes: one for the header, one for the
  // leading 0 and two for each of the other eight values. Twelve tables thus add 216 bytes.
  c.Profiles[0].CurvePool.assign(12, Bytes{20, 60, 60, 120, 100, 150, 140, 170, 180, 195});
  EXPECT_LE(c.Encode().size(), 1024u);
}

TEST(KivoV2SeGen2DeviceConfig, RoundTripIgnoresTheDerivedTables) {
  const auto c = Sample();
  EXPECT_EQ(KivoV2SeGen2DeviceConfig::Parse(c.Encode()), c);
}

TEST(KivoV2SeGen2DeviceConfig, DecodeFailureShowsLengthAndPrefix) {
  Bytes bad(60, 0x00);
  // A map with one entry; the next byte announces a text of two characters, the key "km".
  bad[0] = 0xA1;
  bad[1] = 0x62;
  bad[2] = 'k';
  bad[3] = 'm';
  bad[4] = 0x62;  // a text where an integer belongs
  try {
    (void)KivoV2SeGen2DeviceConfig::Parse(bad);
    FAIL() << "no error";
  } catch (const device::RecoverableDeviceErrorException& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("GetConfig CBOR 解码失败：", 0), 0u) << text;
    std::string prefix = "a1 62 6b 6d 62";
    // Five bytes are spelled out above, so 43 zeros complete the 48 shown, while len still reports
    // all 60.
    for (int i = 5; i < 48; ++i) prefix += " 00";
    EXPECT_NE(text.find(" (len=60, prefix=" + prefix + ")"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
  }
}

TEST(KivoV2SeGen2DebugSnapshot, HallRecordsThenSideKeys) {
  Bytes p(21, 0);
  // Records are six bytes long, so index 6 starts the second one and index 9 is its fourth byte.
  p[6] = 0x10;  // key 1 raw low byte
  p[9] = 1;     // key 1 pressed
  p[18] = 1;    // side key 0
  // A value other than 1 shows that any non-zero byte counts as pressed.
  p[20] = 7;    // side key 2
  const auto s = KivoV2SeGen2DebugSnapshot::Parse(p);
  ASSERT_EQ(s.HallKeys.size(), 3u);
  EXPECT_EQ(s.HallKeys[1].RawAdc, 0x10);
  EXPECT_TRUE(s.HallKeys[1].IsPressed);
  EXPECT_EQ(s.SideButtons, (std::vector<bool>{true, false, true}));
  try {
    (void)KivoV2SeGen2DebugSnapshot::Parse(Bytes(17, 0));
    // Reached only if 17 bytes, one short of the minimum, were accepted.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DebugSnapshot 期望至少 18 字节 (3 hall ×6), 实收 17。");
  }
}

TEST(KivoV2SeGen2Requests, ResetMiddlePointCarriesOnlyTheTarget) {
  std::array<std::uint8_t, 64> buf{};
  EXPECT_EQ(ResetMiddlePointRequest{}.WriteTo(buf), 0);
  // Two different bytes are used so that a swapped byte order would be noticed.
  EXPECT_EQ(ResetMiddlePointRequest(0x0820).WriteTo(buf), 2);
  EXPECT_EQ(buf[0], 0x20);
  EXPECT_EQ(buf[1], 0x08);
  EXPECT_EQ(ResetMiddlePointRequest{}.Command(), 0x0E);
}

}  // namespace
}  // namespace veltrix::kivo_v2_se_gen2
