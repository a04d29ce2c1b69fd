#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix::screen {

inline constexpr const char* kUnsupportedText = "屏幕镜像目前仅 Windows 支持";
inline constexpr int kWidth = 284, kHeight = 76;  // the keypad's screen: RGBA rows

struct Monitor {
  std::string name;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Where mirrored pixels come from.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual std::vector<Monitor> Monitors() = 0;
  // 284 x 76 x 4 RGBA bytes of the region; throws std::runtime_error with the text for the page.
  virtual Bytes Region(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) = 0;
};

// No mirroring on this desktop: no monitors, and every region fails with kUnsupportedText.
std::shared_ptr<ScreenSource> MakeUnavailableSource();

// What decides the desktop's kind.
struct SessionEnvironment {
  std::string display;         // DISPLAY
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string gdkBackend;      // GDK_BACKEND
  static SessionEnvironment FromProcess();
};
// An X11 desktop: a display, no Wayland session (XWayland's root shows only
// X clients) and no Wayland toolkit backend.
bool IsX11Session(const SessionEnvironment& env);

// The X server at `display`: monitors from RandR, regions scaled to 284 x 76
// by area average (see x11_source.cpp). nullptr when it cannot be opened.
std::shared_ptr<ScreenSource> MakeX11Source(const std::string& display, bool useShm = true);
// X11 mirroring on an X11 desktop whose display opens, else the unavailable source.
std::shared_ptr<ScreenSource> MakeDesktopSource(const SessionEnvironment& env = SessionEnvironment::FromProcess());
// The error for a region of zero or negative size on a desktop that mirrors.
std::string EmptyRegionText(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

Json MonitorsJson(const std::vector<Monitor>& monitors);  // [{name, x, y, width, height}]

}  // namespace veltrix::screen
