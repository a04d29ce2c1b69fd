/*
 * Encodes and decodes CBOR items over a byte buffer. The writer appends a head, then any content,
 * to out_. The reader works from one cursor, pos_: typed reads first peek at the state without
 * moving, then consume the head and content, so a type mismatch leaves the cursor on the offending
 * item. Failures are thrown as Error, nearly all through Fail, which adds the cursor's offset.
 * Containers are read as a header giving a count, after which the caller reads that many items
 * itself.
 */
#include "veltrix/device/cbor.hpp"

#include <string>

namespace veltrix::device::cbor {

// Picks the shortest head that holds the value: the top three bits are the major type, the low
// five the value itself or a code for 1, 2, 4 or 8 big-endian bytes after it. For major 0, 10
// becomes 0A and 500 becomes 19 01 F4.
void Writer::WriteHead(std::uint8_t major, std::uint64_t value) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (value < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | value));
  } else if (value <= 0xFF) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFFFF) {
    out_.push_back(m | 25);
    out_.push_back(static_cast<std::uint8_t>(value >> 8));
    out_.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFFFFFFFFull) {
    out_.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(value >> s));
  } else {
    out_.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(value >> s));
  }
}

// The head carries the length in bytes, not characters: "kmap" is written as 64 6B 6D 61 70.
void Writer::WriteText(std::string_view s) {
  WriteHead(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::WriteBytes(ByteSpan b) {
  WriteHead(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

const char* StateName(State s) {
  switch (s) {
    case State::UnsignedInteger:
      return "UnsignedInteger";
    case State::NegativeInteger:
      return "NegativeInteger";
    case State::ByteString:
      return "ByteString";
    case State::TextString:
      return "TextString";
    case State::StartArray:
      return "StartArray";
    case State::StartMap:
      return "StartMap";
    case State::Tag:
      return "Tag";
    case State::SimpleValue:
      return "SimpleValue";
    case State::Boolean:
      return "Boolean";
    case State::Null:
      return "Null";
    case State::Undefined:
      return "Undefined";
    case State::HalfPrecisionFloat:
      return "HalfPrecisionFloat";
    case State::SinglePrecisionFloat:
      return "SinglePrecisionFloat";
    case State::DoublePrecisionFloat:
      return "DoublePrecisionFloat";
    case State::StartIndefiniteLengthByteString:
      return "StartIndefiniteLengthByteString";
    case State::StartIndefiniteLengthTextString:
      return "StartIndefiniteLengthTextString";
    case State::StartIndefiniteLengthArray:
      return "StartIndefiniteLengthArray";
    case State::StartIndefiniteLengthMap:
      return "StartIndefiniteLengthMap";
    case State::Break:
      return "Break";
    case State::Reserved:
      return "Reserved";
    case State::EndOfData:
      return "EndOfData";
  }
  return "?";
}

// Classifies the next item from its first byte alone, so a state other than EndOfData does not
// promise that the rest of the item is present. Low bits 28 to 30 are reserved for every major
// type; 31 means indefinite length or break, and is reserved for integers and tags.
State Reader::PeekState() const {
  if (pos_ >= data_.size()) return State::EndOfData;
  const std::uint8_t b = data_[pos_];
  const std::uint8_t major = b >> 5;
  const std::uint8_t info = b & 0x1F;
  if (info >= 28 && info <= 30) return State::Reserved;
  switch (major) {
    case 0:
      return info == 31 ? State::Reserved : State::UnsignedInteger;
    case 1:
      return info == 31 ? State::Reserved : State::NegativeInteger;
    case 2:
      return info == 31 ? State::StartIndefiniteLengthByteString : State::ByteString;
    case 3:
      return info == 31 ? State::StartIndefiniteLengthTextString : State::TextString;
    case 4:
      return info == 31 ? State::StartIndefiniteLengthArray : State::StartArray;
    case 5:
      return info == 31 ? State::StartIndefiniteLengthMap : State::StartMap;
    case 6:
      return info == 31 ? State::Reserved : State::Tag;
    default:
      switch (info) {
        case 20:
        case 21:
          return State::Boolean;
        case 22:
          return State::Null;
        case 23:
          return State::Undefined;
        case 25:
          return State::HalfPrecisionFloat;
        case 26:
          return State::SinglePrecisionFloat;
        case 27:
          return State::DoublePrecisionFloat;
        case 31:
          return State::Break;
        default:
          return State::SimpleValue;
      }
  }
}

// Always throws; callers rely on it not returning, since they go on to read the data they have
// just checked.
void Reader::Fail(const std::string& what) const { throw Error(what + " (offset " + std::to_string(pos_) + ")"); }

std::uint8_t Reader::Next() {
  if (pos_ >= data_.size()) Fail("CBOR 数据意外结束");
  return data_[pos_++];
}

// Inverse of WriteHead. For 19 01 F4 the low bits are 25, so n is 1 << 1 = 2 and the value builds
// up as 0x01, then 0x01F4 = 500. Longer forms than necessary are accepted too.
Reader::Head Reader::ReadHead() {
  const std::uint8_t b = Next();
  Head h{static_cast<std::uint8_t>(b >> 5), static_cast<std::uint8_t>(b & 0x1F), 0};
  if (h.info < 24) {
    h.value = h.info;
  } else if (h.info <= 27) {
    const int n = 1 << (h.info - 24);
    if (Remaining() < static_cast<std::size_t>(n)) Fail("CBOR 数据意外结束");
    for (int i = 0; i < n; ++i) h.value = (h.value << 8) | data_[pos_++];
  } else {
    // Steps back so that the reported offset is that of the head byte itself.
    --pos_;
    Fail(std::string("CBOR 不支持的附加信息 ") + std::to_string(h.info));
  }
  return h;
}

namespace {
std::string Expected(const char* want, State got) { return std::string("期望 ") + want + "，实际 " + StateName(got); }
}  // namespace

std::uint64_t Reader::ReadUInt() {
  const State s = PeekState();
  if (s != State::UnsignedInteger) Fail(Expected("UnsignedInteger", s));
  return ReadHead().value;
}

std::int64_t Reader::ReadInt() {
  const State s = PeekState();
  if (s != State::UnsignedInteger && s != State::NegativeInteger) Fail(Expected("Integer", s));
  const Head h = ReadHead();
  // Also covers negatives: a stored n means -1 - n, so 38 63 holds 99 and gives -100, and the
  // largest n allowed gives exactly INT64_MIN without overflow.
  if (h.value > static_cast<std::uint64_t>(INT64_MAX)) Fail("CBOR 整数超出 int64");
  const auto v = static_cast<std::int64_t>(h.value);
  return h.major == 0 ? v : -1 - v;
}

std::uint64_t Reader::ReadUIntAtMost(std::uint64_t max, std::string_view what) {
  const std::size_t at = pos_;
  const std::uint64_t v = ReadUInt();
  if (v > max) {
    // Rewinds so the error names where the value starts. With a maximum of 255, 19 01 F4 at offset
    // 7 is reported at 7, not 10.
    pos_ = at;
    Fail(std::string(what) + " 的值 " + std::to_string(v) + " 超过 " + std::to_string(max));
  }
  return v;
}

bool Reader::ReadBool() {
  const State s = PeekState();
  if (s != State::Boolean) Fail(Expected("Boolean", s));
  // The state check leaves only F4 (false) and F5 (true), so one comparison decides.
  return data_[pos_++] == 0xF5;
}

void Reader::ReadNull() {
  const State s = PeekState();
  if (s != State::Null) Fail(Expected("Null", s));
  ++pos_;
}

std::string Reader::ReadText() {
  const State s = PeekState();
  if (s != State::TextString) Fail(Expected("TextString", s));
  const Head h = ReadHead();
  // Compared in 64 bits before any cast or pointer arithmetic, so a huge declared length can
  // neither be cut down nor wrap around.
  if (h.value > Remaining()) Fail("CBOR 文本长度 " + std::to_string(h.value) + " 超过剩余字节");
  std::string out(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(h.value));
  pos_ += static_cast<std::size_t>(h.value);
  return out;
}

Bytes Reader::ReadBytes() {
  const State s = PeekState();
  if (s != State::ByteString) Fail(Expected("ByteString", s));
  const Head h = ReadHead();
  if (h.value > Remaining()) Fail("CBOR 字节串长度 " + std::to_string(h.value) + " 超过剩余字节");
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
            data_.begin() + static_cast<std::ptrdiff_t>(pos_ + h.value));
  pos_ += static_cast<std::size_t>(h.value);
  return out;
}

// Returns the number of pairs, so the caller must read twice as many items. The count is checked
// by halving the remaining bytes, because doubling the count could overflow: with 5 bytes left, at
// most 2 pairs are accepted.
std::size_t Reader::ReadMapHeader() {
  const State s = PeekState();
  if (s != State::StartMap) Fail(Expected("StartMap", s));
  const Head h = ReadHead();
  // Every entry takes at least two bytes.
  if (h.value > Remaining() / 2) Fail("CBOR map 声明 " + std::to_string(h.value) + " 项，超过剩余字节");
  return static_cast<std::size_t>(h.value);
}

std::size_t Reader::ReadArrayHeader() {
  const State s = PeekState();
  if (s != State::StartArray) Fail(Expected("StartArray", s));
  const Head h = ReadHead();
  // An element takes at least one byte, so a larger count cannot be genuine and is refused before
  // the caller loops on it or sizes storage by it.
  if (h.value > Remaining()) Fail("CBOR array 声明 " + std::to_string(h.value) + " 项，超过剩余字节");
  return static_cast<std::size_t>(h.value);
}

void Reader::SkipValue() { SkipValue(0); }

// Consumes one whole item, nested content included. The outermost item has depth 0, so an item
// inside 32 containers is still skipped and one inside 33 is refused, which bounds the recursion
// on hostile nesting.
void Reader::SkipValue(int depth) {
  if (depth > 32) Fail("CBOR 嵌套过深");
  const State s = PeekState();
  switch (s) {
    case State::UnsignedInteger:
    case State::NegativeInteger:
      ReadHead();
      return;
    case State::ByteString:
      ReadBytes();
      return;
    case State::TextString: {
      const Head h = ReadHead();
      if (h.value > Remaining()) Fail("CBOR 文本长度超过剩余字节");
      // Moves past the text without building a string, unlike ReadText.
      pos_ += static_cast<std::size_t>(h.value);
      return;
    }
    case State::StartArray: {
      const std::size_t n = ReadArrayHeader();
      for (std::size_t i = 0; i < n; ++i) SkipValue(depth + 1);
      return;
    }
    case State::StartMap: {
      const std::size_t n = ReadMapHeader();
      for (std::size_t i = 0; i < n; ++i) {
        // Key first, then value; a key may be of any skippable type.
        SkipValue(depth + 1);
        SkipValue(depth + 1);
      }
      return;
    }
    case State::Boolean:
    case State::Null:
    case State::Undefined:
      ++pos_;
      return;
    case State::HalfPrecisionFloat:
    case State::SinglePrecisionFloat:
    case State::DoublePrecisionFloat:
      // A float's payload has the same size as the head's extra bytes (2, 4 or 8), so reading the
      // head consumes the entire number: FA takes 5 bytes.
      ReadHead();
      return;
    case State::EndOfData:
      Fail("CBOR 数据意外结束");
    default:
      // Tags, other simple values, indefinite-length items, breaks and reserved heads end here.
      // Thrown directly, so this message carries no offset.
      throw Error(std::string("CBOR state ") + StateName(s) + " 不可跳过；如果固件开始用了，请在这里加显式 case。");
  }
}

}  // namespace veltrix::device::cbor
