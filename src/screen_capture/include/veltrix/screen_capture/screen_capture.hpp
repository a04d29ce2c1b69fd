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

Json MonitorsJson(const std::vector<Monitor>& monitors);  // [{name, x, y, width, height}]

}  // namespace veltrix::screen
