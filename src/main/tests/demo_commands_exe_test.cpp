// The --demo control surface, driven through the real executable.
#include <gtest/gtest.h>

#include "host_process.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using testing::HostProcess;

// Combines vendor ID 0x5D3E, product ID 0xF00C and the serial number. It fits only the first
// numbered device a host process creates.
const std::string kV3 = "VID_5D3E&PID_F00C&SN_DEMO0001";

// Reads on until `count` events have been seen; false after 15 s.
bool AwaitEvents(HostProcess& host, std::size_t count) {
  // Events already held in host.events count towards the total, so clear the list before waiting
  // for a new batch.
  while (host.events.size() < count) {
    Json line = host.Next();
    if (line.is_null()) return false;
    // Lines that are not events are read and dropped, so no reply should be outstanding when this
    // runs.
    if (line.contains("event")) host.events.push_back(line);
  }
  return true;
}

// The payload carries no serial number, so events from two devices of the same model compare
// equal.
Json DeviceChange(bool added, int productId) {
  return {{"event", "hid-device-change"},
          {"payload", {{"added", added}, {"vendorId", 0x5D3E}, {"productId", productId}}}};
}

std::vector<std::string> StableIds(HostProcess& host, int id) {
  std::vector<std::string> out;
  // The call has to succeed: reading ok from a const Json requires the key to be present.
  const Json reply = host.Call(id, "hid_list_devices");
  for (const auto& d : reply["ok"]) out.push_back(d["stableId"].get<std::string>());
  return out;
}

