/*
 * Tests the field table that writes a record as a CBOR map and reads it back from one list of
 * fields. Writing follows the table's order, while reading goes by key, so entries may arrive in
 * another order. A field's direction can take it out of either way, and values that do not fit
 * their member are refused with a message naming the field.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "veltrix/device/config_codec.hpp"

namespace veltrix::device::config_codec {
namespace {

struct Pair {
  std::uint8_t Key1 = 0;
  std::uint8_t Key2 = 0;
};

struct Record {
  std::uint8_t Small = 0;
  std::uint16_t Wide = 0;
  bool On = false;
  std::string Name;
  std::optional<std::uint8_t> Maybe;
  // Raised by the reader function of "x". That field is write-only, so a value other than 0 would
  // show that its reader ran after all.
  std::uint8_t Seen = 0;
};

// One field of every kind: scalars both ways, two reported by the device
// only, and one derived value the host writes but never reads back.
constexpr auto kRecord = Table<Record>(
    std::make_tuple(Field("s", &Record::Small), Field("w", &Record::Wide), Field("on", &Record::On),
                    Field("n", &Record::Name, Direction::ReadOnly), Field("m", &Record::Maybe, Direction::ReadOnly),
                    Codec<Record>(
                        "x", [](Writer& w, const Record& r) { w.WriteUInt(static_cast<std::uint64_t>(r.Small) * 2u); },
                        [](Reader&, Record& r) { ++r.Seen; }, Direction::WriteOnly)));

TEST(FieldTableTest, WritesItsWritableFieldsInOrderUnderACountedHeader) {
  // Of the six fields, "n" and "m" are read-only, which leaves four. The map header comes before
  // the entries, so the count has to be known up front.
  static_assert(kRecord.WrittenCount() == 4);
  Writer got;
  // The name and the 5 are set so that a read-only field written by mistake would show up in the
  // bytes. The derived "x" becomes 7 * 2 = 14.
  kRecord.Write(got, Record{7, 300, true, "ignored", 5, 0});

  Writer want;
  want.WriteMapHeader(4);
  want.Key("s"), want.WriteUInt(7);
  want.Key("w"), want.WriteUInt(300);
  want.Key("on"), want.WriteBool(true);
  want.Key("x"), want.WriteUInt(14);
  EXPECT_EQ(got.Data(), want.Data());
}

TEST(FieldTableTest, ReadsKnownKeysSkipsTheRestAndNeverReadsAWriteOnlyField) {
  Writer w;
  // Seven entries, in a different order from the table and with one key the table does not have.
  w.WriteMapHeader(7);
  w.Key("zz"), w.WriteArrayHeader(2), w.WriteUInt(1), w.WriteUInt(2);  // unknown: skipped whole
  w.Key("on"), w.WriteUInt(1);                                         // a flag as 0/1
  w.Key("n"), w.WriteNull();                                           // null text: empty
  w.Key("m"), w.WriteUInt(9);
  w.Key("x"), w.WriteUInt(99);  // derived: skipped, not read
  // 255, and 65535 below, are the largest values these members can hold; the next test goes one
  // higher.
  w.Key("s"), w.WriteUInt(255);
  w.Key("w"), w.WriteUInt(65535);
  Record r;
  // Starts non-empty so that a null which merely left the name alone would be noticed.
  r.Name = "before";
  Reader reader(w.Data());
  kRecord.ReadMap(reader, r);
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.Maybe, std::optional<std::uint8_t>(9));
  EXPECT_EQ(r.Seen, 0);
  EXPECT_EQ(r.Small, 255);
  EXPECT_EQ(r.Wide, 65535);
}

TEST(FieldTableTest, RefusesAValueWiderThanItsMemberNamingItsLabel) {
  struct Case {
    const char* key;
    std::uint64_t value;
    const char* message;
  };
  // Each value is one above its member's range. Stored without a check, both 256 and 65536 would
  // wrap to 0.
  for (const auto& c : {Case{"s", 256, "s 的值 256 超过 255"}, Case{"w", 65536, "w 的值 65536 超过 65535"}}) {
    Writer w;
    w.WriteMapHeader(1);
    w.Key(c.key), w.WriteUInt(c.value);
    Record r;
    Reader reader(w.Data());
    try {
      kRecord.ReadMap(reader, r);
      ADD_FAILURE() << c.key;
    } catch (const cbor::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // A shared record names its value by where it sits.
  Writer w;
  w.WriteMapHeader(1);
  w.Key("2"), w.WriteUInt(256);
  Pair p;
  Reader reader(w.Data());
  try {
    // The key in the data is just "2"; the "so." in the message comes from the table.
    SocdPairFields<Pair>().ReadMap(reader, p);
    ADD_FAILURE();
  } catch (const cbor::Error& e) {
    EXPECT_NE(std::string(e.what()).find("so.2 的值 256"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace veltrix::device::config_codec
