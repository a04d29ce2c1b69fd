// get_system_stats through the real executable's JSON lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host_process.hpp"
#include "mpris_player.hpp"
#include "private_bus.hpp"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

TEST(SystemMonitorHeadless, AnswersStatisticsFromTheRunningSystem) {
  testing::HostProcess host({"--headless", "--demo="});
  const Json first = host.Call(1, "get_system_stats");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"].size(), 22u);
  EXPECT_GT(first["ok"]["memTotal"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(first["ok"].begin().key(), "cpu");
  const Json second = host.Call(2, "get_system_stats", {{"ignored", 1}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["perCpu"].size(), first["ok"]["perCpu"].size());
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(SystemMonitorHeadless, NowPlayingFollowsAPlayerOnTheSessionBus) {
  testing::PrivateBus bus;
  // Started first: a child started later would hold the host's input open.
  testing::MprisPlayer player(bus.Address(), "exe", "Stopped", "Tune", "Ann|Bo");
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);  // the host inherits it
  testing::HostProcess host({"--headless", "--demo="});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(host.Call(1, "get_now_playing"), (Json{{"id", 1}, {"ok", nullptr}}));  // stopped says nothing

  player.Set("status Playing");
  const Json record = {{"title", "Tune"}, {"artist", "Ann, Bo"}, {"playing", true}};
  Json reply;
  for (int id = 10; id < 500; ++id) {  // generous bound: the signal reaches the host's snapshot
    reply = host.Call(id, "get_now_playing");
    if (reply["ok"] == record) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reply["ok"], record);
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace veltrix
