#pragma once
// CBOR pieces every model's configuration shares. A record's map is one
// field table (key, member, direction) that drives both the writer and the
// reader and counts the map's entries; the flat keymap arrays and the curve
// pool have their own codecs. Tables and fragments take the model's own
// record types; the model files keep only what differs.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

// ---- field tables ------------------------------------------------------------

// ReadOnly: the device reports it, the host never writes it. WriteOnly: the
// host derives it, the reader skips it.
enum class Direction { Both, ReadOnly, WriteOnly };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Scalars travel by their member's type: unsigned integers refused above
// their width, flags as booleans (0/1 read too), text (null read as empty),
// optional values as their value or null.
template <typename T>
void WriteScalar(Writer& w, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) {
      WriteScalar(w, *v);
    } else {
      w.WriteNull();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.WriteBool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.WriteText(v);
  } else {
    w.WriteUInt(v);
  }
}

template <typename T>
T ReadScalar(Reader& r, std::string_view label) {
  if constexpr (IsOptional<T>::value) {
    return ReadScalar<typename T::value_type>(r, label);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Flag(r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Text(r);
  } else {
    return static_cast<T>(r.ReadUIntAtMost(std::numeric_limits<T>::max(), label));
  }
}

// One scalar member under `key`; `label` names it in range errors when the key alone would not.
template <typename R, typename T>
struct ScalarField {
  std::string_view key;
  T R::*member;
  Direction direction = Direction::Both;
  std::string_view label;
  [[gnu::always_inline]] void Write(Writer& w, const R& r) const { WriteScalar(w, r.*member); }
  [[gnu::always_inline]] void Read(Reader& rd, R& r) const {
    r.*member = ReadScalar<T>(rd, label.empty() ? key : label);
  }
};

template <typename R, typename T>
constexpr ScalarField<R, T> Field(std::string_view key, T R::*member, Direction direction = Direction::Both,
                                  std::string_view label = {}) {
  return {key, member, direction, label};
}

// A value with its own codec (arrays, nested maps): write(w, r), read(rd, r).
template <typename R, typename W, typename Rd>
struct CodecField {
  std::string_view key;
  W write;
  Rd read;
  Direction direction = Direction::Both;
  void Write(Writer& w, const R& r) const {
    if constexpr (std::is_invocable_v<const W&, Writer&, const R&>) write(w, r);
  }
  void Read(Reader& rd, R& r) const {
    if constexpr (std::is_invocable_v<const Rd&, Reader&, R&>) read(rd, r);
  }
};

// Stands for the missing side of a one-way CodecField.
struct NoCodec {};

template <typename R, typename W, typename Rd>
constexpr CodecField<R, W, Rd> Codec(std::string_view key, W write, Rd read, Direction direction = Direction::Both) {
  return {key, write, read, direction};
}

// The fields of one record's map, in the order the firmware writes them.
template <typename R, typename... F>
class FieldTable {
 public:
  constexpr explicit FieldTable(std::tuple<F...> fields) : fields_(fields) {}

  // Entries Write puts in the map.
  [[nodiscard]] constexpr std::size_t WrittenCount() const {
    return std::apply([](const auto&... f) { return (std::size_t{0} + ... + Writes(f)); }, fields_);
  }

  [[gnu::always_inline]] void Write(Writer& w, const R& r) const {
    w.WriteMapHeader(WrittenCount());
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!Writes(f)) return;
                w.Key(f.key);
                f.Write(w, r);
              }(),
              ...);
        },
        fields_);
  }

  // Reads the value of `key` into `r`; false when no readable field has that key.
  [[gnu::always_inline]] bool Read(Reader& rd, std::string_view key, R& r) const {
    return std::apply(
        [&](const auto&... f) {
          return (... || (f.direction != Direction::WriteOnly && key == f.key && (f.Read(rd, r), true)));
        },
        fields_);
  }

  // A whole map; keys no field reads are skipped.
  void ReadMap(Reader& rd, R& r) const {
    const std::size_t n = rd.ReadMapHeader();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string key = rd.ReadText();
      if (!Read(rd, key, r)) rd.SkipValue();
    }
  }

 private:
  template <typename Fd>
  static constexpr std::size_t Writes(const Fd& f) {
    return f.direction == Direction::ReadOnly ? 0 : 1;
  }
  std::tuple<F...> fields_;
};

template <typename R, typename... F>
constexpr FieldTable<R, F...> Table(std::tuple<F...> fields) {
  return FieldTable<R, F...>(fields);
}

// ---- per-key triggers --------------------------------------------------------

template <typename KeyRt>
constexpr auto KeyFields() {
  using K = KeyRt;
  return Table<K>(std::make_tuple(Field("p", &K::PressPercentage), Field("r", &K::ReleasePercentage),
                                  Field("d", &K::DeadZone), Field("rd", &K::ReleaseDeadZone), Field("e", &K::RtEnabled),
                                  Field("cb", &K::BaseCurve), Field("cr", &K::RtCurve), Field("ca", &K::AxisCurve),
                                  Field("cbi", &K::BaseCurveRef), Field("cri", &K::RtCurveRef),
                                  Field("cai", &K::AxisCurveRef)));
}

template <typename Pair>
constexpr auto SocdPairFields() {
  return Table<Pair>(std::make_tuple(Field("1", &Pair::Key1, Direction::Both, "so.1"),
                                     Field("2", &Pair::Key2, Direction::Both, "so.2")));
}

