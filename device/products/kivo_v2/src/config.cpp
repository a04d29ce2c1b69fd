/*
 * Device configurations are translated to and from CBOR through two constexpr field tables, one
 * for a profile and one for the whole device, with the profile table nested in the other. Encode
 * and Parse use the same tables, so a field added there takes part in both directions. SOCD pairs
 * are the exception, with a writer that pads and a reader that does not trim.
 */
#include "veltrix/kivo_v2/config.hpp"

#include "veltrix/common/hex.hpp"
#include "veltrix/device/config_codec.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::kivo_v2 {

using namespace device::config_codec;

namespace {

constexpr std::uint8_t kUnusedSocdKey = 255;

using Profile = KivoV2ProfileConfig;
using Config = KivoV2DeviceConfig;

// The firmware's table has five slots and reads all of them.
void WriteSocdSlots(Writer& w, const Profile& p) {
  // Too many pairs are refused rather than cut off, before the array header is written. Five pairs
  // still pass.
  if (p.SocdPairs.size() > Config::kSocdSlots) {
    throw std::invalid_argument("SOCD 对数 " + std::to_string(p.SocdPairs.size()) + " 超过 V2 的 5 个槽位。");
  }
  constexpr auto pair = SocdPairFields<KivoV2SocdPair>();
  w.WriteArrayHeader(Config::kSocdSlots);
  for (std::size_t i = 0; i < Config::kSocdSlots; ++i) {
    // With two pairs given, slots 2 to 4 are written as 255/255. The pair count is a separate
    // field ("spc") and is not adjusted to the padding.
    pair.Write(w, i < p.SocdPairs.size() ? p.SocdPairs[i] : KivoV2SocdPair{kUnusedSocdKey, kUnusedSocdKey});
  }
}

// The order of the entries is the order of the keys in the output, which the encoder test pins
// down.
constexpr auto kProfile = Table<Profile>(std::tuple_cat(
    std::make_tuple(KeyListField<Profile>(), KeymapField<Profile>()), LedColourFields<Profile>(),
    LedEffectFields<Profile>(),
    std::make_tuple(
        Field("spc", &Profile::SocdPairCount),
        Codec<Profile>("so", WriteSocdSlots,
                       [](Reader& r, Profile& p) { ReadRecords(r, SocdPairFields<KivoV2SocdPair>(), p.SocdPairs); }),
        CurvePoolField<Profile>())));

constexpr auto kConfig = Table<Config>(
    std::tuple_cat(DeviceFields<Config>(), ModeFields<Config>(),
                   std::make_tuple(ProfilesField(&Config::Profiles, kProfile)), GlobalFields<Config>(),
                   std::make_tuple(Field("pme", &Config::PcMacrosEnabled), Field("ci", &Config::CapsIndicatorEnabled),
                                   Field("mc", &Config::MidpointCalibrated))));

KivoV2DeviceConfig ParseOrThrow(ByteSpan cbor) {
  KivoV2DeviceConfig c;
  Reader r(cbor);
  kConfig.ReadMap(r, c);
  return c;
}

std::string Failure(ByteSpan cbor, const char* reason) {
  return std::string("GetConfig CBOR 解码失败 (") + reason + ")。" + std::to_string(cbor.size()) +
         "B = " + hex::Encode(cbor, hex::Case::Lower);
}

}  // namespace

Bytes KivoV2DeviceConfig::Encode() const {
  Writer w(512 + Profiles.size() * 1024);
  kConfig.Write(w, *this);
  return w.Take();
}

KivoV2DeviceConfig KivoV2DeviceConfig::Parse(ByteSpan cbor) {
  // Both decoder error types become one recoverable error carrying the payload's length and hex
  // dump; other exceptions pass through.
  try {
    return ParseOrThrow(cbor);
  } catch (const device::cbor::Error& e) {
    throw device::RecoverableDeviceErrorException(Failure(cbor, e.what()));
  } catch (const DecodeError& e) {
    throw device::RecoverableDeviceErrorException(Failure(cbor, e.what()));
  }
}

}  // namespace veltrix::kivo_v2
