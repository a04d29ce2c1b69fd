/*
 * Converts between bytes and base64 text, three bytes to four characters at a time through a
 * 24-bit value. Encoding reads the alphabet directly, while decoding uses a reverse table built
 * from it at compile time. Decoding throws at the first fault, so the caller never gets partial
 * output.
 */
#include "veltrix/common/base64.hpp"

#include <array>

namespace veltrix::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> MakeReverse() {
  std::array<std::int8_t, 256> table{};
  // -1 marks characters outside the alphabet. '=' is among them, so Decode has to handle it before
  // the lookup.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = MakeReverse();

[[noreturn]] void Fail(const std::string& why, std::size_t offset) {
  throw DecodeError("invalid base64: " + why + " at offset " + std::to_string(offset));
}

}  // namespace

std::string Encode(ByteSpan data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Bytes Decode(std::string_view text) {
  if (text.size() % 4 != 0) Fail("length " + std::to_string(text.size()) + " is not a multiple of 4", text.size());
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding may only fill the last one or two places of the final quantum.
        if (!last || j < 2) Fail("misplaced padding", i + j);
        ++pad;
        // Padding shifts in six zero bits, so the data bytes sit at the same place in v however
        // long the group is.
        v <<= 6;
        continue;
      }
      if (pad > 0) Fail("data after padding", i + j);
      const int d = kReverse[static_cast<unsigned char>(c)];
      if (d < 0) Fail("invalid character", i + j);
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    // The bits below the last data byte must be zero, so each byte string has just one accepted
    // text. "Zh==" gives v = 0x661000: the byte is 0x66, but the low 16 bits are 0x1000, so it is
    // refused.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) Fail("non-zero trailing bits", i + 3);
  }
  return out;
}

}  // namespace veltrix::base64
