#include "veltrix/common/utf8.hpp"

namespace veltrix::utf8 {

std::string DecodeLossy(ByteSpan data) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(data.size());
  std::size_t i = 0;
  while (i < data.size()) {
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Expected continuation count and the allowed range of the second byte
    // (rules out overlongs, surrogates and values above U+10FFFF).
    int need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    for (; got < need && j < data.size(); ++got, ++j) {
      const std::uint8_t c = data[j];
      const std::uint8_t min = got == 0 ? lo : 0x80;
      const std::uint8_t max = got == 0 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(&data[i]), j - i);
    } else {
      out += kReplacement;  // one replacement per maximal invalid prefix
    }
    i = j;
  }
  return out;
}

}  // namespace veltrix::utf8
