#include "veltrix/kivo_v2_se_gen2/config.hpp"

#include <algorithm>

#include "veltrix/common/hex.hpp"
#include "veltrix/device/config_codec.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v2_se_gen2/anchor_lut.hpp"

namespace veltrix::kivo_v2_se_gen2 {

using namespace device::config_codec;

namespace {

void WriteProfile(Writer& w, const KivoV2SeGen2ProfileConfig& p) {
  w.WriteMapHeader(13);
  w.Key("ks");
  w.WriteArrayHeader(p.KeyRtConfigs.size());
  for (const auto& k : p.KeyRtConfigs) WriteKey(w, k);
  w.Key("kmap");
  WriteKeymap(w, p.Keymaps);
  w.Key("mb"), w.WriteUInt(p.LedBrightness);
  w.Key("c"), w.WriteUInt(p.LedColor);
  w.Key("cs");
  w.WriteArrayHeader(p.LedColors.size());
  for (auto c : p.LedColors) w.WriteUInt(c);
  w.Key("lm"), w.WriteUInt(p.LedMode);
  w.Key("ls"), w.WriteUInt(p.LedSpeed);
  w.Key("lr"), w.WriteBool(p.LedReactiveOverlay);
  w.Key("fr"), w.WriteBool(p.LedFlowReverse);
  w.Key("spc"), w.WriteUInt(p.SocdPairCount);
  w.Key("so");
  w.WriteArrayHeader(p.SocdPairs.size());
  for (const auto& s : p.SocdPairs) WriteSocd(w, s.Key1, s.Key2);
  w.Key("cvp");
  WriteCurvePool(w, p.CurvePool);
  w.Key("clut");
  w.WriteArrayHeader(p.CurvePool.size());
  for (const auto& curve : p.CurvePool) {
    const auto lut = BuildAnchorLut(curve);
    w.WriteArrayHeader(lut.size());
    for (auto v : lut) w.WriteUInt(v);
  }
}

KivoV2SeGen2DeviceConfig ParseOrThrow(ByteSpan cbor) {
  KivoV2SeGen2DeviceConfig c;
  Reader r(cbor);
  const std::size_t n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = r.ReadText();
    if (ReadCommonTopKey(r, key, c)) continue;
    if (key != "pfs") {
      r.SkipValue();
      continue;
    }
    const std::size_t count = r.ReadArrayHeader();
    for (std::size_t k = 0; k < count; ++k) {
      KivoV2SeGen2ProfileConfig p;
      const std::size_t m = r.ReadMapHeader();
      for (std::size_t e = 0; e < m; ++e) {
        const std::string pk = r.ReadText();
        if (ReadCommonProfileKey(r, pk, p)) continue;
        if (pk == "kmap") {
          p.Keymaps = ReadKeymap<KivoV2SeGen2Keymaps>(r);
        } else if (pk == "cs") {
          const std::size_t colours = r.ReadArrayHeader();
          for (std::size_t j = 0; j < colours; ++j) p.LedColors.push_back(U32(r, "cs"));
        } else {
          r.SkipValue();  // "clut" is derived from "cvp"
        }
      }
      c.Profiles.push_back(std::move(p));
    }
  }
  return c;
}

std::string Failure(ByteSpan cbor, const char* reason) {
  const ByteSpan prefix = cbor.first(std::min<std::size_t>(cbor.size(), 48));
  return std::string("GetConfig CBOR 解码失败：") + reason + " (len=" + std::to_string(cbor.size()) +
         ", prefix=" + hex::Dump(prefix, " ", hex::Case::Lower) + ")";
}

}  // namespace

Bytes KivoV2SeGen2DeviceConfig::Encode() const {
  Writer w(512 + Profiles.size() * 4096);
  w.WriteMapHeader(15);
  w.Key("km"), w.WriteUInt(KeyboardMode);
  w.Key("cp"), w.WriteUInt(CurrentProfile);
  w.Key("pfs");
  w.WriteArrayHeader(Profiles.size());
  for (const auto& p : Profiles) WriteProfile(w, p);
  WriteGlobals(w, *this);
  w.Key("pme"), w.WriteBool(PcMacrosEnabled);
  w.Key("mc"), w.WriteBool(MidpointCalibrated);
  return w.Take();
}

KivoV2SeGen2DeviceConfig KivoV2SeGen2DeviceConfig::Parse(ByteSpan cbor) {
  try {
    return ParseOrThrow(cbor);
  } catch (const device::cbor::Error& e) {
    throw device::RecoverableDeviceErrorException(Failure(cbor, e.what()));
  } catch (const DecodeError& e) {
    throw device::RecoverableDeviceErrorException(Failure(cbor, e.what()));
  }
}

}  // namespace veltrix::kivo_v2_se_gen2
