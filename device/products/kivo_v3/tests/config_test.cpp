/*
 * Checks how KivoV3DeviceConfig turns into CBOR and JSON and back. The encode tests build the
 * expected bytes by hand or read the result with the simulator's codec, so a mistake shared by
 * Encode and Parse would still show. The parse tests start from RichConfig, which goes through
 * Encode first, or from CborValue trees holding keys that Encode does not write. Failure cases pin
 * down the exception type and the message text as well as the refusal itself.
 */
#include <gtest/gtest.h>

#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v3/config.hpp"
#include "veltrix/sim/sim_config.hpp"

namespace veltrix::kivo_v3 {
namespace {

using sim::CborValue;

// Hand-written CBOR pieces for expectations.
void Text(Bytes& b, std::string_view s) {
  // A short CBOR text header carries the length in its low five bits, so "kmap" becomes 0x64
  // followed by four letters. This form holds for at most 23 characters; a longer key would need a
  // separate length byte.
  b.push_back(static_cast<std::uint8_t>(0x60 + s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void Append(Bytes& b, std::initializer_list<std::uint8_t> more) { b.insert(b.end(), more); }

// Byte equality fixes the key order and the choice of the shortest integer form, neither of which
// a decode and compare would notice. Fields left at their defaults are still written, as zero,
// false or an empty array.
TEST(ConfigEncodeTest, TopMapWithoutProfilesIsByteExact) {
  KivoV3DeviceConfig c;
  c.KeyboardMode = 1;
  c.CurrentProfile = 0;
  c.ReleaseDebounceTime = 300;
  c.HighReportRate = true;
  c.SleepTimeout = 600;
  c.PcMacrosEnabled = true;
  c.MidpointCalibrated = true;
  c.DeviceName = "ignored";  // read only: never written
  c.LayerCount = 9;          // read only
  // 0xB2 is a map header for 18 pairs, 0xA0 + 18, and matches the 18 keys below. A key added to
  // the encoder changes this count as well as the body.
  Bytes e{0xB2};
  Text(e, "km"), Append(e, {0x01});
  Text(e, "cp"), Append(e, {0x00});
  Text(e, "pfs"), Append(e, {0x80});
  // 300 is 0x012C, too big for one byte, so it takes the 0x19 header and two bytes with the high
  // one first. The 600 under "st" becomes 0x02 0x58 in the same way.
  Text(e, "rdb"), Append(e, {0x19, 0x01, 0x2C});
  Text(e, "pdb"), Append(e, {0x00});
  Text(e, "pdp"), Append(e, {0x00});
  Text(e, "hr"), Append(e, {0xF5});
  Text(e, "kp"), Append(e, {0xF4});
  Text(e, "kpt"), Append(e, {0x00});
  Text(e, "dzh"), Append(e, {0x00});
  Text(e, "ac"), Append(e, {0xF4});
  Text(e, "hf"), Append(e, {0x00});
  Text(e, "st"), Append(e, {0x19, 0x02, 0x58});
  Text(e, "dt"), Append(e, {0x00});
  Text(e, "dta"), Append(e, {0x00});
  Text(e, "pme"), Append(e, {0xF5});
  Text(e, "ci"), Append(e, {0xF4});
  Text(e, "mc"), Append(e, {0xF5});
  EXPECT_EQ(c.Encode(), e);
}

// Covers one profile with one key record, no keymap layers and a single curve. Empty maps still
// appear with zero counts and an empty "d" array, so a reader finds the same keys in each case.
TEST(ConfigEncodeTest, ProfileWithoutSubLayersIsByteExact) {
  KivoV3DeviceConfig c;
  KivoV3LayerConfig p;
  p.LedColor = 0x00FF8800;
  p.SocdPairs = {{1, 2}};
  p.SocdPairCount = 1;
  p.CurvePool = {Bytes{10, 200}};
  // The eleven values are in the order in which the record is encoded, from "p" to "cai". The last
  // six differ from each other, so two swapped curve fields would change the bytes.
  p.KeyRtConfigs = {KivoV3KeyRtConfig{50, 45, 5, 6, true, 1, 2, 3, 4, 5, 6}};
  c.Layers = {p};
  const Bytes all = c.Encode();
  // 0xAC announces 12 pairs in the profile map. Nested keys such as "ly" and "d" belong to the
  // inner maps and are not part of that count.
  Bytes e{0xAC};
  Text(e, "ks"), Append(e, {0x81, 0xAB});
  // Integers up to 23 fit in the header byte itself, while 50 needs the 0x18 prefix. That is why 5
  // and 6 below stand alone and 45 does not.
  Text(e, "p"), Append(e, {0x18, 50});
  Text(e, "r"), Append(e, {0x18, 45});
  Text(e, "d"), Append(e, {5});
  Text(e, "rd"), Append(e, {6});
  Text(e, "e"), Append(e, {0xF5});
  Text(e, "cb"), Append(e, {1});
  Text(e, "cr"), Append(e, {2});
  Text(e, "ca"), Append(e, {3});
  Text(e, "cbi"), Append(e, {4});
  Text(e, "cri"), Append(e, {5});
  Text(e, "cai"), Append(e, {6});
  Text(e, "kmap"), Append(e, {0xA4});
  Text(e, "ly"), Append(e, {0});
  Text(e, "kn"), Append(e, {0});
  Text(e, "ln"), Append(e, {0});
  Text(e, "d"), Append(e, {0x80});
  Text(e, "mb"), Append(e, {0});
  Text(e, "c"), Append(e, {0x1A, 0x00, 0xFF, 0x88, 0x00});
  Text(e, "lm"), Append(e, {0});
  Text(e, "ls"), Append(e, {0});
  Text(e, "lr"), Append(e, {0xF4});
  Text(e, "fr"), Append(e, {0xF4});
  Text(e, "spc"), Append(e, {1});
  Text(e, "so"), Append(e, {0x81, 0xA2});
  Text(e, "1"), Append(e, {1});
  Text(e, "2"), Append(e, {2});
  Text(e, "ek"), Append(e, {0xA5});
  Text(e, "ly"), Append(e, {0});
  // The encoder map states its fixed shape of three encoders, three actions and four slots even
  // when the layer count is zero and there is no data.
  Text(e, "en"), Append(e, {3});
  Text(e, "an"), Append(e, {3});
  Text(e, "ln"), Append(e, {4});
  Text(e, "d"), Append(e, {0x80});
  Text(e, "cvp"), Append(e, {0x81, 0x82, 10, 0x18, 200});
  // The profile sits after {"km":0,"cp":0,"pfs":[ ...
  const Bytes head{0xB2, 0x62, 'k', 'm', 0, 0x62, 'c', 'p', 0, 0x63, 'p', 'f', 's', 0x81};
  // The other top-level keys follow the profile, so the comparison covers just the head and the
  // profile. The size check comes first because std::equal would otherwise read past the end of a
  // short result.
  ASSERT_GT(all.size(), head.size() + e.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin()));
  EXPECT_TRUE(std::equal(e.begin(), e.end(), all.begin() + static_cast<std::ptrdiff_t>(head.size())));
}

// The flat "ek" array of profile 0, read with the simulator's own codec.
std::vector<std::uint64_t> EncoderArray(const Bytes& cbor) {
  const auto tree = CborValue::Decode(cbor);
  const auto& ek = tree.At("pfs").items.at(0).At("ek");
  EXPECT_EQ(ek.At("en").uint, 3u);
  EXPECT_EQ(ek.At("an").uint, 3u);
  EXPECT_EQ(ek.At("ln").uint, 4u);
  // Numbers run by layer, encoder, action and slot, with type then value for each slot. One action
  // takes 4 * 2 = 8 numbers, one encoder 24 and one layer 72, so the clockwise action of encoder 0
  // in layer 0 starts at index 8.
  std::vector<std::uint64_t> out;
  for (const auto& v : ek.At("d").items) out.push_back(v.uint);
  return out;
}

// Gives a braced list the type of one key's slots, so {{1, 4}, {0, 0}} reads as two slots, each a
// type and a value.
std::vector<KivoV3KeyAction> Slots(std::initializer_list<KivoV3KeyAction> s) { return s; }

// With ten keys per layer, key 7 supplies the encoder click, key 8 the clockwise turn and key 9
// the counterclockwise turn. Each key has two slots here, so the encoder has to pad every action
// to four.
TEST(ConfigEncodeTest, EncoderMapComesFromKeysSevenToNineWithTenKeys) {
  KivoV3LayerConfig p;
  p.Keymaps.assign(1, std::vector<std::vector<KivoV3KeyAction>>(10, Slots({{1, 4}, {0, 0}})));
  p.Keymaps[0][7] = Slots({{3, 0xE2}, {1, 5}});
  p.Keymaps[0][8] = Slots({{3, 0xE9}, {0, 0}});
  p.Keymaps[0][9] = Slots({{3, 0xEA}, {0, 0}});
  p.EncoderKeymap = {{Slots({{9, 9}}), Slots({{9, 9}}), Slots({{9, 9}})}};  // ignored with 10 keys
  KivoV3DeviceConfig c;
  c.Layers = {p};
  const auto d = EncoderArray(c.Encode());
  ASSERT_EQ(d.size(), 1u * 3 * 3 * 4 * 2);
  // Encoder 0, actions click/CW/CCW, four slots each (slots 2 and 3 missing: zero).
  const std::vector<std::uint64_t> encoder0{3, 0xE2, 1, 5, 0, 0,    0, 0, 3, 0xE9, 0, 0,
                                            0, 0,    0, 0, 3, 0xEA, 0, 0, 0, 0,    0, 0};
  EXPECT_TRUE(std::equal(encoder0.begin(), encoder0.end(), d.begin()));
  // Encoders 1 and 2 have no source in the config, so the remaining 48 numbers of the layer stay
  // zero.
  EXPECT_TRUE(std::all_of(d.begin() + 24, d.end(), [](auto v) { return v == 0; }));
}

// With seven keys there are no keys 7 to 9 to borrow from, and EncoderKeymap is the source.
// Missing slots and missing actions are both filled with zeros, so a partly filled layer is
// accepted here.
TEST(ConfigEncodeTest, EncoderMapComesFromEncoderKeymapWithSevenKeys) {
  KivoV3LayerConfig p;
  p.Keymaps.assign(2, std::vector<std::vector<KivoV3KeyAction>>(7, Slots({{1, 4}})));
  p.EncoderKeymap = {{Slots({{3, 0xE2}}), Slots({{3, 0xE9}, {1, 7}}), Slots({{3, 0xEA}})},
                     {Slots({{2, 1}})}};  // layer 1: only the click, one slot
  KivoV3DeviceConfig c;
  c.Layers = {p};
  const auto d = EncoderArray(c.Encode());
  ASSERT_EQ(d.size(), 2u * 3 * 3 * 4 * 2);
  const std::vector<std::uint64_t> layer0{3, 0xE2, 0, 0, 0, 0,    0, 0, 3, 0xE9, 1, 7,
                                          0, 0,    0, 0, 3, 0xEA, 0, 0, 0, 0,    0, 0};
  EXPECT_TRUE(std::equal(layer0.begin(), layer0.end(), d.begin()));
  EXPECT_TRUE(std::all_of(d.begin() + 24, d.begin() + 72, [](auto v) { return v == 0; }));
  // Index 72 is where layer 1 starts, which proves that the short second layer did not shift. Its
  // lone click slot fills 72 and 73, and everything after that is padding.
  EXPECT_EQ(d[72], 2u);
  EXPECT_EQ(d[73], 1u);
  EXPECT_TRUE(std::all_of(d.begin() + 74, d.end(), [](auto v) { return v == 0; }));
}

// The "kmap" array is flat and described by one layer, key and slot count, so uneven rows cannot
// be expressed in it. Encode throws rather than padding, unlike the encoder map.
TEST(ConfigEncodeTest, RaggedKeymapIsRefused) {
  KivoV3LayerConfig slots;
  slots.Keymaps.assign(1, std::vector<std::vector<KivoV3KeyAction>>(3, Slots({{1, 4}, {0, 0}})));
  // Key 2 now has one slot while keys 0 and 1 have two.
  slots.Keymaps[0][2].pop_back();
  KivoV3LayerConfig keys;
  keys.Keymaps.assign(2, std::vector<std::vector<KivoV3KeyAction>>(3, Slots({{1, 4}})));
  // Layer 1 now has two keys while layer 0 has three.
  keys.Keymaps[1].pop_back();
  for (const auto& p : {slots, keys}) {
    KivoV3DeviceConfig c;
    c.Layers = {p};
    EXPECT_THROW((void)c.Encode(), std::invalid_argument);
  }
}

// Builds a config with values set in most fields, so that a dropped or swapped field shows up in a
// comparison. Layers and slots must be at least 1, because the first slot of each key is written
// by index, and so is the first encoder layer when there are fewer than ten keys.
KivoV3DeviceConfig RichConfig(int profiles, int keys, int layers, int slots) {
  KivoV3DeviceConfig c;
  c.KeyboardMode = 1;
  c.CurrentProfile = 1;
  c.ReleaseDebounceTime = 12;
  c.PressDebounceTime = 3;
  c.PressDebounceThresholdPct = 40;
  c.KeyProof = true;
  c.KeyProofTrigger = 92;
  c.DeadZoneHysteresis = 6;
  c.AutoCalibration = true;
  c.HallFilterLevel = 3;
  c.SleepTimeout = 900;
  c.DisplayTimeout = 120;
  c.DisplayTimeoutAction = 2;
  c.CapsIndicatorEnabled = true;
  for (int p = 0; p < profiles; ++p) {
    KivoV3LayerConfig l;
    for (int k = 0; k < keys; ++k) {
      l.KeyRtConfigs.push_back(KivoV3KeyRtConfig{static_cast<std::uint8_t>(40 + k % 50), 35, 5, 4, k % 2 == 0, 0, 1, 2,
                                                 0, static_cast<std::uint8_t>(k % 3), 0});
    }
    l.Keymaps.assign(static_cast<std::size_t>(layers), {});
    for (auto& sub : l.Keymaps) {
      for (int k = 0; k < keys; ++k) {
        std::vector<KivoV3KeyAction> s(static_cast<std::size_t>(slots));
        // Adding the profile number makes the keymaps differ between profiles: key 0 holds 4 in
        // profile 0 and 5 in profile 1. The remainder keeps the value between 4 and 93.
        s[0] = {1, static_cast<std::uint16_t>(4 + (k + p) % 90)};
        sub.push_back(s);
      }
    }
    // From ten keys on, the encoder map comes from the keymap, so EncoderKeymap is filled just for
    // smaller layouts. It gets the full three actions by four slots, which leaves nothing for
    // Encode to pad.
    if (keys < 10) {
      l.EncoderKeymap.assign(static_cast<std::size_t>(layers),
                             std::vector<std::vector<KivoV3KeyAction>>(3, std::vector<KivoV3KeyAction>(4)));
      l.EncoderKeymap[0][1][0] = {3, 0xE9};
    }
    l.LedBrightness = 200;
    l.LedColor = 0x123456u + static_cast<std::uint32_t>(p);
    l.LedMode = 4;
    l.LedSpeed = 2;
    l.LedFlowReverse = true;
    l.SocdPairCount = 1;
    l.SocdPairs = {{0, 2}};
    // The empty second curve checks that an entry without points keeps its place in the pool.
    l.CurvePool = {Bytes{20, 40, 100, 150}, Bytes{}};
    c.Layers.push_back(l);
  }
  return c;
}

TEST(ConfigParseTest, RoundTripsEveryWrittenField) {
  const auto c = RichConfig(3, 7, 2, 4);
  const Bytes cbor = c.Encode();
  EXPECT_GT(cbor.size(), 1500u);
  auto back = KivoV3DeviceConfig::Parse(cbor);
  auto expected = c;
  // LayerCount is not written by Encode; Parse derives it from the number of profiles. It is
  // therefore 3 here, not the 2 keymap layers inside each profile.
  expected.LayerCount = 3;
  expected.KeyCount = 7;  // no "hall": the first profile's key count
  EXPECT_EQ(back, expected);
}

TEST(ConfigParseTest, ReadOnlyKeysHallAndUnknownKeys) {
  CborValue m = CborValue::M();
  m.Set("name", CborValue::T("Orlo"));
  m.Set("fw", CborValue::T("2.0.1"));
  m.Set("proto", CborValue::U(3));
  m.Set("v", CborValue::U(5));
  m.Set("cfg_ok", CborValue::B(true));
  m.Set("kb_ok", CborValue::B(true));
  m.Set("err", CborValue::B(false));
  m.Set("s_km", CborValue::U(1));
  m.Set("s_hr", CborValue::B(true));
  // An unknown key may hold nested maps and arrays. Parse has to skip the whole value, or the keys
  // that follow would be read from the wrong position.
  CborValue weird = CborValue::M();
  weird.Set("deep", CborValue::A({CborValue::U(1), CborValue::T("x")}));
  m.Set("zz_future", weird);
  CborValue hall = CborValue::A();
  // When "hall" is an array, its length gives the key count, so 64 entries yield a KeyCount of 64
  // although the profiles list no keys.
  for (int i = 0; i < 64; ++i) hall.items.push_back(CborValue::A({CborValue::U(1500), CborValue::U(3400)}));
  m.Set("hall", hall);
  CborValue profile = CborValue::M();
  profile.Set("new_thing", CborValue::A({CborValue::U(1)}));
  profile.Set("mb", CborValue::U(77));
  m.Set("pfs", CborValue::A({profile, profile}));
  const auto c = KivoV3DeviceConfig::Parse(m.Encode());
  EXPECT_EQ(c.DeviceName, "Orlo");
  EXPECT_EQ(c.FirmwareVersion, "2.0.1");
  EXPECT_EQ(c.ProtocolVersion, 3);
  EXPECT_EQ(c.ConfigVersion, 5);
  EXPECT_TRUE(c.ConfigOk);
  EXPECT_EQ(c.CurrentKeyboardMode, 1);
  EXPECT_TRUE(c.CurrentHighReportRate);
  EXPECT_EQ(c.KeyCount, 64);
  EXPECT_EQ(c.LayerCount, 2);
  EXPECT_EQ(c.Layers[1].LedBrightness, 77);

  // "hall" may also be a plain number, which is then taken as the key count directly.
  CborValue counted = CborValue::M();
  counted.Set("hall", CborValue::U(7));
  EXPECT_EQ(KivoV3DeviceConfig::Parse(counted.Encode()).KeyCount, 7);
}

// Each kind of bad input must end in the same recoverable exception, with a fixed prefix and a
// hint at the cause. An exception of another type would escape the catch and fail the test.
TEST(ConfigParseTest, DecodeFailuresAreRecoverableWithTheDecoderMessage) {
  const Bytes good = RichConfig(1, 7, 1, 1).Encode();
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // A map with one unknown key "x" whose value carries a CBOR tag, 0xC1. Skipping unknown values
  // does not extend to tags, so this is refused with its own message.
  Bytes tagged{0xA1, 0x61, 'x', 0xC1, 0x00};
  CborValue badKmap = CborValue::M();
  CborValue profile = CborValue::M();
  CborValue kmap = CborValue::M();
  kmap.Set("ly", CborValue::U(1));
  kmap.Set("kn", CborValue::U(2));
  kmap.Set("ln", CborValue::U(1));
  // One layer, two keys and one slot make 1 * 2 * 1 * 2 = 4 numbers, and the array holds two.
  kmap.Set("d", CborValue::A({CborValue::U(1), CborValue::U(4)}));  // needs 4 numbers
  profile.Set("kmap", kmap);
  badKmap.Set("pfs", CborValue::A({profile}));
  CborValue tooBig = CborValue::M();
  tooBig.Set("km", CborValue::U(300));
  struct Case {
    Bytes data;
    const char* contains;
  };
  for (const auto& c :
       {Case{truncated, "CBOR"}, Case{tagged, "CBOR state Tag 不可跳过；如果固件开始用了，请在这里加显式 case。"},
        Case{badKmap.Encode(), "kmap"}, Case{tooBig.Encode(), "km"}, Case{Bytes{}, "CBOR"}}) {
    try {
      KivoV3DeviceConfig::Parse(c.data);
      ADD_FAILURE() << c.contains;
    } catch (const device::RecoverableDeviceErrorException& e) {
      const std::string what = e.what();
      // Finding the prefix at position 0 means that the message starts with it.
      EXPECT_EQ(what.rfind("GetConfig CBOR 解码失败：", 0), 0u) << what;
      EXPECT_NE(what.find(c.contains), std::string::npos) << what;
    }
  }
}

TEST(ConfigJsonTest, LowerCamelNamesAndRoundTrip) {
  const auto c = RichConfig(1, 7, 1, 2);
  Json j = c;
  EXPECT_EQ(j["keyboardMode"], 1);
  // The count is zero because Parse never ran on this config; the conversion to JSON copies the
  // field without deriving it.
  EXPECT_EQ(j["layerCount"], 0);
  ASSERT_TRUE(j["layers"].is_array());
  const auto& l = j["layers"][0];
  EXPECT_EQ(l["keyRtConfigs"][0]["pressPercentage"], 40);
  EXPECT_EQ(l["keyRtConfigs"][0]["rtEnabled"], true);
  EXPECT_EQ(l["keymaps"][0][0][0]["type"], 1);
  EXPECT_EQ(l["encoderKeymap"][0][1][0]["value"], 0xE9);
  EXPECT_EQ(l["socdPairs"][0]["key2"], 2);
  EXPECT_EQ(l["curvePool"], Json::parse("[[20,40,100,150],[]]"));
  EXPECT_EQ(l["ledColor"], 0x123456);
  EXPECT_EQ(j.get<KivoV3DeviceConfig>(), c);
  // Members keep the order in which they were written. Sorted by name, "currentProfile" would come
  // ahead of "deviceName".
  EXPECT_EQ(j.begin().key(), "deviceName");
  // Out-of-range numbers are refused, not cut to their low bits.
  for (const char* bad : {R"({"keyboardMode":300})", R"({"sleepTimeout":-1})", R"({"layers":[{"curvePool":[[256]]}]})",
                          R"({"layers":[{"ledColor":4294967296}]})"}) {
    // Cut to its low bits, 300 would turn into 44, -1 into 65535, and both 256 and 4294967296 into
    // 0. The check reaches values nested in layers and curves too.
    EXPECT_ANY_THROW(Json::parse(bad).get<KivoV3DeviceConfig>()) << bad;
  }
  // The largest 16-bit value is still accepted, so the range check is not off by one.
  EXPECT_EQ(Json::parse(R"({"sleepTimeout":65535})").get<KivoV3DeviceConfig>().SleepTimeout, 65535);
}

}  // namespace
}  // namespace veltrix::kivo_v3