// The tables as constants, so that the per-key code folds their keys and members in.
template <typename KeyRt>
inline constexpr auto kKeyFields = KeyFields<KeyRt>();
template <typename Pair>
inline constexpr auto kSocdPairFields = SocdPairFields<Pair>();

// An array of records, each one map of `table`; reading appends.
template <typename Table, typename T>
void WriteRecords(Writer& w, const Table& table, const std::vector<T>& items) {
  w.WriteArrayHeader(items.size());
  for (const auto& item : items) table.Write(w, item);
}

template <typename Table, typename T>
void ReadRecords(Reader& r, const Table& table, std::vector<T>& items) {
  const std::size_t count = r.ReadArrayHeader();
  for (std::size_t k = 0; k < count; ++k) {
    T item{};
    table.ReadMap(r, item);
    items.push_back(std::move(item));
  }
}

// ---- profile fragments --------------------------------------------------------

// "ks": the per-key trigger maps.
template <typename Profile>
constexpr auto KeyListField() {
  using KeyRt = typename decltype(Profile::KeyRtConfigs)::value_type;
  return Codec<Profile>(
      "ks", [](Writer& w, const Profile& p) { WriteRecords(w, kKeyFields<KeyRt>, p.KeyRtConfigs); },
      [](Reader& r, Profile& p) { ReadRecords(r, kKeyFields<KeyRt>, p.KeyRtConfigs); });
}

// "kmap": the flat keymap of the profile's Keymaps.
template <typename Profile>
constexpr auto KeymapField() {
  using Keymaps = decltype(Profile::Keymaps);
  return Codec<Profile>(
      "kmap", [](Writer& w, const Profile& p) { WriteKeymap(w, p.Keymaps); },
      [](Reader& r, Profile& p) { p.Keymaps = ReadKeymap<Keymaps>(r); });
}

// Brightness and colour, then mode, speed and the two effect flags: every
// model writes them in this order (one puts its colour list between).
template <typename Profile>
constexpr auto LedColourFields() {
  return std::make_tuple(Field("mb", &Profile::LedBrightness), Field("c", &Profile::LedColor));
}
template <typename Profile>
constexpr auto LedEffectFields() {
  return std::make_tuple(Field("lm", &Profile::LedMode), Field("ls", &Profile::LedSpeed),
                         Field("lr", &Profile::LedReactiveOverlay), Field("fr", &Profile::LedFlowReverse));
}

// "so": the SOCD pairs as they are.
template <typename Profile>
constexpr auto SocdPairsField() {
  using Pair = typename decltype(Profile::SocdPairs)::value_type;
  return Codec<Profile>(
      "so", [](Writer& w, const Profile& p) { WriteRecords(w, kSocdPairFields<Pair>, p.SocdPairs); },
      [](Reader& r, Profile& p) { ReadRecords(r, kSocdPairFields<Pair>, p.SocdPairs); });
}

// "cvp": the curve pool.
template <typename Profile>
constexpr auto CurvePoolField() {
  return Codec<Profile>(
      "cvp", [](Writer& w, const Profile& p) { WriteCurvePool(w, p.CurvePool); },
      [](Reader& r, Profile& p) { p.CurvePool = ReadCurvePool(r); });
}

// ---- top-level fragments ------------------------------------------------------

// What the device reports about itself; never written.
template <typename Config>
constexpr auto DeviceFields() {
  using C = Config;
  constexpr auto ro = Direction::ReadOnly;
  return std::make_tuple(Field("name", &C::DeviceName, ro), Field("fw", &C::FirmwareVersion, ro),
                         Field("proto", &C::ProtocolVersion, ro), Field("v", &C::ConfigVersion, ro),
                         Field("cfg_ok", &C::ConfigOk, ro), Field("kb_ok", &C::KeyboardOk, ro),
                         Field("err", &C::HasError, ro));
}

// The keyboard mode and current profile, written before "pfs".
template <typename Config>
constexpr auto ModeFields() {
  return std::make_tuple(Field("km", &Config::KeyboardMode), Field("cp", &Config::CurrentProfile));
}

// "pfs": the profiles, each one map of `profile`.
template <typename Config, typename Profiles, typename ProfileTable>
constexpr auto ProfilesField(Profiles Config::*member, ProfileTable profile) {
  return Codec<Config>(
      "pfs", [member, profile](Writer& w, const Config& c) { WriteRecords(w, profile, c.*member); },
      [member, profile](Reader& r, Config& c) { ReadRecords(r, profile, c.*member); });
}

// The debounce, key-proof, filter and sleep keys written right after "pfs",
// in this order by every model.
template <typename Config>
constexpr auto GlobalFields() {
  using C = Config;
  return std::make_tuple(Field("rdb", &C::ReleaseDebounceTime), Field("pdb", &C::PressDebounceTime),
                         Field("pdp", &C::PressDebounceThresholdPct), Field("hr", &C::HighReportRate),
                         Field("kp", &C::KeyProof), Field("kpt", &C::KeyProofTrigger),
                         Field("dzh", &C::DeadZoneHysteresis), Field("ac", &C::AutoCalibration),
                         Field("hf", &C::HallFilterLevel), Field("st", &C::SleepTimeout));
}

}  // namespace veltrix::device::config_codec
