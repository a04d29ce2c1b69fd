/*
 * Converts the device configuration between its CBOR map and KivoV3DeviceConfig. Two constant
 * tables pair map keys with fields, one for a layer and one for the device, with the layer table
 * nested in the device table; Encode and the decoder both use them, so a field added there serves
 * both. The encoder keymap is flat on the wire and nested in memory, so it has its own pair of
 * converters. ParseOrThrow fills in the counts that depend on several keys, and Parse turns
 * decoding failures into device errors.
 */
#include "veltrix/kivo_v3/config.hpp"

#include <stdexcept>
#include <string>

#include "veltrix/device/config_codec.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::kivo_v3 {

namespace {

using namespace device::config_codec;

// Fixed dimensions of the encoder map as written. The reader takes its dimensions from the data
// instead.
constexpr std::size_t kEncoders = 3, kEncoderActions = 3, kEncoderSlots = 4;
// Keys 7, 8 and 9 of a 10-key map are the encoder's click, CW and CCW.
constexpr std::size_t kEncoderKeyBase = 7, kKeysWithEncoder = 10;

void WriteEncoderMap(Writer& w, const KivoV3LayerConfig& p) {
  const std::size_t ly = p.Keymaps.size();
  // The first layer chooses the source for the whole map. With ten or more keys, the encoder's
  // actions come from keymap entries 7 to 9, which then win over EncoderKeymap; with fewer,
  // EncoderKeymap is used.
  const bool fromKeymap = ly > 0 && p.Keymaps[0].size() >= kKeysWithEncoder;
  w.WriteMapHeader(5);
  w.Key("ly"), w.WriteUInt(ly);
  w.Key("en"), w.WriteUInt(kEncoders);
  w.Key("an"), w.WriteUInt(kEncoderActions);
  w.Key("ln"), w.WriteUInt(kEncoderSlots);
  w.Key("d");
  // The header must match what the loops emit, or the items after it would be misread. Two array
  // items are counted per action, so four layers give 4 * 3 * 3 * 4 * 2 = 288.
  w.WriteArrayHeader(ly * kEncoders * kEncoderActions * kEncoderSlots * 2);
  const KivoV3KeyAction none{};
  for (std::size_t l = 0; l < ly; ++l) {
    for (std::size_t e = 0; e < kEncoders; ++e) {
      for (std::size_t a = 0; a < kEncoderActions; ++a) {
        for (std::size_t s = 0; s < kEncoderSlots; ++s) {
          // Starts as the blank action, so encoders 1 and 2 and absent slots are still written.
          // Leaving them out would shift the position of everything behind them.
          const KivoV3KeyAction* act = &none;
          if (e == 0) {
            if (fromKeymap) {
              const auto& slots = p.Keymaps[l][kEncoderKeyBase + a];
              if (s < slots.size()) act = &slots[s];
            } else if (l < p.EncoderKeymap.size() && a < p.EncoderKeymap[l].size() &&
                       s < p.EncoderKeymap[l][a].size()) {
              act = &p.EncoderKeymap[l][a][s];
            }
          }
          WriteAction(w, *act);
        }
      }
    }
  }
}

// Only encoder 0 carries actions; the others are dropped.
KivoV3Keymaps BuildEncoderMap(const FlatMap<KivoV3KeyAction>& f) {
  KivoV3Keymaps maps(f.ly);
  // With no encoders there is nothing to copy, but the result still has one empty entry per layer.
  if (f.en == 0) return maps;
  for (std::size_t l = 0; l < f.ly; ++l) {
    maps[l].resize(f.an);
    for (std::size_t a = 0; a < f.an; ++a) {
      // Flat position in the order layer, encoder, action, slot, with the encoder fixed at 0. For
      // en = 3, an = 3, ln = 4, layer 1 and action 2 start at ((1 * 3 + 0) * 3 + 2) * 4 = 44 and
      // take entries 44 to 47.
      const std::size_t base = ((l * f.en + 0) * f.an + a) * f.ln;
      maps[l][a].assign(f.actions.begin() + static_cast<std::ptrdiff_t>(base),
                        f.actions.begin() + static_cast<std::ptrdiff_t>(base + f.ln));
    }
  }
  return maps;
}

using Profile = KivoV3LayerConfig;
using Config = KivoV3DeviceConfig;

// Must precede kConfig, which embeds it. The "ek" entry spells out its own read and write because
// EncoderKeymap has no encoder dimension, while the flat form does.
constexpr auto kProfile = Table<Profile>(std::tuple_cat(
    std::make_tuple(KeyListField<Profile>(), KeymapField<Profile>()), LedColourFields<Profile>(),
    LedEffectFields<Profile>(),
    std::make_tuple(
        Field("spc", &Profile::SocdPairCount), SocdPairsField<Profile>(),
        Codec<Profile>(
            "ek", [](Writer& w, const Profile& p) { WriteEncoderMap(w, p); },
            [](Reader& r, Profile& p) { p.EncoderKeymap = BuildEncoderMap(ReadFlatMap<KivoV3KeyAction>(r, true)); }),
        CurvePoolField<Profile>())));

constexpr auto kConfig = Table<Config>(std::tuple_cat(
    DeviceFields<Config>(),
    std::make_tuple(Field("s_km", &Config::CurrentKeyboardMode, Direction::ReadOnly),
                    Field("s_hr", &Config::CurrentHighReportRate, Direction::ReadOnly)),
    ModeFields<Config>(), std::make_tuple(ProfilesField(&Config::Layers, kProfile)), GlobalFields<Config>(),
    std::make_tuple(Field("dt", &Config::DisplayTimeout), Field("dta", &Config::DisplayTimeoutAction),
                    Field("pme", &Config::PcMacrosEnabled), Field("ci", &Config::CapsIndicatorEnabled),
                    Field("mc", &Config::MidpointCalibrated))));

}  // namespace

