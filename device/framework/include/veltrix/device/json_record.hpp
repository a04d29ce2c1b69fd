#pragma once
// JSON mapping of device-layer records: member names with a lower-case first
// letter, enumerations as member names (NLOHMANN_JSON_SERIALIZE_ENUM), absent
// optionals as null, byte blobs (Bytes) as standard Base64 text.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "veltrix/common/base64.hpp"
#include "veltrix/common/bytes.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix::device::json {

inline std::string FieldName(std::string_view member) {
  std::string s(member);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Serialisation of one member value.
inline Json ToValue(const Bytes& b) { return base64::Encode(b); }
// Lists of small numbers (curve pools) stay arrays of integers.
inline Json ToValue(const std::vector<Bytes>& v) {
  Json a = Json::array();
  for (const auto& inner : v) {
    Json row = Json::array();
    for (auto x : inner) row.push_back(x);
    a.push_back(std::move(row));
  }
  return a;
}
template <typename T>
Json ToValue(const std::optional<T>& v);
template <typename T>
Json ToValue(const std::vector<T>& v);
template <typename T>
Json ToValue(const T& v) {
  return Json(v);
}
template <typename T>
Json ToValue(const std::optional<T>& v) {
  return v ? ToValue(*v) : Json(nullptr);
}
template <typename T>
Json ToValue(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToValue(e));
  return a;
}

// Deserialisation of one member value; a missing key leaves the default.
template <typename T>
void FromValue(const Json& j, T& out);
inline void FromValue(const Json& j, Bytes& out) {
  if (j.is_null()) {
    out.clear();
  } else if (j.is_string()) {
    out = base64::Decode(j.get<std::string>());
  } else {
    out.clear();
    for (const auto& e : j) {
      std::uint8_t v = 0;
      FromValue(e, v);
      out.push_back(v);
    }
  }
}
inline void FromValue(const Json& j, std::vector<Bytes>& out) {
  out.clear();
  if (j.is_null()) return;
  for (const auto& row : j) {
    Bytes curve;
    for (const auto& e : row) {
      std::uint8_t v = 0;
      FromValue(e, v);
      curve.push_back(v);
    }
    out.push_back(std::move(curve));
  }
}
template <typename T>
void FromValue(const Json& j, std::optional<T>& out);
template <typename T>
void FromValue(const Json& j, std::vector<T>& out);
// Integers are range-checked: a value that does not fit its field is refused
// instead of being cut to its low bits.
template <typename T>
void FromValue(const Json& j, T& out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!j.is_number_integer()) throw std::invalid_argument("需要整数，实际是 " + std::string(j.type_name()));
    const bool fits = j.is_number_unsigned()
                          ? j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                          : j.get<std::int64_t>() >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                                j.get<std::int64_t>() <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    if (!fits) throw std::out_of_range("整数 " + j.dump() + " 超出字段范围");
    out = j.get<T>();
  } else {
    j.get_to(out);
  }
}
template <typename T>
void FromValue(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
  } else {
    T v{};
    FromValue(j, v);
    out = std::move(v);
  }
}
template <typename T>
void FromValue(const Json& j, std::vector<T>& out) {
  out.clear();
  if (j.is_null()) return;
  for (const auto& e : j) {
    T v{};
    FromValue(e, v);
    out.push_back(std::move(v));
  }
}

}  // namespace veltrix::device::json

#define VELTRIX_JSON_TO_FIELD(f) j[::veltrix::device::json::FieldName(#f)] = ::veltrix::device::json::ToValue(v.f);
#define VELTRIX_JSON_FROM_FIELD(f)                                               \
  if (auto it = j.find(::veltrix::device::json::FieldName(#f)); it != j.end()) { \
    ::veltrix::device::json::FromValue(*it, v.f);                                \
  }

// Defines to_json / from_json for a record (call in the record's namespace).
#define VELTRIX_JSON_RECORD(Type, ...)                                              \
  inline void to_json(::veltrix::Json& j, const Type& v) {                          \
    j = ::veltrix::Json::object();                                                  \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VELTRIX_JSON_TO_FIELD, __VA_ARGS__))   \
  }                                                                                 \
  inline void from_json(const ::veltrix::Json& j, Type& v) {                        \
    if (!j.is_object()) throw std::invalid_argument(#Type " 需要 JSON 对象。");     \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(VELTRIX_JSON_FROM_FIELD, __VA_ARGS__)) \
  }

// For records without members. Type names a type, which cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VELTRIX_JSON_EMPTY_RECORD(Type)                                                   \
  inline void to_json(::veltrix::Json& j, const Type&) { j = ::veltrix::Json::object(); } \
  inline void from_json(const ::veltrix::Json&, Type&) {}
// NOLINTEND(bugprone-macro-parentheses)
