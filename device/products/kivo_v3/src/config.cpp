#include "veltrix/kivo_v3/config.hpp"

#include <stdexcept>
#include <string>

#include "veltrix/device/cbor.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::kivo_v3 {

namespace {

using device::cbor::Reader;
using device::cbor::State;
using device::cbor::Writer;

void WriteAction(Writer& w, const KivoV3KeyAction& a) {
  w.WriteUInt(a.Type);
  w.WriteUInt(a.Value);
}

void WriteKey(Writer& w, const KivoV3KeyRtConfig& k) {
  w.WriteMapHeader(11);
  w.Key("p"), w.WriteUInt(k.PressPercentage);
  w.Key("r"), w.WriteUInt(k.ReleasePercentage);
  w.Key("d"), w.WriteUInt(k.DeadZone);
  w.Key("rd"), w.WriteUInt(k.ReleaseDeadZone);
  w.Key("e"), w.WriteBool(k.RtEnabled);
  w.Key("cb"), w.WriteUInt(k.BaseCurve);
  w.Key("cr"), w.WriteUInt(k.RtCurve);
  w.Key("ca"), w.WriteUInt(k.AxisCurve);
  w.Key("cbi"), w.WriteUInt(k.BaseCurveRef);
  w.Key("cri"), w.WriteUInt(k.RtCurveRef);
  w.Key("cai"), w.WriteUInt(k.AxisCurveRef);
}

// The firmware rebuilds "kmap" from ly x kn x ln, so every sub-layer must have
// kn keys and every key ln slots; anything else would shift the flat array.
void WriteKeymap(Writer& w, const KivoV3Keymaps& maps) {
  const std::size_t ly = maps.size();
  const std::size_t kn = ly == 0 ? 0 : maps[0].size();
  const std::size_t ln = kn == 0 ? 0 : maps[0][0].size();
  for (std::size_t l = 0; l < ly; ++l) {
    if (maps[l].size() != kn) {
      throw std::invalid_argument("键位表不规则：子层 " + std::to_string(l) + " 有 " + std::to_string(maps[l].size()) +
                                  " 个键，子层 0 有 " + std::to_string(kn) + " 个。");
    }
    for (std::size_t k = 0; k < kn; ++k) {
      if (maps[l][k].size() != ln) {
        throw std::invalid_argument("键位表不规则：子层 " + std::to_string(l) + " 键 " + std::to_string(k) + " 有 " +
                                    std::to_string(maps[l][k].size()) + " 个槽位，应为 " + std::to_string(ln) + "。");
      }
    }
  }
  w.WriteMapHeader(4);
  w.Key("ly"), w.WriteUInt(ly);
  w.Key("kn"), w.WriteUInt(kn);
  w.Key("ln"), w.WriteUInt(ln);
  w.Key("d");
  w.WriteArrayHeader(ly * kn * ln * 2);
  for (const auto& layer : maps)
    for (const auto& key : layer)
      for (const auto& slot : key) WriteAction(w, slot);
}

constexpr std::size_t kEncoders = 3, kEncoderActions = 3, kEncoderSlots = 4;
// Keys 7, 8 and 9 of a 10-key map are the encoder's click, CW and CCW.
constexpr std::size_t kEncoderKeyBase = 7, kKeysWithEncoder = 10;

void WriteEncoderMap(Writer& w, const KivoV3LayerConfig& p) {
  const std::size_t ly = p.Keymaps.size();
  const bool fromKeymap = ly > 0 && p.Keymaps[0].size() >= kKeysWithEncoder;
  w.WriteMapHeader(5);
  w.Key("ly"), w.WriteUInt(ly);
  w.Key("en"), w.WriteUInt(kEncoders);
  w.Key("an"), w.WriteUInt(kEncoderActions);
  w.Key("ln"), w.WriteUInt(kEncoderSlots);
  w.Key("d");
  w.WriteArrayHeader(ly * kEncoders * kEncoderActions * kEncoderSlots * 2);
  const KivoV3KeyAction none{};
  for (std::size_t l = 0; l < ly; ++l) {
    for (std::size_t e = 0; e < kEncoders; ++e) {
      for (std::size_t a = 0; a < kEncoderActions; ++a) {
        for (std::size_t s = 0; s < kEncoderSlots; ++s) {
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

void WriteProfile(Writer& w, const KivoV3LayerConfig& p) {
  w.WriteMapHeader(12);
  w.Key("ks");
  w.WriteArrayHeader(p.KeyRtConfigs.size());
  for (const auto& k : p.KeyRtConfigs) WriteKey(w, k);
  w.Key("kmap");
  WriteKeymap(w, p.Keymaps);
  w.Key("mb"), w.WriteUInt(p.LedBrightness);
  w.Key("c"), w.WriteUInt(p.LedColor);
  w.Key("lm"), w.WriteUInt(p.LedMode);
  w.Key("ls"), w.WriteUInt(p.LedSpeed);
  w.Key("lr"), w.WriteBool(p.LedReactiveOverlay);
  w.Key("fr"), w.WriteBool(p.LedFlowReverse);
  w.Key("spc"), w.WriteUInt(p.SocdPairCount);
  w.Key("so");
  w.WriteArrayHeader(p.SocdPairs.size());
  for (const auto& s : p.SocdPairs) {
    w.WriteMapHeader(2);
    w.Key("1"), w.WriteUInt(s.Key1);
    w.Key("2"), w.WriteUInt(s.Key2);
  }
  w.Key("ek");
  WriteEncoderMap(w, p);
  w.Key("cvp");
  w.WriteArrayHeader(p.CurvePool.size());
  for (const auto& curve : p.CurvePool) {
    w.WriteArrayHeader(curve.size());
    for (auto v : curve) w.WriteUInt(v);
  }
}

}  // namespace

Bytes KivoV3DeviceConfig::Encode() const {
  Writer w(1024 + Layers.size() * 2048);
  w.WriteMapHeader(18);
  w.Key("km"), w.WriteUInt(KeyboardMode);
  w.Key("cp"), w.WriteUInt(CurrentProfile);
  w.Key("pfs");
  w.WriteArrayHeader(Layers.size());
  for (const auto& p : Layers) WriteProfile(w, p);
  w.Key("rdb"), w.WriteUInt(ReleaseDebounceTime);
  w.Key("pdb"), w.WriteUInt(PressDebounceTime);
  w.Key("pdp"), w.WriteUInt(PressDebounceThresholdPct);
  w.Key("hr"), w.WriteBool(HighReportRate);
  w.Key("kp"), w.WriteBool(KeyProof);
  w.Key("kpt"), w.WriteUInt(KeyProofTrigger);
  w.Key("dzh"), w.WriteUInt(DeadZoneHysteresis);
  w.Key("ac"), w.WriteBool(AutoCalibration);
  w.Key("hf"), w.WriteUInt(HallFilterLevel);
  w.Key("st"), w.WriteUInt(SleepTimeout);
  w.Key("dt"), w.WriteUInt(DisplayTimeout);
  w.Key("dta"), w.WriteUInt(DisplayTimeoutAction);
  w.Key("pme"), w.WriteBool(PcMacrosEnabled);
  w.Key("ci"), w.WriteBool(CapsIndicatorEnabled);
  w.Key("mc"), w.WriteBool(MidpointCalibrated);
  return w.Take();
}

// ---- decoding ---------------------------------------------------------------

namespace {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::uint8_t U8(Reader& r, const char* key) { return static_cast<std::uint8_t>(r.ReadUIntAtMost(0xFF, key)); }
std::uint16_t U16(Reader& r, const char* key) { return static_cast<std::uint16_t>(r.ReadUIntAtMost(0xFFFF, key)); }
std::uint32_t U32(Reader& r, const char* key) { return static_cast<std::uint32_t>(r.ReadUIntAtMost(0xFFFFFFFFu, key)); }
bool Flag(Reader& r) {
  if (r.PeekState() == State::Boolean) return r.ReadBool();
  return r.ReadUInt() != 0;
}
std::string Text(Reader& r) {
  if (r.PeekState() == State::Null) {
    r.ReadNull();
    return {};
  }
  return r.ReadText();
}

KivoV3KeyRtConfig ReadKey(Reader& r) {
  KivoV3KeyRtConfig k;
  const std::size_t n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = r.ReadText();
    if (key == "p")
      k.PressPercentage = U8(r, "p");
    else if (key == "r")
      k.ReleasePercentage = U8(r, "r");
    else if (key == "d")
      k.DeadZone = U8(r, "d");
    else if (key == "rd")
      k.ReleaseDeadZone = U8(r, "rd");
    else if (key == "e")
      k.RtEnabled = Flag(r);
    else if (key == "cb")
      k.BaseCurve = U8(r, "cb");
    else if (key == "cr")
      k.RtCurve = U8(r, "cr");
    else if (key == "ca")
      k.AxisCurve = U8(r, "ca");
    else if (key == "cbi")
      k.BaseCurveRef = U8(r, "cbi");
    else if (key == "cri")
      k.RtCurveRef = U8(r, "cri");
    else if (key == "cai")
      k.AxisCurveRef = U8(r, "cai");
    else
      r.SkipValue();
  }
  return k;
}

// A flat (Type, Value) array with its declared dimensions.
struct FlatMap {
  std::uint64_t ly = 0, en = 1, an = 0, kn = 0, ln = 0;
  std::vector<KivoV3KeyAction> actions;
};

FlatMap ReadFlat(Reader& r, bool encoder) {
  FlatMap f;
  bool haveD = false;
  const std::size_t n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = r.ReadText();
    if (key == "ly")
      f.ly = U8(r, "ly");
    else if (key == "kn" && !encoder)
      f.kn = U8(r, "kn");
    else if (key == "en" && encoder)
      f.en = U8(r, "en");
    else if (key == "an" && encoder)
      f.an = U8(r, "an");
    else if (key == "ln")
      f.ln = U8(r, "ln");
    else if (key == "d") {
      const std::size_t count = r.ReadArrayHeader();
      if (count % 2 != 0) throw DecodeError("d 的长度 " + std::to_string(count) + " 不是偶数");
      f.actions.reserve(count / 2);
      for (std::size_t k = 0; k < count; k += 2) {
        KivoV3KeyAction a;
        a.Type = U8(r, "d.type");
        a.Value = U16(r, "d.value");
        f.actions.push_back(a);
      }
      haveD = true;
    } else {
      r.SkipValue();
    }
  }
  // Empty slots cost no input bytes, so bound the lists they would build.
  if (f.ly * (encoder ? f.an : f.kn) > 4096) throw DecodeError(std::string(encoder ? "ek" : "kmap") + " 维度过大");
  const std::uint64_t expected = encoder ? f.ly * f.en * f.an * f.ln : f.ly * f.kn * f.ln;
  if (haveD && expected != f.actions.size()) {
    throw DecodeError(std::string(encoder ? "ek" : "kmap") + " 的 d 有 " + std::to_string(f.actions.size()) +
                      " 项，声明的维度需要 " + std::to_string(expected));
  }
  if (!haveD && expected != 0) throw DecodeError(std::string(encoder ? "ek" : "kmap") + " 缺少 d");
  return f;
}

KivoV3Keymaps BuildKeymap(const FlatMap& f) {
  KivoV3Keymaps maps(f.ly);
  std::size_t at = 0;
  for (auto& layer : maps) {
    layer.resize(f.kn);
    for (auto& key : layer) {
      key.assign(f.actions.begin() + static_cast<std::ptrdiff_t>(at),
                 f.actions.begin() + static_cast<std::ptrdiff_t>(at + f.ln));
      at += f.ln;
    }
  }
  return maps;
}

// Only encoder 0 carries actions; the others are dropped.
KivoV3Keymaps BuildEncoderMap(const FlatMap& f) {
  KivoV3Keymaps maps(f.ly);
  if (f.en == 0) return maps;
  for (std::size_t l = 0; l < f.ly; ++l) {
    maps[l].resize(f.an);
    for (std::size_t a = 0; a < f.an; ++a) {
      const std::size_t base = ((l * f.en + 0) * f.an + a) * f.ln;
      maps[l][a].assign(f.actions.begin() + static_cast<std::ptrdiff_t>(base),
                        f.actions.begin() + static_cast<std::ptrdiff_t>(base + f.ln));
    }
  }
  return maps;
}

KivoV3LayerConfig ReadProfile(Reader& r) {
  KivoV3LayerConfig p;
  const std::size_t n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = r.ReadText();
    if (key == "ks") {
      const std::size_t count = r.ReadArrayHeader();
      for (std::size_t k = 0; k < count; ++k) p.KeyRtConfigs.push_back(ReadKey(r));
    } else if (key == "kmap") {
      p.Keymaps = BuildKeymap(ReadFlat(r, false));
    } else if (key == "ek") {
      p.EncoderKeymap = BuildEncoderMap(ReadFlat(r, true));
    } else if (key == "mb") {
      p.LedBrightness = U8(r, "mb");
    } else if (key == "c") {
      p.LedColor = U32(r, "c");
    } else if (key == "lm") {
      p.LedMode = U8(r, "lm");
    } else if (key == "ls") {
      p.LedSpeed = U8(r, "ls");
    } else if (key == "lr") {
      p.LedReactiveOverlay = Flag(r);
    } else if (key == "fr") {
      p.LedFlowReverse = Flag(r);
    } else if (key == "spc") {
      p.SocdPairCount = U8(r, "spc");
    } else if (key == "so") {
      const std::size_t count = r.ReadArrayHeader();
      for (std::size_t k = 0; k < count; ++k) {
        KivoV3SocdPair s;
        const std::size_t m = r.ReadMapHeader();
        for (std::size_t e = 0; e < m; ++e) {
          const std::string sk = r.ReadText();
          if (sk == "1")
            s.Key1 = U8(r, "so.1");
          else if (sk == "2")
            s.Key2 = U8(r, "so.2");
          else
            r.SkipValue();
        }
        p.SocdPairs.push_back(s);
      }
    } else if (key == "cvp") {
      const std::size_t count = r.ReadArrayHeader();
      for (std::size_t k = 0; k < count; ++k) {
        Bytes curve;
        const std::size_t m = r.ReadArrayHeader();
        for (std::size_t e = 0; e < m; ++e) curve.push_back(U8(r, "cvp"));
        p.CurvePool.push_back(std::move(curve));
      }
    } else {
      r.SkipValue();
    }
  }
  return p;
}

KivoV3DeviceConfig ParseOrThrow(ByteSpan cbor) {
  KivoV3DeviceConfig c;
  Reader r(cbor);
  bool haveHall = false;
  const std::size_t n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = r.ReadText();
    if (key == "name")
      c.DeviceName = Text(r);
    else if (key == "fw")
      c.FirmwareVersion = Text(r);
    else if (key == "proto")
      c.ProtocolVersion = U8(r, "proto");
    else if (key == "v")
      c.ConfigVersion = U8(r, "v");
    else if (key == "cfg_ok")
      c.ConfigOk = Flag(r);
    else if (key == "kb_ok")
      c.KeyboardOk = Flag(r);
    else if (key == "err")
      c.HasError = Flag(r);
    else if (key == "s_km")
      c.CurrentKeyboardMode = U8(r, "s_km");
    else if (key == "s_hr")
      c.CurrentHighReportRate = Flag(r);
    else if (key == "hall") {
      haveHall = true;
      if (r.PeekState() == State::UnsignedInteger) {
        c.KeyCount = U8(r, "hall");
      } else {
        const std::size_t count = r.ReadArrayHeader();
        if (count > 0xFF) throw DecodeError("hall 有 " + std::to_string(count) + " 项，超过 255");
        c.KeyCount = static_cast<std::uint8_t>(count);
        for (std::size_t k = 0; k < count; ++k) r.SkipValue();
      }
    } else if (key == "km")
      c.KeyboardMode = U8(r, "km");
    else if (key == "cp")
      c.CurrentProfile = U8(r, "cp");
    else if (key == "pfs") {
      const std::size_t count = r.ReadArrayHeader();
      for (std::size_t k = 0; k < count; ++k) c.Layers.push_back(ReadProfile(r));
    } else if (key == "rdb")
      c.ReleaseDebounceTime = U16(r, "rdb");
    else if (key == "pdb")
      c.PressDebounceTime = U16(r, "pdb");
    else if (key == "pdp")
      c.PressDebounceThresholdPct = U8(r, "pdp");
    else if (key == "hr")
      c.HighReportRate = Flag(r);
    else if (key == "kp")
      c.KeyProof = Flag(r);
    else if (key == "kpt")
      c.KeyProofTrigger = U8(r, "kpt");
    else if (key == "dzh")
      c.DeadZoneHysteresis = U8(r, "dzh");
    else if (key == "ac")
      c.AutoCalibration = Flag(r);
    else if (key == "hf")
      c.HallFilterLevel = U8(r, "hf");
    else if (key == "st")
      c.SleepTimeout = U16(r, "st");
    else if (key == "dt")
      c.DisplayTimeout = U16(r, "dt");
    else if (key == "dta")
      c.DisplayTimeoutAction = U8(r, "dta");
    else if (key == "pme")
      c.PcMacrosEnabled = Flag(r);
    else if (key == "ci")
      c.CapsIndicatorEnabled = Flag(r);
    else if (key == "mc")
      c.MidpointCalibrated = Flag(r);
    else
      r.SkipValue();
  }
  c.LayerCount = static_cast<std::int32_t>(c.Layers.size());
  if (!haveHall && !c.Layers.empty()) {
    c.KeyCount = static_cast<std::uint8_t>(std::min<std::size_t>(c.Layers[0].KeyRtConfigs.size(), 0xFF));
  }
  return c;
}

}  // namespace

KivoV3DeviceConfig KivoV3DeviceConfig::Parse(ByteSpan cbor) {
  try {
    return ParseOrThrow(cbor);
  } catch (const device::cbor::Error& e) {
    throw device::RecoverableDeviceErrorException(std::string("GetConfig CBOR 解码失败：") + e.what());
  } catch (const DecodeError& e) {
    throw device::RecoverableDeviceErrorException(std::string("GetConfig CBOR 解码失败：") + e.what());
  }
}

}  // namespace veltrix::kivo_v3
