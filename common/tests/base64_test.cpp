/*
 * Checks the base64 codec in both directions and the reason given for each kind of refused text.
 * Only a fragment of the message is compared, so the wording around it and the offset may change
 * freely.
 */
#include <gtest/gtest.h>

#include "veltrix/common/base64.hpp"

namespace veltrix {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10 vectors, both directions.
TEST(Base64, RoundTripsRfcVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64::Encode(B(plain)), encoded);
    EXPECT_EQ(base64::Decode(encoded), B(plain));
  }
}

TEST(Base64, EncodesEveryByteValueAndBack) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const auto text = base64::Encode(all);
  // These two characters hold the last values, 62 and 63, and the short text vectors above never
  // produce them.
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64::Decode(text), all);
}

TEST(Base64, StrictDecodingRefusesMalformedText) {
  // Decode checks the length first, so "Zm9v\n" fails on its five characters, while "Zm 9" has
  // four and gets as far as the space.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"Zg=", "not a multiple of 4"},    {"Zg", "not a multiple of 4"},      {"Z===", "misplaced padding"},
      {"Zg==Zm8=", "misplaced padding"}, {"Zm9v\n", "not a multiple of 4"},  {"Zm 9", "invalid character"},
      {"Zm-v", "invalid character"},     {"Zh==", "non-zero trailing bits"}, {"Zm9=", "non-zero trailing bits"},
      {"Zg=v", "data after padding"},
  };
  for (const auto& c : cases) {
    try {
      base64::Decode(c.text);
      // Reached only if Decode returned without throwing.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const base64::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace veltrix
