// Now playing from media players on a private bus (mpris_test_player).
#include "veltrix/system_monitor/now_playing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mpris_player.hpp"
#include "private_bus.hpp"

namespace veltrix::sysmon {
namespace {

using namespace std::chrono_literals;

TEST(NowPlayingChoice, PlayingWinsThenPausedStoppedAndUntitledSayNothing) {
  struct Case {
    const char* what;
    std::map<std::string, PlayerState> players;
    Json expected;
  };
  const Case cases[] = {
      {"no player", {}, nullptr},
      {"paused", {{":1.1", {"Paused", "Song", {"A"}}}}, {{"title", "Song"}, {"artist", "A"}, {"playing", false}}},
      {"playing wins over an earlier paused",
       {{":1.1", {"Paused", "Old", {}}}, {":1.2", {"Playing", "New", {"A", "B"}}}},
       {{"title", "New"}, {"artist", "A, B"}, {"playing", true}}},
      {"stopped says nothing", {{":1.1", {"Stopped", "Song", {"A"}}}}, nullptr},
      {"empty title says nothing", {{":1.1", {"Playing", "", {"A"}}}}, nullptr},
      {"no artist", {{":1.1", {"Playing", "Radio", {}}}}, {{"title", "Radio"}, {"artist", ""}, {"playing", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(NowPlayingJson(ChooseNowPlaying(c.players)), c.expected) << c.what;
}

// The snapshot follows signals: poll it (generous bound, 5 s).
Json Eventually(const NowPlayingWatcher& w, const Json& expected) {
  Json now;
  for (int i = 0; i < 500; ++i) {
    now = NowPlayingJson(w.Current());
    if (now == expected) break;
    std::this_thread::sleep_for(10ms);
  }
  return now;
}

TEST(NowPlayingWatcher, FollowsPlayersOnTheBus) {
  testing::PrivateBus bus;
  auto paused = std::make_unique<testing::MprisPlayer>(bus.Address(), "first", "Paused", "Old Song", "Ann");
  NowPlayingWatcher watcher(bus.Address());
  const Json old = {{"title", "Old Song"}, {"artist", "Ann"}, {"playing", false}};
  EXPECT_EQ(Eventually(watcher, old), old);  // found by listing

  testing::MprisPlayer playing(bus.Address(), "second", "Playing", "New Song", "Bo|Cy");
  const Json fresh = {{"title", "New Song"}, {"artist", "Bo, Cy"}, {"playing", true}};
  EXPECT_EQ(Eventually(watcher, fresh), fresh);  // found by its name appearing

  playing.Set("title ");
  EXPECT_EQ(Eventually(watcher, old), old);  // an untitled player says nothing
  playing.Set("title Third");
  playing.Set("status Paused");
  paused.reset();  // gone from the bus
  const Json third = {{"title", "Third"}, {"artist", "Bo, Cy"}, {"playing", false}};
  EXPECT_EQ(Eventually(watcher, third), third);
}

TEST(NowPlayingWatcher, AFrozenPlayerNeverDelaysTheAnswer) {
  testing::PrivateBus bus;
  testing::MprisPlayer frozen(bus.Address(), "frozen", "Playing", "Stuck", "Dee");
  frozen.Freeze();  // before the watcher asks it anything
  NowPlayingWatcher watcher(bus.Address());
  testing::MprisPlayer live(bus.Address(), "live", "Paused", "Fine", "Eve");
  const Json fine = {{"title", "Fine"}, {"artist", "Eve"}, {"playing", false}};
  EXPECT_EQ(Eventually(watcher, fine), fine);
  // Each answer is a read of the snapshot; generous bound, only a call that
  // waited on the frozen player would come near it.
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(NowPlayingJson(watcher.Current()), fine);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  }
  frozen.Thaw();
}

TEST(NowPlayingWatcher, NoBusMeansNothingPlays) {
  NowPlayingWatcher watcher("unix:path=/nonexistent/veltrix-bus");
  EXPECT_TRUE(NowPlayingJson(watcher.Current()).is_null());
}

}  // namespace
}  // namespace veltrix::sysmon
