#pragma once
// CBOR pieces every model's configuration shares: the per-key trigger map,
// the flat keymap array, SOCD pairs, the curve pool, and the profile and
// top-level keys with the same meaning on every model. Templates take the
// model's own record types; the model files keep only what differs.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrix/device/cbor.hpp"

namespace veltrix::device::config_codec {

using cbor::Reader;
using cbor::State;
using cbor::Writer;

// A structural fault the CBOR reader itself cannot see.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline std::uint8_t U8(Reader& r, const char* key) { return static_cast<std::uint8_t>(r.ReadUIntAtMost(0xFF, key)); }
inline std::uint16_t U16(Reader& r, const char* key) {
  return static_cast<std::uint16_t>(r.ReadUIntAtMost(0xFFFF, key));
}
inline std::uint32_t U32(Reader& r, const char* key) {
  return static_cast<std::uint32_t>(r.ReadUIntAtMost(0xFFFFFFFFu, key));
}
// Firmware writes flags as booleans or as 0/1.
inline bool Flag(Reader& r) {
  if (r.PeekState() == State::Boolean) return r.ReadBool();
  return r.ReadUInt() != 0;
}
inline std::string Text(Reader& r) {
  if (r.PeekState() == State::Null) {
    r.ReadNull();
    return {};
  }
  return r.ReadText();
}

template <typename KeyRt>
void WriteKey(Writer& w, const KeyRt& k) {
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

template <typename KeyRt>
KeyRt ReadKey(Reader& r) {
  KeyRt k;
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

template <typename Action>
void WriteAction(Writer& w, const Action& a) {
  w.WriteUInt(a.Type);
  w.WriteUInt(a.Value);
}

// "kmap": ly, kn, ln and one flat (Type, Value) array. The firmware rebuilds
// the table from ly x kn x ln, so every sub-layer must have kn keys and every
// key ln slots; anything else would shift the flat array.
template <typename Keymaps>
void WriteKeymap(Writer& w, const Keymaps& maps) {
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

// A flat (Type, Value) array with its declared dimensions: "kmap" (ly, kn,
// ln) or the encoder map (ly, en, an, ln).
template <typename Action>
struct FlatMap {
  std::uint64_t ly = 0, en = 1, an = 0, kn = 0, ln = 0;
  std::vector<Action> actions;
};

template <typename Action>
FlatMap<Action> ReadFlatMap(Reader& r, bool encoder) {
  using ValueType = decltype(Action{}.Value);
  const std::string name = encoder ? "ek" : "kmap";
  FlatMap<Action> f;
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
      if (count % 2 != 0) throw DecodeError(name + ".d 的长度 " + std::to_string(count) + " 不是偶数");
      f.actions.reserve(count / 2);
      for (std::size_t k = 0; k < count; k += 2) {
        Action a;
        a.Type = U8(r, "d.type");
        a.Value = static_cast<ValueType>(r.ReadUIntAtMost(std::numeric_limits<ValueType>::max(), "d.value"));
        f.actions.push_back(a);
      }
      haveD = true;
    } else {
      r.SkipValue();
    }
  }
  // Empty slots cost no input bytes, so bound the lists they would build.
  if (f.ly * (encoder ? f.an : f.kn) > 4096) throw DecodeError(name + " 维度过大");
  const std::uint64_t expected = encoder ? f.ly * f.en * f.an * f.ln : f.ly * f.kn * f.ln;
  if (haveD && expected != f.actions.size()) {
    throw DecodeError(name + " 的 d 有 " + std::to_string(f.actions.size()) + " 项，声明的维度需要 " +
                      std::to_string(expected));
  }
  if (!haveD && expected != 0) throw DecodeError(name + " 缺少 d");
  return f;
}

template <typename Keymaps, typename Action>
Keymaps BuildKeymap(const FlatMap<Action>& f) {
  Keymaps maps(f.ly);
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

template <typename Keymaps>
Keymaps ReadKeymap(Reader& r) {
  using Action = typename Keymaps::value_type::value_type::value_type;
  return BuildKeymap<Keymaps>(ReadFlatMap<Action>(r, false));
}

inline void WriteSocd(Writer& w, std::uint8_t k1, std::uint8_t k2) {
  w.WriteMapHeader(2);
  w.Key("1"), w.WriteUInt(k1);
  w.Key("2"), w.WriteUInt(k2);
}

template <typename Pair>
Pair ReadSocd(Reader& r) {
  Pair s;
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
  return s;
}

inline void WriteCurvePool(Writer& w, const std::vector<Bytes>& pool) {
  w.WriteArrayHeader(pool.size());
  for (const auto& curve : pool) {
    w.WriteArrayHeader(curve.size());
    for (auto v : curve) w.WriteUInt(v);
  }
}

inline std::vector<Bytes> ReadCurvePool(Reader& r) {
  std::vector<Bytes> pool;
  const std::size_t count = r.ReadArrayHeader();
  for (std::size_t k = 0; k < count; ++k) {
    Bytes curve;
    const std::size_t m = r.ReadArrayHeader();
    for (std::size_t e = 0; e < m; ++e) curve.push_back(U8(r, "cvp"));
    pool.push_back(std::move(curve));
  }
  return pool;
}

// The per-profile lighting keys, written in this order by every model.
template <typename Profile>
void WriteLighting(Writer& w, const Profile& p) {
  w.Key("mb"), w.WriteUInt(p.LedBrightness);
  w.Key("c"), w.WriteUInt(p.LedColor);
  w.Key("lm"), w.WriteUInt(p.LedMode);
  w.Key("ls"), w.WriteUInt(p.LedSpeed);
  w.Key("lr"), w.WriteBool(p.LedReactiveOverlay);
  w.Key("fr"), w.WriteBool(p.LedFlowReverse);
}

// Profile keys every model reads alike ("kmap" and the encoder map are the
// model's); false when `key` is not one of them.
template <typename Profile>
bool ReadCommonProfileKey(Reader& r, const std::string& key, Profile& p) {
  using KeyRt = typename decltype(p.KeyRtConfigs)::value_type;
  using Pair = typename decltype(p.SocdPairs)::value_type;
  if (key == "ks") {
    const std::size_t count = r.ReadArrayHeader();
    for (std::size_t k = 0; k < count; ++k) p.KeyRtConfigs.push_back(ReadKey<KeyRt>(r));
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
    for (std::size_t k = 0; k < count; ++k) p.SocdPairs.push_back(ReadSocd<Pair>(r));
  } else if (key == "cvp") {
    p.CurvePool = ReadCurvePool(r);
  } else {
    return false;
  }
  return true;
}

// Device and global keys every model reads alike; false when `key` is not one of them.
template <typename Config>
bool ReadCommonTopKey(Reader& r, const std::string& key, Config& c) {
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
  else if (key == "km")
    c.KeyboardMode = U8(r, "km");
  else if (key == "cp")
    c.CurrentProfile = U8(r, "cp");
  else if (key == "rdb")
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
  else if (key == "pme")
    c.PcMacrosEnabled = Flag(r);
  else if (key == "mc")
    c.MidpointCalibrated = Flag(r);
  else
    return false;
  return true;
}

// The debounce, key-proof, filter and sleep keys written right after "pfs",
// in this order by every model.
template <typename Config>
void WriteGlobals(Writer& w, const Config& c) {
  w.Key("rdb"), w.WriteUInt(c.ReleaseDebounceTime);
  w.Key("pdb"), w.WriteUInt(c.PressDebounceTime);
  w.Key("pdp"), w.WriteUInt(c.PressDebounceThresholdPct);
  w.Key("hr"), w.WriteBool(c.HighReportRate);
  w.Key("kp"), w.WriteBool(c.KeyProof);
  w.Key("kpt"), w.WriteUInt(c.KeyProofTrigger);
  w.Key("dzh"), w.WriteUInt(c.DeadZoneHysteresis);
  w.Key("ac"), w.WriteBool(c.AutoCalibration);
  w.Key("hf"), w.WriteUInt(c.HallFilterLevel);
  w.Key("st"), w.WriteUInt(c.SleepTimeout);
}

}  // namespace veltrix::device::config_codec
