#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/common/json.hpp"

namespace veltrix::sysmon {

struct NowPlaying {
  std::string title;
  std::string artist;
  bool playing = false;
};

// What one media player (MPRIS) last said about itself.
struct PlayerState {
  std::string status;  // "Playing", "Paused", "Stopped"
  std::string title;
  std::vector<std::string> artists;
};

// A playing player wins over a paused one (then the first by bus name); a
// stopped player or one without a title says nothing.
std::optional<NowPlaying> ChooseNowPlaying(const std::map<std::string, PlayerState>& players);
Json NowPlayingJson(const std::optional<NowPlaying>& record);  // {title, artist, playing} or null

// Follows the media players on the session bus from their signals, on its
// own thread; Current() only reads the last snapshot, so a player that does
// not answer never delays it. Without a bus it stays empty.
class NowPlayingWatcher {
 public:
  // `busAddress` empty: the session bus of the environment.
  explicit NowPlayingWatcher(const std::string& busAddress = "");
  ~NowPlayingWatcher();
  NowPlayingWatcher(const NowPlayingWatcher&) = delete;
  NowPlayingWatcher& operator=(const NowPlayingWatcher&) = delete;

  std::optional<NowPlaying> Current() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veltrix::sysmon
