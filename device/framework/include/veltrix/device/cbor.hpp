#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "veltrix/common/bytes.hpp"

namespace veltrix::device::cbor {

// Definite-length, shortest-form CBOR (RFC 8949) writer: what the firmware's
// decoder expects, byte for byte.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
  void WriteMapHeader(std::size_t entries) { WriteHead(5, entries); }
  void WriteArrayHeader(std::size_t items) { WriteHead(4, items); }
  void WriteUInt(std::uint64_t v) { WriteHead(0, v); }
  void WriteInt(std::int64_t v) {
    if (v >= 0) {
      WriteHead(0, static_cast<std::uint64_t>(v));
    } else {
      WriteHead(1, static_cast<std::uint64_t>(-(v + 1)));
    }
  }
  void WriteBool(bool v) { out_.push_back(v ? 0xF5 : 0xF4); }
  void WriteNull() { out_.push_back(0xF6); }
  void WriteText(std::string_view s);
  void WriteBytes(ByteSpan b);
  // Key and value in one call, for maps with text keys.
  void Key(std::string_view k) { WriteText(k); }

  [[nodiscard]] const Bytes& Data() const { return out_; }
  Bytes Take() { return std::move(out_); }
  void Clear() { out_.clear(); }

 private:
  void WriteHead(std::uint8_t major, std::uint64_t value);
  Bytes out_;
};

// What the next item is, by the reader's view.
enum class State {
  UnsignedInteger,
  NegativeInteger,
  ByteString,
  TextString,
  StartArray,
  StartMap,
  Tag,
  SimpleValue,
  Boolean,
  Null,
  Undefined,
  HalfPrecisionFloat,
  SinglePrecisionFloat,
  DoublePrecisionFloat,
  StartIndefiniteLengthByteString,
  StartIndefiniteLengthTextString,
  StartIndefiniteLengthArray,
  StartIndefiniteLengthMap,
  Break,
  Reserved,
  EndOfData,
};
const char* StateName(State s);

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pull reader over a byte span; throws cbor::Error on malformed or unexpected
// input, naming the offset. Header counts are checked against the bytes left,
// so hostile input cannot make callers allocate more than its own size.
class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}

  [[nodiscard]] State PeekState() const;
  [[nodiscard]] std::size_t Offset() const { return pos_; }
  [[nodiscard]] std::size_t Remaining() const { return data_.size() - pos_; }
  [[nodiscard]] bool AtEnd() const { return pos_ >= data_.size(); }

  std::uint64_t ReadUInt();
  std::int64_t ReadInt();
  bool ReadBool();
  void ReadNull();
  std::string ReadText();
  Bytes ReadBytes();
  std::size_t ReadMapHeader();
  std::size_t ReadArrayHeader();
  // Skips one whole item (nested arrays and maps too). Tags, indefinite-length
  // items and unassigned simple values are refused with
  // "CBOR state {state} 不可跳过；…".
  void SkipValue();

  // Convenience for bounded integers: throws when the value exceeds `max`.
  std::uint64_t ReadUIntAtMost(std::uint64_t max, std::string_view what);

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;
    std::uint64_t value;
  };
  Head ReadHead();
  [[noreturn]] void Fail(const std::string& what) const;
  void SkipValue(int depth);
  std::uint8_t Next();

  ByteSpan data_;
  std::size_t pos_ = 0;
};

}  // namespace veltrix::device::cbor
