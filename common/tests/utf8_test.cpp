#include <gtest/gtest.h>

#include "veltrix/common/utf8.hpp"

namespace veltrix {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecoding) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Kivo V3", "Kivo V3"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // valid CJK passes through
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // 4-byte sequence
      {"a\xFF"
       "b",
       "a" + R + "b"},                                   // never-valid byte
      {"\xC0\xAF", R + R},                               // overlong lead
      {"\xE4\xB8", R},                                   // truncated at end: one U+FFFD
      {"\xE4\xB8x", R + "x"},                            // truncated mid-string
      {"\xED\xA0\x80", R + R + R},                       // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},               // above U+10FFFF
      {"\x80\x80", R + R},                               // stray continuations
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::DecodeLossy(B(c.in)), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace veltrix
