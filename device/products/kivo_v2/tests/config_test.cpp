/*
 * These tests hold the configuration codec to its wire shape: key order, padded SOCD slots,
 * refused input, error text and tolerance of unknown keys. Sample supplies a configuration with
 * one profile, and two helpers walk the encoded CBOR with the raw reader, so the layout is checked
 * independently of the decoder under test.
 */
#include <gtest/gtest.h>

#include "veltrix/device/cbor.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v2/config.hpp"

namespace veltrix::kivo_v2 {
namespace {

using device::cbor::Reader;

KivoV2DeviceConfig Sample() {
  KivoV2DeviceConfig c;
  c.KeyboardMode = 1;
  c.CurrentProfile = 0;
  c.ReleaseDebounceTime = 300;
  c.SleepTimeout = 600;
  c.CapsIndicatorEnabled = true;
  c.MidpointCalibrated = true;
  KivoV2ProfileConfig p;
  for (std::uint8_t k = 0; k < 4; ++k) {
    KivoV2KeyRtConfig rt;
    rt.PressPercentage = static_cast<std::uint8_t>(40 + k);
    rt.RtEnabled = k % 2 == 0;
    rt.RtCurveRef = k;
    p.KeyRtConfigs.push_back(rt);
  }
  // Two keymaps of four keys, each key holding one entry. The equal lengths matter, because uneven
  // ones are refused by Encode.
  p.Keymaps = {{{{1, 4}}, {{1, 5}}, {{1, 6}}, {{1, 7}}}, {{{0, 0}}, {{2, 9}}, {{0, 0}}, {{0, 0}}}};
  p.LedColor = 0x00FF8000;
  p.SocdPairCount = 2;
  // Fewer pairs than slots, so that encoding has to pad.
  p.SocdPairs = {{0, 1}, {2, 3}};
  // The second curve is empty on purpose, so the round trip covers an unused pool entry too.
  p.CurvePool = {Bytes{50, 20, 150, 180}, Bytes{}};
  c.Profiles = {p};
  return c;
}

// Top-level keys in order, each value skipped.
std::vector<std::string> TopKeys(ByteSpan cbor) {
  Reader r(cbor);
  std::vector<std::string> keys;
  const auto n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(r.ReadText());
    // The value must be skipped even though it is not wanted, or the next ReadText would start in
    // the middle of it.
    r.SkipValue();
  }
  return keys;
}

// Keys of the first profile map, with "so" read into pairs.
std::vector<std::string> ProfileKeys(ByteSpan cbor, std::vector<std::pair<int, int>>* socd) {
  Reader r(cbor);
  const auto n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    if (r.ReadText() != "pfs") {
      r.SkipValue();
      continue;
    }
    // After the array header the reader stands at the first profile; the function returns once
    // that map is read, so later profiles are never looked at.
    r.ReadArrayHeader();
    std::vector<std::string> keys;
    const auto m = r.ReadMapHeader();
    for (std::size_t k = 0; k < m; ++k) {
      keys.push_back(r.ReadText());
      if (keys.back() == "so") {
        const auto pairs = r.ReadArrayHeader();
        for (std::size_t s = 0; s < pairs; ++s) {
          // Each pair is taken as a map of two entries, whose key names are read past without
          // being checked.
          r.ReadMapHeader();
          r.ReadText();
          const int a = static_cast<int>(r.ReadUInt());
          r.ReadText();
          const int b = static_cast<int>(r.ReadUInt());
          socd->emplace_back(a, b);
        }
      } else {
        r.SkipValue();
      }
    }
    return keys;
  }
  return {};
}

TEST(KivoV2DeviceConfig, EncodesTheFirmwareShapeWithFiveSocdSlots) {
  const Bytes cbor = Sample().Encode();
  EXPECT_EQ(TopKeys(cbor), (std::vector<std::string>{"km", "cp", "pfs", "rdb", "pdb", "pdp", "hr", "kp", "kpt", "dzh",
                                                     "ac", "hf", "st", "pme", "ci", "mc"}));
  std::vector<std::pair<int, int>> socd;
  EXPECT_EQ(ProfileKeys(cbor, &socd),
            (std::vector<std::string>{"ks", "kmap", "mb", "c", "lm", "ls", "lr", "fr", "spc", "so", "cvp"}));
  // Two real pairs come first, then three filled slots, five in all.
  EXPECT_EQ(socd, (std::vector<std::pair<int, int>>{{0, 1}, {2, 3}, {255, 255}, {255, 255}, {255, 255}}));
}

TEST(KivoV2DeviceConfig, NoSocdPairsStillWritesFiveUnusedSlots) {
  auto c = Sample();
  c.Profiles[0].SocdPairs.clear();
  std::vector<std::pair<int, int>> socd;
  ProfileKeys(c.Encode(), &socd);
  EXPECT_EQ(socd, (std::vector<std::pair<int, int>>(5, {255, 255})));
}

TEST(KivoV2DeviceConfig, RefusesMoreThanFivePairsAndRaggedKeymaps) {
  auto c = Sample();
  c.Profiles[0].SocdPairs.resize(6);
  EXPECT_THROW((void)c.Encode(), std::invalid_argument);
  c = Sample();
  // One key now has two entries while the others have one, which makes the keymap ragged.
  c.Profiles[0].Keymaps[1][2].push_back({1, 1});
  EXPECT_THROW((void)c.Encode(), std::invalid_argument);
}

TEST(KivoV2DeviceConfig, RoundTripsThroughTheDecoder) {
  const auto c = Sample();
  auto back = KivoV2DeviceConfig::Parse(c.Encode());
  auto expected = c;
  // Decoding keeps the filler pairs, so the expected value grows from two pairs to five before the
  // comparison.
  expected.Profiles[0].SocdPairs.resize(5, {255, 255});  // the padding is what the device holds
  EXPECT_EQ(back, expected);
}

TEST(KivoV2DeviceConfig, DecodeFailureCarriesLengthAndWholePayloadInHex) {
  // 0xA1 opens a map with one entry, 0x62 a text of two bytes, and 0x19 announces a two-byte
  // integer of which just one byte follows.
  const Bytes bad{0xA1, 0x62, 'k', 'm', 0x19, 0x01};  // "km": a truncated 16-bit integer
  try {
    (void)KivoV2DeviceConfig::Parse(bad);
    FAIL() << "no error";
  } catch (const device::RecoverableDeviceErrorException& e) {
    // Only the start and end of the message are compared, which leaves the decoder's own reason
    // between them free to change.
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("GetConfig CBOR 解码失败 (", 0), 0u) << text;
    const std::string tail = ")。6B = a1626b6d1901";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  }
}

TEST(KivoV2DeviceConfig, SkipsUnknownKeysAndReadsDeviceInfo) {
  device::cbor::Writer w;
  w.WriteMapHeader(5);
  w.Key("name"), w.WriteText("Kivo V2");
  w.Key("fw"), w.WriteText("2.1.0");
  w.Key("hall"), w.WriteArrayHeader(2), w.WriteUInt(1), w.WriteUInt(2);
  w.Key("dt"), w.WriteUInt(30);
  // This key comes last, so it reads correctly only if the values before it, the array included,
  // were consumed exactly.
  w.Key("ci"), w.WriteBool(true);
  const auto c = KivoV2DeviceConfig::Parse(w.Data());
  EXPECT_EQ(c.DeviceName, "Kivo V2");
  EXPECT_EQ(c.FirmwareVersion, "2.1.0");
  EXPECT_TRUE(c.CapsIndicatorEnabled);
}

}  // namespace
}  // namespace veltrix::kivo_v2
