#include "veltrix/kivo_v2/config.hpp"

#include "veltrix/common/hex.hpp"
#include "veltrix/device/config_codec.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::kivo_v2 {

using namespace device::config_codec;

namespace {

constexpr std::uint8_t kUnusedSocdKey = 255;

void WriteProfile(Writer& w, const KivoV2ProfileConfig& p) {
  if (p.SocdPairs.size() > KivoV2DeviceConfig::kSocdSlots) {
    throw std::invalid_argument("SOCD 对数 " + std::to_string(p.SocdPairs.size()) + " 超过 V2 的 5 个槽位。");
  }
  w.WriteMapHeader(11);
  w.Key("ks");
  w.WriteArrayHeader(p.KeyRtConfigs.size());
  for (const auto& k : p.KeyRtConfigs) WriteKey(w, k);
  w.Key("kmap");
  WriteKeymap(w, p.Keymaps);
  WriteLighting(w, p);
  w.Key("spc"), w.WriteUInt(p.SocdPairCount);
  w.Key("so");
  // The firmware's table has five slots and reads all of them.
  w.WriteArrayHeader(KivoV2DeviceConfig::kSocdSlots);
  for (std::size_t i = 0; i < KivoV2DeviceConfig::kSocdSlots; ++i) {
    if (i < p.SocdPairs.size()) {
      WriteSocd(w, p.SocdPairs[i].Key1, p.SocdPairs[i].Key2);
    } else {
      WriteSocd(w, kUnusedSocdKey, kUnusedSocdKey);
    }
  }
  w.Key("cvp");
  WriteCurvePool(w, p.CurvePool);
}

KivoV2DeviceConfig ParseOrThrow(ByteSpan cbor) {
  KivoV2DeviceConfig c;
  Reader r(cbor);
  const std::size_t n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = r.ReadText();
    if (ReadCommonTopKey(r, key, c)) continue;
    if (key == "ci") {
      c.CapsIndicatorEnabled = Flag(r);
    } else if (key == "pfs") {
      const std::size_t count = r.ReadArrayHeader();
      for (std::size_t k = 0; k < count; ++k) {
        KivoV2ProfileConfig p;
        const std::size_t m = r.ReadMapHeader();
        for (std::size_t e = 0; e < m; ++e) {
          const std::string pk = r.ReadText();
          if (pk == "kmap") {
            p.Keymaps = ReadKeymap<KivoV2Keymaps>(r);
          } else if (!ReadCommonProfileKey(r, pk, p)) {
            r.SkipValue();
          }
        }
        c.Profiles.push_back(std::move(p));
      }
    } else {
      r.SkipValue();
    }
  }
  return c;
}

std::string Failure(ByteSpan cbor, const char* reason) {
  return std::string("GetConfig CBOR 解码失败 (") + reason + ")。" + std::to_string(cbor.size()) +
         "B = " + hex::Encode(cbor, hex::Case::Lower);
}

}  // namespace

Bytes KivoV2DeviceConfig::Encode() const {
  Writer w(512 + Profiles.size() * 1024);
  w.WriteMapHeader(16);
  w.Key("km"), w.WriteUInt(KeyboardMode);
  w.Key("cp"), w.WriteUInt(CurrentProfile);
  w.Key("pfs");
  w.WriteArrayHeader(Profiles.size());
  for (const auto& p : Profiles) WriteProfile(w, p);
  WriteGlobals(w, *this);
  w.Key("pme"), w.WriteBool(PcMacrosEnabled);
  w.Key("ci"), w.WriteBool(CapsIndicatorEnabled);
  w.Key("mc"), w.WriteBool(MidpointCalibrated);
  return w.Take();
}

KivoV2DeviceConfig KivoV2DeviceConfig::Parse(ByteSpan cbor) {
  try {
    return ParseOrThrow(cbor);
  } catch (const device::cbor::Error& e) {
    throw device::RecoverableDeviceErrorException(Failure(cbor, e.what()));
  } catch (const DecodeError& e) {
    throw device::RecoverableDeviceErrorException(Failure(cbor, e.what()));
  }
}

}  // namespace veltrix::kivo_v2
