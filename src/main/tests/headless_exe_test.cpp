// Starts build/bin/veltrix --headless and talks JSON lines to it.
#include <gtest/gtest.h>

#include <chrono>

#include "host_process.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;

// The id that the --demo=echo device must list itself under; the tests open it by this string, so
// it has to follow the demo's descriptor.
const std::string kEcho = "VID_5D3E&PID_EC00&SN_ECHO0001";

TEST(HeadlessExecutable, OpensListensAndDeliversReportsAsEvents) {
  HostProcess host({"--headless", "--demo=echo"});
  auto list = host.Call(1, "hid_list_devices");
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  ASSERT_EQ(list["ok"].size(), 1u);
  EXPECT_EQ(list["ok"][0]["stableId"], kEcho);
  EXPECT_EQ(list["ok"][0]["productName"], "Echo test device (not a keypad)");

  auto opened = host.Call(2, "hid_open_session", {{"stableId", kEcho}});
  // The first session of a fresh process gets handle 1. The literal 1 in the later arguments and
  // in the event names rests on that, so a mismatch stops the test.
  ASSERT_EQ(opened["ok"], 1) << opened.dump();
  EXPECT_EQ(host.Call(3, "hid_start_input_listener", {{"sessionHandle", 1}})["ok"], nullptr);
  const std::string request = base64::Encode(Bytes{0x00, 0x10, 0x20});
  // Both writes must come back unchanged, but under different names: this one, starting with 0x8D,
  // as hid-host-event:1, the one above as hid-input:1.
  const std::string hostEvent = base64::Encode(Bytes{0x8D, 0x00, 0x00, 0x03});
  EXPECT_EQ(host.Call(4, "hid_write_report", {{"sessionHandle", 1}, {"base64Bytes", request}})["ok"], nullptr);
  EXPECT_EQ(host.Call(5, "hid_write_report", {{"sessionHandle", 1}, {"base64Bytes", hostEvent}})["ok"], nullptr);
  // Events share stdout with the replies, so Call may already have stored some while it waited;
  // only the missing ones are read here. A null line means time-out or end of output and fails the
  // test instead of looping on.
  while (host.events.size() < 2) {
    Json line = host.Next();
    ASSERT_FALSE(line.is_null()) << "events missing";
    if (line.contains("event")) host.events.push_back(line);
  }
  EXPECT_EQ(host.events[0], (Json{{"event", "hid-input:1"}, {"payload", request}}));
  EXPECT_EQ(host.events[1], (Json{{"event", "hid-host-event:1"}, {"payload", hostEvent}}));

  EXPECT_EQ(host.Call(6, "hid_close_session", {{"sessionHandle", 1}})["ok"], nullptr);
  // The same write worked before the close, so the error can only come from the handle being gone.
  EXPECT_EQ(host.Call(7, "hid_write_report", {{"sessionHandle", 1}, {"base64Bytes", request}})["err"],
            "session 1 未打开");
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(HeadlessExecutable, RejectsBadArgumentsAndUnknownCommands) {
  HostProcess host({"--headless", "--demo=echo"});
  struct Case {
    std::string cmd;
    Json args;
    std::string fragment;
  };
  // No session is open in this test, so the cases that name session 1 also show that arguments are
  // checked before the session is looked up. 65536 is one above the largest 16-bit id, 65535, and
  // the string "1" is refused where a number is wanted.
  const Case cases[] = {
      {"hid_has_keyboard_collection", {{"vendorId", 65536}, {"productId", 1}}, "`vendorId`"},
      {"hid_has_keyboard_collection", {{"vendorId", 1}}, "missing argument `productId`"},
      {"hid_start_input_listener", {{"sessionHandle", "1"}}, "`sessionHandle`"},
      {"hid_stream_write_packets", {{"sessionHandle", 1}, {"base64Bytes", ""}, {"packetSize", -1}}, "`packetSize`"},
      {"hid_stream_write_paced",
       {{"sessionHandle", 1}, {"base64Bytes", "TA=="}, {"headSize", 1}, {"packetSize", 1024}},
       "missing argument `spacingUs`"},
      {"hid_open_session", Json::object(), "missing argument `stableId`"},
      {"hid_open_session",
       {{"stableId", "VID_5D3E&PID_0001&SN_X"}},
       "找不到 stableId=VID_5D3E&PID_0001&SN_X 的协议 collection"},
      {"hid_open_stream_session", {{"stableId", kEcho}}, "该设备当前暴露的 collection: [0xFF00]"},
      {"hid_write_report", {{"sessionHandle", 1}, {"base64Bytes", ""}}, "HID report 至少 1 字节（reportId）"},
      {"hid_request_device", {{"filtersJson", R"([{"vendorId":1,"vendorId":1}])"}}, "duplicate field"},
      {"window_minimize", Json::object(), "unknown command"},
      {"tray_set_tooltip", Json::object(), "unknown command"},
      {"hid_frobnicate", Json::object(), "unknown command"},
      {"http_fetch", {{"url", "https://example.com/"}}, "url not allowed"},
  };
  // Pre-incremented, so the calls use 101, 102 and so on; ReplyTo picks a reply by its id, which
  // therefore must not repeat.
  int id = 100;
  for (const auto& c : cases) {
    auto reply = host.Call(++id, c.cmd, c.args);
    ASSERT_TRUE(reply.contains("err")) << c.cmd << " " << reply.dump();
    EXPECT_NE(reply["err"].get<std::string>().find(c.fragment), std::string::npos) << reply.dump();
  }
  // The same process must still answer good requests after all the errors above; an empty filter
  // list yields the echo device.
  EXPECT_EQ(host.Call(++id, "hid_request_device", {{"filtersJson", "[]"}})["ok"]["stableId"], kEcho);
  EXPECT_EQ(host.Call(++id, "hid_has_keyboard_collection", {{"vendorId", 0x5D3E}, {"productId", 0xEC00}})["ok"], false);
  EXPECT_EQ(host.Call(++id, "app_identifier")["ok"], "studio.halvik.veltrix");
}

TEST(HeadlessExecutable, QuitAppExitsZeroWithSessionsOpen) {
  HostProcess host({"--headless", "--demo=echo"});
  ASSERT_EQ(host.Call(1, "hid_open_session", {{"stableId", kEcho}})["ok"], 1);
  ASSERT_EQ(host.Call(2, "hid_start_input_listener", {{"sessionHandle", 1}})["ok"], nullptr);
  // Send instead of Call, since the test waits for the exit and not for a reply. Stdin stays open,
  // so the exit comes from the command and not from end of input.
  host.Send(Json{{"id", 3}, {"cmd", "quit_app"}, {"args", Json::object()}});
  EXPECT_EQ(host.Wait(), 0);
}

TEST(HeadlessExecutable, DemoKeypadAnswersAPing) {
  // A bare --demo picks the default model; its stable id is read from the list instead of being
  // fixed in the test.
  HostProcess host({"--headless", "--demo"});
  const Json list = host.Call(1, "hid_list_devices", Json::object())["ok"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["productId"], 0xF00C);
  const std::string stableId = list[0]["stableId"];
  ASSERT_EQ(host.Call(2, "hid_open_session", {{"stableId", stableId}})["ok"], 1);
  ASSERT_EQ(host.Call(3, "hid_start_input_listener", {{"sessionHandle", 1}})["ok"], nullptr);
  // Report ID 0, command 0x03 (ping), no payload: the simulated firmware answers.
  Bytes ping(65, 0);
  // Index 0 holds the report ID, so the command sits at index 1 of the 65 bytes; the answer is
  // checked at the same index.
  ping[1] = 0x03;
  ASSERT_EQ(host.Call(4, "hid_write_report", {{"sessionHandle", 1}, {"base64Bytes", base64::Encode(ping)}})["ok"],
            nullptr);
  while (host.events.empty()) {
    Json line = host.Next();
    ASSERT_FALSE(line.is_null()) << "no answer from the simulated keypad";
    if (line.contains("event")) host.events.push_back(line);
  }
  const Json event = host.events.front();
  EXPECT_EQ(event["event"], "hid-input:1");
  const Bytes answer = base64::Decode(event["payload"].get<std::string>());
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(answer[1], 0x03);  // an ordinary answer, not Bad (2)
}

TEST(HeadlessExecutable, UnknownDemoModelIsRefused) {
  HostProcess host({"--headless", "--demo=v9"});
  EXPECT_NE(host.Wait(), 0);
  // Read after Wait: once the process has ended its message is in the pipe, and Stderr takes only
  // what is already there.
  const auto err = host.Stderr();
  EXPECT_NE(err.find("`v9` is not available"), std::string::npos) << err;
  EXPECT_NE(err.find("v3"), std::string::npos) << err;
}

}  // namespace
}  // namespace veltrix
