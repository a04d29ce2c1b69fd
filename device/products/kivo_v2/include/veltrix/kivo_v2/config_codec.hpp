/*
 * Translates configuration records to and from CBOR maps with short text keys, one helper per
 * nested shape. On reading, a model's decoder walks its map, offers each key to
 * ReadCommonProfileKey or ReadCommonTopKey, and handles those they decline; these in turn call the
 * key, keymap, SOCD and curve readers. On writing, the model's encoder emits the map headers and
 * its own keys around the shared writers. Everything works on one Reader or Writer passed by
 * reference, so each helper must consume or produce exactly one complete value, or the next key is
 * read from the wrong place.
 */
#pragma once
// CBOR reading and writing shared by the V2 and V2 SE configurations. The two
// differ in a few keys; the templates below switch on the members present.
#include <stdexcept>
#include <string>

#include "veltrix/device/cbor.hpp"

namespace veltrix::kivo_v2::codec {

using device::cbor::Reader;
using device::cbor::State;
using device::cbor::Writer;

// Reports content that is readable CBOR but contradicts itself, such as a keymap whose dimensions
// do not match its data. The writing side uses std::invalid_argument instead.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 0xFF bound given to the reader is what makes the narrowing cast lossless; U16 and U32 work
// the same way with their own limits.
inline std::uint8_t U8(Reader& r, const char* key) { return static_cast<std::uint8_t>(r.ReadUIntAtMost(0xFF, key)); }
inline std::uint16_t U16(Reader& r, const char* key) {
  return static_cast<std::uint16_t>(r.ReadUIntAtMost(0xFFFF, key));
}
inline std::uint32_t U32(Reader& r, const char* key) {
  return static_cast<std::uint32_t>(r.ReadUIntAtMost(0xFFFFFFFFu, key));
}
// Accepts a CBOR boolean or an unsigned integer, where anything but 0 is true. The writers here
// emit only real booleans.
inline bool Flag(Reader& r) {
  if (r.PeekState() == State::Boolean) return r.ReadBool();
  return r.ReadUInt() != 0;
}
// A null becomes an empty string. It still has to be consumed, otherwise the caller would meet it
// when reading the next key.
inline std::string Text(Reader& r) {
  if (r.PeekState() == State::Null) {
    r.ReadNull();
    return {};
  }
  return r.ReadText();
}

// The header declares its entry count before the entries, so 11 must equal the number of Key calls
// below. Adding or dropping a field means changing both, and ReadKey too.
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

// Keys may come in any order. A missing one leaves the field at KeyRt's default, a repeated one
// overwrites the earlier value, and an unknown one is skipped with its value so that the reader
// stays aligned.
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

// "kmap": ly, kn, ln and one flat array of (Type, Value) per slot. Every key
// of every sub-layer must have the same number of slots.
template <typename Keymaps>
void WriteKeymap(Writer& w, const Keymaps& maps) {
  // The first layer and its first key set the expected dimensions. The zero checks keep maps[0]
  // from being touched when there are no layers or no keys.
  const std::size_t ly = maps.size();
  const std::size_t kn = ly == 0 ? 0 : maps[0].size();
  const std::size_t ln = kn == 0 ? 0 : maps[0][0].size();
  // The whole table is checked before the map header goes out, so an irregular one throws without
  // leaving a half-written keymap in the writer.
  for (std::size_t l = 0; l < ly; ++l) {
    if (maps[l].size() != kn) throw std::invalid_argument("键位表不规则：子层 " + std::to_string(l) + " 的键数不同。");
    for (std::size_t k = 0; k < kn; ++k) {
      if (maps[l][k].size() != ln) {
        throw std::invalid_argument("键位表不规则：子层 " + std::to_string(l) + " 键 " + std::to_string(k) +
                                    " 的槽位数不同。");
      }
    }
  }
  w.WriteMapHeader(4);
  w.Key("ly"), w.WriteUInt(ly);
  w.Key("kn"), w.WriteUInt(kn);
  w.Key("ln"), w.WriteUInt(ln);
  w.Key("d");
  // Two numbers per slot: 2 layers of 3 keys with 4 slots give 24 actions and an array of 48.
  w.WriteArrayHeader(ly * kn * ln * 2);
  for (const auto& layer : maps)
    for (const auto& key : layer)
      for (const auto& slot : key) {
        w.WriteUInt(slot.Type);
        w.WriteUInt(slot.Value);
      }
}

// Dimensions may arrive after the data, so actions are first collected in one flat list and cut
// into layers and keys only when the whole map has been read.
template <typename Keymaps>
Keymaps ReadKeymap(Reader& r) {
  using Action = typename Keymaps::value_type::value_type::value_type;
  std::uint64_t ly = 0, kn = 0, ln = 0;
  std::vector<Action> actions;
  bool haveD = false;
  const std::size_t n = r.ReadMapHeader();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string key = r.ReadText();
    if (key == "ly")
      ly = U8(r, "ly");
    else if (key == "kn")
      kn = U8(r, "kn");
    else if (key == "ln")
      ln = U8(r, "ln");
    else if (key == "d") {
      const std::size_t count = r.ReadArrayHeader();
      // The loop below takes two numbers per step, so an odd count would make it read past the
      // array's end.
      if (count % 2 != 0) throw DecodeError("kmap.d 的长度 " + std::to_string(count) + " 不是偶数");
      actions.reserve(count / 2);
      for (std::size_t k = 0; k < count; k += 2) {
        Action a;
        a.Type = U8(r, "kmap.type");
        a.Value = U8(r, "kmap.value");
        actions.push_back(a);
      }
      haveD = true;
    } else {
      r.SkipValue();
    }
  }
  // Bounds the number of key vectors before they are allocated: 16 layers of 255 keys (4080) pass,
  // 17 (4335) do not. Each dimension is at most 255, so the 64-bit products cannot overflow.
  if (ly * kn > 4096) throw DecodeError("kmap 维度过大");
  // Data and dimensions must agree exactly, which keeps the slices below inside the list. With 2,
  // 3 and 4 declared, 24 actions are needed. A missing "d" is accepted only if the product is 0.
  if ((haveD || ly * kn * ln != 0) && ly * kn * ln != actions.size()) {
    throw DecodeError("kmap 的 d 有 " + std::to_string(actions.size()) + " 项，声明的维度需要 " +
                      std::to_string(ly * kn * ln));
  }
  Keymaps maps(ly);
  std::size_t at = 0;
  for (auto& layer : maps) {
    layer.resize(kn);
    for (auto& key : layer) {
      // Slices follow WriteKeymap's order, layer then key then slot. With 3 keys of 4 slots, key 2
      // of layer 1 starts at (1 * 3 + 2) * 4 = 20.
      key.assign(actions.begin() + static_cast<std::ptrdiff_t>(at),
                 actions.begin() + static_cast<std::ptrdiff_t>(at + ln));
      at += ln;
    }
  }
  return maps;
}

