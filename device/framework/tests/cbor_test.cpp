/*
 * Checks the CBOR writer and reader against bytes written out by hand. Numbers go through the
 * writer and back through the reader, while the reader's own tests feed it nested, unsupported,
 * truncated or oversized input directly. Input it cannot handle must end in an Error, not in a
 * wrong value.
 */
#include <gtest/gtest.h>

#include "veltrix/device/cbor.hpp"

namespace veltrix::device::cbor {
namespace {

TEST(CborWriterTest, ShortestFormHeads) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // The values sit at the edges between head sizes: 23 still fits into the first byte, 24 takes
  // one more, 256 two, 65536 four and 0x100000000 eight.
  for (const auto& c :
       {Case{0, {0x00}}, Case{23, {0x17}}, Case{24, {0x18, 0x18}}, Case{255, {0x18, 0xFF}},
        Case{256, {0x19, 0x01, 0x00}}, Case{65535, {0x19, 0xFF, 0xFF}}, Case{65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
        Case{0x100000000ull, {0x1B, 0, 0, 0, 1, 0, 0, 0, 0}}}) {
    Writer w;
    w.WriteUInt(c.value);
    EXPECT_EQ(w.Data(), c.bytes) << c.value;
    Reader r(w.Data());
    EXPECT_EQ(r.ReadUInt(), c.value);
    EXPECT_TRUE(r.AtEnd());
  }
  Writer w;
  w.WriteMapHeader(2);
  w.WriteText("a");
  w.WriteBool(true);
  w.WriteText("bc");
  w.WriteInt(-1);
  EXPECT_EQ(w.Data(), (Bytes{0xA2, 0x61, 'a', 0xF5, 0x62, 'b', 'c', 0x20}));
}

TEST(CborReaderTest, SkipsWholeNestedItems) {
  // {"x": [1, {"y": h'0102'}, 2.5f16, null], "z": 7}
  const Bytes data{0xA2, 0x61, 'x', 0x84, 0x01, 0xA1, 0x61, 'y', 0x42, 1, 2, 0xF9, 0x41, 0x00, 0xF6, 0x61, 'z', 0x07};
  Reader r(data);
  ASSERT_EQ(r.ReadMapHeader(), 2u);
  EXPECT_EQ(r.ReadText(), "x");
  // Must pass over the array of four, with the map inside it, as one value. Stopping too early or
  // too late would make the next ReadText miss "z".
  r.SkipValue();
  EXPECT_EQ(r.ReadText(), "z");
  EXPECT_EQ(r.ReadUInt(), 7u);
  EXPECT_TRUE(r.AtEnd());
}

TEST(CborReaderTest, RefusesWhatItCannotSkipOrTrust) {
  auto message = [](const Bytes& data) -> std::string {
    try {
      Reader r(data);
      r.SkipValue();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message({0xC1, 0x00}), "CBOR state Tag 不可跳过；如果固件开始用了，请在这里加显式 case。");
  EXPECT_EQ(message({0x9F, 0x01, 0xFF}),
            "CBOR state StartIndefiniteLengthArray 不可跳过；如果固件开始用了，请在这里加显式 case。");
  EXPECT_NE(message({0x63, 'a'}), "");                     // text longer than the data
  EXPECT_NE(message({0x9A, 0xFF, 0xFF, 0xFF, 0xFF}), "");  // 4 billion items declared in 5 bytes
  EXPECT_NE(message({0x19, 0x01}), "");                    // truncated head
  // A hundred one-element arrays inside each other round a 0. The bytes are well formed, so it is
  // the depth that gets them refused.
  Bytes deep(100, 0x81);
  deep.push_back(0);
  EXPECT_NE(message(deep), "");
  const Bytes fortyTwo{0x18, 0x2A};
  Reader r(fortyTwo);
  // The limit is inclusive, and a refused value is not consumed: the same reader returns 42 on the
  // next call.
  EXPECT_THROW(r.ReadUIntAtMost(41, "x"), Error);
  EXPECT_EQ(r.ReadUIntAtMost(42, "x"), 42u);
}

}  // namespace
}  // namespace veltrix::device::cbor
