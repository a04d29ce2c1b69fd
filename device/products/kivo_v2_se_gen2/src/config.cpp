/*
 * Maps the configuration records to CBOR through constant field tables that serve both encoding
 * and decoding. Encode walks kConfig over the record, and kConfig reaches each profile through
 * kProfile. Parse walks the same table over the input and turns decoding errors into device
 * errors. The curve tables are the exception: they are computed while writing and never stored in
 * the record.
 */
#include "veltrix/kivo_v2_se_gen2/config.hpp"

#include <algorithm>

#include "veltrix/common/hex.hpp"
#include "veltrix/device/config_codec.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v2_se_gen2/anchor_lut.hpp"

namespace veltrix::kivo_v2_se_gen2 {

using namespace device::config_codec;

namespace {

using Profile = KivoV2SeGen2ProfileConfig;
using Config = KivoV2SeGen2DeviceConfig;

// "cs": one colour per LED.
constexpr auto kLedColors = Codec<Profile>(
    "cs",
    [](Writer& w, const Profile& p) {
      w.WriteArrayHeader(p.LedColors.size());
      for (auto c : p.LedColors) w.WriteUInt(c);
    },
    [](Reader& r, Profile& p) {
      const std::size_t colours = r.ReadArrayHeader();
      // Appends, so it relies on the profile starting with an empty list, as it does in a freshly
      // parsed record.
      for (std::size_t j = 0; j < colours; ++j) p.LedColors.push_back(U32(r, "cs"));
    });

// "clut": derived from "cvp", so never read.
constexpr auto kCurveLuts = Codec<Profile>(
    "clut",
    [](Writer& w, const Profile& p) {
      w.WriteArrayHeader(p.CurvePool.size());
      for (const auto& curve : p.CurvePool) {
        // An empty curve gives an empty table that is still written, so entry i here always
        // belongs to curve i of the pool.
        const auto lut = BuildAnchorLut(curve);
        w.WriteArrayHeader(lut.size());
        for (auto v : lut) w.WriteUInt(v);
      }
    },
    NoCodec{}, Direction::WriteOnly);

// The order of the tuple is the order of the keys in the output, which the encoding test compares
// exactly.
constexpr auto kProfile =
    Table<Profile>(std::tuple_cat(std::make_tuple(KeyListField<Profile>(), KeymapField<Profile>()),
                                  LedColourFields<Profile>(), std::make_tuple(kLedColors), LedEffectFields<Profile>(),
                                  std::make_tuple(Field("spc", &Profile::SocdPairCount), SocdPairsField<Profile>(),
                                                  CurvePoolField<Profile>(), kCurveLuts)));

constexpr auto kConfig = Table<Config>(
    std::tuple_cat(DeviceFields<Config>(), ModeFields<Config>(),
                   std::make_tuple(ProfilesField(&Config::Profiles, kProfile)), GlobalFields<Config>(),
                   std::make_tuple(Field("pme", &Config::PcMacrosEnabled), Field("mc", &Config::MidpointCalibrated))));

KivoV2SeGen2DeviceConfig ParseOrThrow(ByteSpan cbor) {
  KivoV2SeGen2DeviceConfig c;
  Reader r(cbor);
  kConfig.ReadMap(r, c);
  return c;
}

std::string Failure(ByteSpan cbor, const char* reason) {
  // The min keeps first() within bounds when the input is shorter than 48 bytes.
  const ByteSpan prefix = cbor.first(std::min<std::size_t>(cbor.size(), 48));
  return std::string("GetConfig CBOR 解码失败：") + reason + " (len=" + std::to_string(cbor.size()) +
         ", prefix=" + hex::Dump(prefix, " ", hex::Case::Lower) + ")";
}

}  // namespace

Bytes KivoV2SeGen2DeviceConfig::Encode() const {
  // Comes to 4608 for one profile. The request limit is not checked here but in SetConfigAsync.
  Writer w(512 + Profiles.size() * 4096);
  kConfig.Write(w, *this);
  return w.Take();
}

KivoV2SeGen2DeviceConfig KivoV2SeGen2DeviceConfig::Parse(ByteSpan cbor) {
  // Only the two decoding error types are translated; others, such as std::bad_alloc, pass through
  // unchanged.
  try {
    return ParseOrThrow(cbor);
  } catch (const device::cbor::Error& e) {
    throw device::RecoverableDeviceErrorException(Failure(cbor, e.what()));
  } catch (const DecodeError& e) {
    throw device::RecoverableDeviceErrorException(Failure(cbor, e.what()));
  }
}

}  // namespace veltrix::kivo_v2_se_gen2
