/*
 * Supplies the source for desktops that cannot be mirrored, and turns monitor lists into JSON.
 */
#include "veltrix/screen_capture/screen_capture.hpp"

#include <stdexcept>

namespace veltrix::screen {

namespace {

class UnavailableSource final : public ScreenSource {
 public:
  std::vector<Monitor> Monitors() override { return {}; }
  // The size is not looked at, so even an empty region gets this text.
  Bytes Region(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
    throw std::runtime_error(kUnsupportedText);
  }
};

}  // namespace

std::shared_ptr<ScreenSource> MakeUnavailableSource() { return std::make_shared<UnavailableSource>(); }

Json MonitorsJson(const std::vector<Monitor>& monitors) {
  // Starts as an array so that no monitors gives [], not null.
  Json list = Json::array();
  for (const auto& m : monitors) {
    list.push_back({{"name", m.name}, {"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}});
  }
  return list;
}

}  // namespace veltrix::screen