Bytes KivoV3DeviceConfig::Encode() const {
  // The figure grows with the layer count: four layers give 1024 + 4 * 2048 = 9216. The real
  // length is known only after writing, and SetConfigAsync checks that one.
  Writer w(1024 + Layers.size() * 2048);
  kConfig.Write(w, *this);
  return w.Take();
}

// ---- decoding ---------------------------------------------------------------

namespace {

KivoV3DeviceConfig ParseOrThrow(ByteSpan cbor) {
  KivoV3DeviceConfig c;
  Reader r(cbor);
  bool haveHall = false;
  const std::size_t n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = r.ReadText();
    // Accepts either a bare count or an array with one item per key. It is handled before the
    // table because it sets KeyCount and suppresses the fallback after the loop.
    if (key == "hall") {
      // Only its size matters here: the key count.
      haveHall = true;
      if (r.PeekState() == State::UnsignedInteger) {
        c.KeyCount = U8(r, "hall");
      } else {
        const std::size_t count = r.ReadArrayHeader();
        if (count > 0xFF) throw DecodeError("hall 有 " + std::to_string(count) + " 项，超过 255");
        c.KeyCount = static_cast<std::uint8_t>(count);
        // The items are unused but must be consumed, or the next ReadText would land inside the
        // array.
        for (std::size_t k = 0; k < count; ++k) r.SkipValue();
      }
    } else if (!kConfig.Read(r, key, c)) {
      // A key unknown to the table is passed over with its value, so extra keys in the map do not
      // make decoding fail.
      r.SkipValue();
    }
  }
  // Done after the loop because map keys may come in any order. LayerCount follows the layers
  // actually decoded.
  c.LayerCount = static_cast<std::int32_t>(c.Layers.size());
  // Without "hall", the key count is taken from the first layer's per-key settings. It is capped,
  // not refused: 300 entries give 255, whereas a "hall" array of 300 throws.
  if (!haveHall && !c.Layers.empty()) {
    c.KeyCount = static_cast<std::uint8_t>(std::min<std::size_t>(c.Layers[0].KeyRtConfigs.size(), 0xFF));
  }
  return c;
}

}  // namespace

KivoV3DeviceConfig KivoV3DeviceConfig::Parse(ByteSpan cbor) {
  // Malformed CBOR and unacceptable values arrive as two unrelated types; callers get one, with
  // the cause kept in its text.
  try {
    return ParseOrThrow(cbor);
  } catch (const device::cbor::Error& e) {
    throw device::RecoverableDeviceErrorException(std::string("GetConfig CBOR 解码失败：") + e.what());
  } catch (const DecodeError& e) {
    throw device::RecoverableDeviceErrorException(std::string("GetConfig CBOR 解码失败：") + e.what());
  }
}

}  // namespace veltrix::kivo_v3