// A member missing from the map keeps Pair's default, and unknown keys are skipped.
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

// Takes bare key numbers instead of a pair, so an encoder can also write the 255, 255 filler for
// an unused slot.
inline void WriteSocd(Writer& w, std::uint8_t k1, std::uint8_t k2) {
  w.WriteMapHeader(2);
  w.Key("1"), w.WriteUInt(k1);
  w.Key("2"), w.WriteUInt(k2);
}

// Each curve goes out as an array of integers, not as a CBOR byte string; ReadCurvePool relies on
// that form. Curves may differ in length, and an empty pool is an empty array.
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

// Profile keys both models share; false when `key` is not one of them.
template <typename Profile>
bool ReadCommonProfileKey(Reader& r, const std::string& key, Profile& p) {
  using KeyRt = typename decltype(p.KeyRtConfigs)::value_type;
  using Pair = typename decltype(p.SocdPairs)::value_type;
  // On true the value has been consumed. On false the reader has not moved, so the caller must
  // read or skip the value before the next key.
  if (key == "ks") {
    const std::size_t count = r.ReadArrayHeader();
    for (std::size_t k = 0; k < count; ++k) p.KeyRtConfigs.push_back(ReadKey<KeyRt>(r));
  } else if (key == "kmap") {
    p.Keymaps = ReadKeymap<decltype(p.Keymaps)>(r);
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
    // Stored as sent and not compared with "so", whose length can differ because the V2 encoder
    // pads that array to five.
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

// Device and global keys both models share; false when `key` is not one of them.
template <typename Config>
bool ReadCommonTopKey(Reader& r, const std::string& key, Config& c) {
  // Follows the same contract as ReadCommonProfileKey: false leaves the value unread for the
  // caller. Fields whose keys never appear keep their previous contents, so start from a fresh
  // Config.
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

// The global keys written between "pfs" and the model's tail.
template <typename Config>
void WriteGlobals(Writer& w, const Config& c) {
  // Writes 11 entries but no map header, so the caller's count must include them: of the V2's 16
  // top entries, 5 are left for the model's encoder. "km", "cp" and "mc" are read by
  // ReadCommonTopKey but not written here.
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
  w.Key("pme"), w.WriteBool(c.PcMacrosEnabled);
}

}  // namespace veltrix::kivo_v2::codec
