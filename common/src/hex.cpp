/*
 * Turns bytes and integers into hex digits and parses hex text back, high nibble first, reporting
 * bad text by an empty optional rather than an exception.
 */
#include "veltrix/common/hex.hpp"

namespace veltrix::hex {
namespace {
const char* Digits(Case c) { return c == Case::Upper ? "0123456789ABCDEF" : "0123456789abcdef"; }

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Encode(ByteSpan data, Case c) {
  const char* d = Digits(c);
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

std::string Dump(ByteSpan data, std::string_view sep, Case c) {
  const char* d = Digits(c);
  std::string out;
  out.reserve(data.size() * (2 + sep.size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The separator goes before each byte but the first, so none trails and empty input gives "".
    if (i) out += sep;
    out += d[data[i] >> 4];
    out += d[data[i] & 15];
  }
  return out;
}

std::string Word(std::uint32_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  // Fills from the right, four bits per step. Digits that do not fit are dropped from the top:
  // 0x12345 in 4 digits gives "2345".
  for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = "0123456789ABCDEF"[value & 15];
  return out;
}

std::optional<Bytes> Decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = Nibble(text[2 * i]);
    const int lo = Nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace veltrix::hex
