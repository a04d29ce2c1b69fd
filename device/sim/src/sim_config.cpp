/*
 * Keeps a CBOR item as an editable tree and converts it from and to bytes. Decoding recurses over
 * a Reader and encoding recurses over the tree, both choosing by `kind`, which tells which of the
 * value fields is meaningful. Map entries sit in a vector in the order they were added, so lookup
 * is a linear scan and encoding writes them in that same order.
 */
#include "veltrix/sim/sim_config.hpp"

#include <stdexcept>

namespace veltrix::sim {

using device::cbor::Reader;
using device::cbor::State;

const CborValue* CborValue::Find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// The pointer leads into `entries`, so appending a new key through Set may invalidate it.
CborValue* CborValue::Find(std::string_view key) {
  for (auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// An existing key is overwritten in place and keeps its position; a new one goes to the end. The
// returned reference holds only until `entries` grows again.
CborValue& CborValue::Set(std::string key, CborValue value) {
  if (auto* v = Find(key)) {
    *v = std::move(value);
    return *v;
  }
  entries.emplace_back(std::move(key), std::move(value));
  return entries.back().second;
}

const CborValue& CborValue::At(std::string_view key) const {
  if (const auto* v = Find(key)) return *v;
  throw std::out_of_range("no key " + std::string(key));
}

// Booleans count as 0 or 1, and AsBool accepts integers in turn, so either spelling of a flag
// works. Negative integers and the other kinds throw.
std::uint64_t CborValue::AsUInt() const {
  if (kind == Kind::UInt) return uint;
  if (kind == Kind::Bool) return boolean ? 1 : 0;
  throw std::invalid_argument("not an unsigned integer");
}

bool CborValue::AsBool() const {
  if (kind == Kind::Bool) return boolean;
  if (kind == Kind::UInt) return uint != 0;
  throw std::invalid_argument("not a boolean");
}

namespace {
CborValue DecodeItem(Reader& r, int depth) {
  // Bounds the recursion so that deeply nested input cannot exhaust the stack. The outermost item
  // has depth 0, so an item inside 16 containers still decodes and one inside 17 throws.
  if (depth > 16) throw device::cbor::Error("nesting too deep");
  CborValue v;
  switch (r.PeekState()) {
    case State::UnsignedInteger:
      v.kind = CborValue::Kind::UInt;
      v.uint = r.ReadUInt();
      return v;
    case State::NegativeInteger:
      v.kind = CborValue::Kind::NInt;
      v.nint = r.ReadInt();
      return v;
    case State::Boolean:
      v.kind = CborValue::Kind::Bool;
      v.boolean = r.ReadBool();
      return v;
    case State::Null:
      r.ReadNull();
      return v;
    case State::TextString:
      v.kind = CborValue::Kind::Text;
      v.text = r.ReadText();
      return v;
    case State::ByteString:
      v.kind = CborValue::Kind::Bytes;
      v.bytes = r.ReadBytes();
      return v;
    case State::StartArray: {
      v.kind = CborValue::Kind::Array;
      const std::size_t n = r.ReadArrayHeader();
      v.items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) v.items.push_back(DecodeItem(r, depth + 1));
      return v;
    }
    case State::StartMap: {
      v.kind = CborValue::Kind::Map;
      const std::size_t n = r.ReadMapHeader();
      for (std::size_t i = 0; i < n; ++i) {
        // Read in a statement of its own: as arguments of one call, key and value could be read in
        // either order.
        std::string key = r.ReadText();
        // Duplicate keys are not merged; Find returns the first of them.
        v.entries.emplace_back(std::move(key), DecodeItem(r, depth + 1));
      }
      return v;
    }
    default:
      r.SkipValue();  // throws for what it cannot skip
      // Reached when the skip succeeds, so an item this tree cannot represent is refused rather
      // than silently dropped.
      throw device::cbor::Error("unsupported CBOR item");
  }
}
}  // namespace

CborValue CborValue::Decode(ByteSpan data) {
  Reader r(data);
  return DecodeItem(r, 0);
}

void CborValue::EncodeTo(device::cbor::Writer& w) const {
  switch (kind) {
    case Kind::UInt:
      w.WriteUInt(uint);
      break;
    case Kind::NInt:
      w.WriteInt(nint);
      break;
    case Kind::Bool:
      w.WriteBool(boolean);
      break;
    case Kind::Null:
      w.WriteNull();
      break;
    case Kind::Text:
      w.WriteText(text);
      break;
    case Kind::Bytes:
      w.WriteBytes(bytes);
      break;
    case Kind::Array:
      w.WriteArrayHeader(items.size());
      for (const auto& i : items) i.EncodeTo(w);
      break;
    case Kind::Map:
      // The header counts pairs, not items: two entries give a header of 2 followed by four items.
      w.WriteMapHeader(entries.size());
      for (const auto& [k, v] : entries) {
        w.WriteText(k);
        v.EncodeTo(w);
      }
      break;
  }
}

Bytes CborValue::Encode() const {
  device::cbor::Writer w;
  EncodeTo(w);
  return w.Take();
}

}  // namespace veltrix::sim
