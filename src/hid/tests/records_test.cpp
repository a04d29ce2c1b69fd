/*
 * Checks how enumerated HID interfaces become device records, using plain values with no bus or
 * hardware behind them. StableId turns one interface into an identity string, ListRecords filters
 * a whole list and drops repeats of that identity, and ParseFilters reads vendor and product
 * filters from JSON text. The tests share no state and can run in any order.
 */
#include "veltrix/hid/records.hpp"

#include <gtest/gtest.h>

namespace veltrix::hid {
namespace {

HidInterfaceInfo Iface(std::uint16_t vid, std::uint16_t pid, std::string serial, std::uint16_t page, std::string path,
                       std::uint16_t usage = 1) {
  HidInterfaceInfo i;
  i.vendorId = vid;
  i.productId = pid;
  i.serialNumber = std::move(serial);
  i.productName = "Kivo";
  i.usagePage = page;
  i.usage = usage;
  // The path is a sequence of bytes rather than a string, so it can also hold bytes that are not
  // valid text.
  i.path.assign(path.begin(), path.end());
  return i;
}

TEST(StableId, FollowsSerialOrCleanedPath) {
  struct Case {
    HidInterfaceInfo info;
    std::string expected;
  };
  // Raw bytes replace the helper's path here. 0xFF cannot occur in UTF-8, so the id carries the
  // replacement character EF BF BD in its place.
  HidInterfaceInfo badUtf8 = Iface(0x5d3e, 0x12, "", 0xFF00, "");
  badUtf8.path = {'/', 'x', 0xFF, '#', '1'};
  // Both ids are padded to four upper-case hex digits, so product 1 gives PID_0001. Separators
  // become '_' in a path, but a serial is kept as it is: a\b/c#d&e turns into a_b_c_d_e, while
  // s/n&# stays.
  const Case cases[] = {
      {Iface(0x5D3E, 0x0012, "A1B2", 0xFF00, "/dev/hidraw3"), "VID_5D3E&PID_0012&SN_A1B2"},
      {Iface(0x5D3E, 0x0012, "", 0xFF00, "/dev/hidraw3"), "VID_5D3E&PID_0012&PATH__dev_hidraw3"},
      {Iface(0x00ab, 0xcdef, "", 0xFF00, "a\\b/c#d&e"), "VID_00AB&PID_CDEF&PATH_a_b_c_d_e"},
      {Iface(0x5D3E, 1, "s/n&#", 0xFF00, "/p"), "VID_5D3E&PID_0001&SN_s/n&#"},
      {badUtf8, "VID_5D3E&PID_0012&PATH__x\xEF\xBF\xBD_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(StableId(c.info), c.expected);
}

TEST(ListRecords, KeepsVendorInterfacesOncePerIdentity) {
  const std::vector<HidInterfaceInfo> bus = {
      Iface(0x5D3E, 0x12, "SN1", 0x0001, "/dev/hidraw0", 6),  // keyboard: never a record
      Iface(0x5D3E, 0x12, "SN1", 0xFF00, "/dev/hidraw1"),
      Iface(0x5D3E, 0x12, "SN1", 0x00FF, "/dev/hidraw2"),  // same identity as above
      Iface(0x5D3E, 0x13, "", 0xFF00, "/dev/hidraw3"),
      Iface(0x5D3E, 0x13, "", 0x00FF, "/dev/hidraw4"),     // own PATH_ identity
      Iface(0x5D3E, 0x14, "SN9", 0xFF02, "/dev/hidraw5"),  // screen only: not listed
      Iface(0x1234, 0x01, "X", 0xFF00, "/dev/hidraw6"),
  };
  auto ids = [](const std::vector<HidDeviceRecord>& rs) {
    std::vector<std::string> out;
    out.reserve(rs.size());
    for (const auto& r : rs) out.push_back(r.stableId);
    return out;
  };
  EXPECT_EQ(ids(ListRecords(bus, {{0x5D3E, std::nullopt}})),
            (std::vector<std::string>{"VID_5D3E&PID_0012&SN_SN1", "VID_5D3E&PID_0013&PATH__dev_hidraw3",
                                      "VID_5D3E&PID_0013&PATH__dev_hidraw4"}));
  // Without filters every vendor passes: seven interfaces less the keyboard, the repeated SN1 and
  // the screen leave four.
  EXPECT_EQ(ids(ListRecords(bus, {})).size(), 4u);
  // Matching one filter is enough, and the result keeps bus order, not filter order.
  EXPECT_EQ(ids(ListRecords(bus, {{std::nullopt, 0x13}, {0x1234, 0x01}})),
            (std::vector<std::string>{"VID_5D3E&PID_0013&PATH__dev_hidraw3", "VID_5D3E&PID_0013&PATH__dev_hidraw4",
                                      "VID_1234&PID_0001&SN_X"}));
  // Naming the product exactly does not bring back an interface whose usage page rules it out.
  EXPECT_TRUE(ListRecords(bus, {{0x5D3E, 0x14}}).empty());
}

TEST(ListRecords, RecordJsonHasFixedKeysAndLengths) {
  auto r = BuildRecord(Iface(0x5D3E, 0x12, "", 0xFF00, "/dev/hidraw3"));
  // Comparing the dumped text pins the key order too. Ids are decimal numbers here (0x5D3E is
  // 23870), and an empty serial stays as "".
  EXPECT_EQ(
      r.ToJson().dump(),
      R"({"vendorId":23870,"productId":18,"productName":"Kivo","serialNumber":"",)"
      R"("stableId":"VID_5D3E&PID_0012&PATH__dev_hidraw3","maxInputReportLength":65,"maxOutputReportLength":65})");
}

TEST(ParseFilters, AcceptsOptionalIdsAndRejectsBadInput) {
  // Unknown keys are ignored, and {} still counts as a filter, with both ids unset.
  auto f = ParseFilters(R"([{"vendorId":23870},{"productId":18,"other":true},{}])");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].vendorId, 0x5D3E);
  EXPECT_FALSE(f[0].productId);
  EXPECT_EQ(f[1].productId, 18);
  EXPECT_FALSE(f[2].vendorId);
  EXPECT_TRUE(ParseFilters("[]").empty());

  struct Bad {
    const char* json;
    const char* fragment;
  };
  // 65536 is one past the largest 16-bit value. A repeated key is refused even when both values
  // agree, and empty text is an error, unlike "[]".
  const Bad bad[] = {
      {R"([{"vendorId":1,"vendorId":1}])", "duplicate field `vendorId`"},
      {R"([{"vendorId":65536}])", "expected u16"},
      {R"([{"vendorId":-1}])", "expected u16"},
      {R"([{"productId":"12"}])", "invalid type"},
      {R"({"vendorId":1})", "expected a sequence"},
      {R"([{"vendorId":1)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& b : bad) {
    try {
      ParseFilters(b.json);
      // Reached only when parsing did not throw; the loop then goes on to the next case.
      ADD_FAILURE() << "accepted " << b.json;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.fragment), std::string::npos) << b.json << " -> " << e.what();
    }
  }
}

}  // namespace
}  // namespace veltrix::hid