// One event per interface node, as udev reports them.
TEST(DemoCommands, PlugAndUnplugChangeTheListingAndRaiseDeviceChanges) {
  // An empty list starts the simulated bus with no devices, so everything seen later comes from
  // demo_plug.
  HostProcess host({"--headless", "--demo="});
  EXPECT_EQ(host.Call(1, "demo_list")["ok"], Json::array());
  EXPECT_TRUE(StableIds(host, 2).empty());

  EXPECT_EQ(host.Call(3, "demo_plug", {{"model", "v3"}})["ok"], (Json{{"serialNumber", "DEMO0001"}, {"model", "v3"}}));
  // The v3 raises three equal events. They may arrive after the reply to demo_plug, hence the
  // wait.
  ASSERT_TRUE(AwaitEvents(host, 3));
  EXPECT_EQ(host.events, std::vector<Json>(3, DeviceChange(true, 0xF00C)));
  EXPECT_EQ(StableIds(host, 4), std::vector<std::string>{kV3});
  EXPECT_EQ(host.Call(5, "demo_list")["ok"], Json::parse(R"([{"serialNumber":"DEMO0001","model":"v3"}])"));

  // Without this the three plug events would satisfy the next wait at once.
  host.events.clear();
  EXPECT_EQ(host.Call(6, "demo_unplug", {{"serialNumber", "DEMO0001"}})["ok"], nullptr);
  ASSERT_TRUE(AwaitEvents(host, 3));
  EXPECT_EQ(host.events, std::vector<Json>(3, DeviceChange(false, 0xF00C)));
  EXPECT_TRUE(StableIds(host, 7).empty());
  EXPECT_EQ(host.Call(8, "demo_list")["ok"], Json::array());

  host.events.clear();
  // Numbers are not reused: DEMO0001 has been unplugged, but the counter moves on to 0002.
  EXPECT_EQ(host.Call(9, "demo_plug", {{"model", "v2-se-gen2"}})["ok"]["serialNumber"], "DEMO0002");
  ASSERT_TRUE(AwaitEvents(host, 1));
  EXPECT_EQ(host.events[0], DeviceChange(true, 0xF008));
  // End of input is the host's signal to finish, and it should then exit with status 0.
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(DemoCommands, ReadAndMoveSimulatedKeypads) {
  // Serial numbers follow the order of the list: v3 is DEMO0001, orlo DEMO0002 and v2 DEMO0003,
  // while echo keeps its fixed ECHO0001.
  HostProcess host({"--headless", "--demo=v3,orlo,v2,echo"});
  const Json v3 = host.Call(1, "demo_keypad_state", {{"serialNumber", "DEMO0001"}})["ok"];
  EXPECT_EQ(v3["role"], "application");
  EXPECT_EQ(v3["workingConfig"]["cp"], 0);
  // Nothing has changed the settings yet, so the working copy still equals the stored one.
  EXPECT_EQ(v3["workingConfig"], v3["storedConfig"]);
  EXPECT_EQ(v3["macros"].size(), 8u);
  EXPECT_EQ(v3["lastLedFrame"], "");
  EXPECT_EQ(v3["injectLog"], Json::array());
  const Json v2 = host.Call(2, "demo_keypad_state", {{"serialNumber", "DEMO0003"}})["ok"];
  EXPECT_EQ(v2["role"], "application");
  EXPECT_TRUE(v2["workingConfig"].contains("pfs")) << v2.dump();

  // The whole reply is kept because the picture is under bytes, not under ok.
  const Json screen = host.Call(3, "demo_keypad_screen", {{"serialNumber", "DEMO0001"}});
  ASSERT_TRUE(screen.contains("bytes")) << screen.dump().substr(0, 200);
  // The screen is 284 by 76 at two bytes per pixel, or 43168 bytes. Base64 writes 4 characters for
  // each 3 bytes, rounded up: 14390 groups, 57560 characters.
  EXPECT_EQ(screen["bytes"].get<std::string>().size(), (284u * 76 * 2 + 2) / 3 * 4);

  // These sit at the edges of what is accepted: key 6 is valid on the v3 while 7 is refused below,
  // and travel may be 200 on the v2 although the v3 stops at 100.
  const std::pair<const char*, Json> moves[] = {
      {"demo_set_key_travel", {{"serialNumber", "DEMO0001"}, {"key", 6}, {"travel", 100}}},
      {"demo_set_key_travel", {{"serialNumber", "DEMO0002"}, {"key", 63}, {"travel", 0}}},
      {"demo_set_key_travel", {{"serialNumber", "DEMO0003"}, {"key", 3}, {"travel", 200}}},
      {"demo_turn_encoder", {{"serialNumber", "DEMO0001"}, {"steps", -3}}},
      {"demo_set_encoder_button", {{"serialNumber", "DEMO0001"}, {"pressed", true}}},
  };
  // Starts above the request IDs used so far and is raised before each call, so the moves take 11
  // to 15 and the error cases go on from 16.
  int id = 10;
  for (const auto& [cmd, args] : moves) {
    ++id;
    // Comparing the full reply also checks the echoed ID and that no other field is present.
    EXPECT_EQ(host.Call(id, cmd, args), (Json{{"id", id}, {"ok", nullptr}})) << cmd;
  }

  struct Case {
    const char* cmd;
    Json args;
    // A part of the expected message, not all of it. For arguments of the wrong type it is just
    // the argument's name, which shows that the string "0" is not taken as a key nor 1 as true.
    std::string error;
  } cases[] = {
      {"demo_plug", Json::object(), "missing argument `model`"},
      {"demo_plug",
       {{"model", "v9"}},
       "demo model `v9` is not available; available demo models: bl-legacy-orlo, bl-legacy-v2, bl-legacy-v3, bl-orlo, "
       "bl-v2, bl-v2-se-gen1, bl-v2-se-gen2, bl-v3, echo, orlo, v2, v2-se-gen1, v2-se-gen2, v3, v3-old-fw"},
      {"demo_unplug", {{"serialNumber", "NOPE"}}, "no simulated device with serial number NOPE"},
      {"demo_keypad_state", {{"serialNumber", "ECHO0001"}}, "ECHO0001 is not a keypad"},
      {"demo_keypad_screen", {{"serialNumber", "DEMO0002"}}, "this keypad has no screen"},
      {"demo_set_key_travel", {{"serialNumber", "DEMO0001"}, {"key", 7}, {"travel", 1}}, "no key 7"},
      {"demo_set_key_travel", {{"serialNumber", "DEMO0001"}, {"key", 0}, {"travel", -1}}, "travel is 0..100"},
      {"demo_set_key_travel", {{"serialNumber", "DEMO0001"}, {"key", "0"}, {"travel", 1}}, "`key`"},
      {"demo_turn_encoder", {{"serialNumber", "DEMO0002"}, {"steps", 1}}, "this keypad has no encoder"},
      {"demo_turn_encoder", {{"serialNumber", "DEMO0001"}}, "missing argument `steps`"},
      {"demo_set_encoder_button", {{"serialNumber", "DEMO0001"}, {"pressed", 1}}, "`pressed`"},
  };
  for (const auto& c : cases) {
    const Json reply = host.Call(++id, c.cmd, c.args);
    // Must stop the test on failure, because the next line reads err from a const Json.
    ASSERT_TRUE(reply.contains("err")) << c.cmd << " " << reply.dump();
    EXPECT_NE(reply["err"].get<std::string>().find(c.error), std::string::npos) << reply.dump();
  }
}

TEST(DemoCommands, ExistOnlyOnTheDemoBus) {
  // Without a demo flag the host uses the hidapi backend, and the demo commands should be unknown
  // there.
  HostProcess host({"--headless"});
  const Json reply = host.Call(1, "demo_list");
  // hidapi may be unusable in a sandbox; then the host never starts.
  if (reply.is_null()) GTEST_SKIP() << host.Stderr();
  ASSERT_TRUE(reply.contains("err")) << reply.dump();
  EXPECT_NE(reply["err"].get<std::string>().find("unknown command"), std::string::npos) << reply.dump();
}

}  // namespace
}  // namespace veltrix
