#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/device/cbor.hpp"

namespace veltrix::sim {

// A plain CBOR value tree: how the simulated firmware keeps its configuration.
// It is deliberately independent of the host's configuration records, so a
// fault in the host's codec shows up as a difference instead of cancelling out.
struct CborValue {
  enum class Kind { UInt, NInt, Bool, Null, Text, Bytes, Array, Map };
  Kind kind = Kind::Null;
  std::uint64_t uint = 0;
  std::int64_t nint = 0;
  bool boolean = false;
  std::string text;
  Bytes bytes;
  std::vector<CborValue> items;
  std::vector<std::pair<std::string, CborValue>> entries;

  static CborValue U(std::uint64_t v) {
    CborValue c;
    c.kind = Kind::UInt;
    c.uint = v;
    return c;
  }
  static CborValue B(bool v) {
    CborValue c;
    c.kind = Kind::Bool;
    c.boolean = v;
    return c;
  }
  static CborValue T(std::string v) {
    CborValue c;
    c.kind = Kind::Text;
    c.text = std::move(v);
    return c;
  }
  static CborValue A(std::vector<CborValue> v = {}) {
    CborValue c;
    c.kind = Kind::Array;
    c.items = std::move(v);
    return c;
  }
  static CborValue M() {
    CborValue c;
    c.kind = Kind::Map;
    return c;
  }

  [[nodiscard]] const CborValue* Find(std::string_view key) const;
  CborValue* Find(std::string_view key);
  // Replaces the value of `key`, or appends it.
  CborValue& Set(std::string key, CborValue value);
  // The value of `key`; throws std::out_of_range when absent.
  [[nodiscard]] const CborValue& At(std::string_view key) const;
  [[nodiscard]] std::uint64_t AsUInt() const;
  [[nodiscard]] bool AsBool() const;

  // Text keys only, definite lengths only; throws cbor::Error.
  static CborValue Decode(ByteSpan data);
  void EncodeTo(device::cbor::Writer& w) const;
  [[nodiscard]] Bytes Encode() const;
  bool operator==(const CborValue&) const = default;
};

}  // namespace veltrix::sim
