// capture_* through the real executable: the fixed answers of a desktop
// without mirroring, and X11 mirroring on a private Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host_process.hpp"
#include "private_x.hpp"
#include "veltrix/common/base64.hpp"

namespace veltrix {
namespace {

// The host inherits this process's environment.
void SetSession(const std::string& display, const std::string& wayland) {
  // An empty value removes the variable. Call this before creating the HostProcess that should see
  // it.
  for (auto [name, value] : {std::pair{"DISPLAY", display}, {"WAYLAND_DISPLAY", wayland}}) {
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  // IsX11Session reads these two as well; clearing them keeps the developer's own desktop from
  // deciding the result.
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("GDK_BACKEND");
}

// A desktop that does not mirror: no display, or Wayland with XWayland.
void ExpectFixedAnswers(testing::HostProcess& host) {
  EXPECT_EQ(host.Call(1, "capture_list_monitors"), Json::parse(R"({"id":1,"ok":[]})"));
  struct Case {
    Json args;
    std::string error;
  };
  // The first two cases reach the source, which refuses a valid and an empty region alike. The
  // others fail on their arguments: one missing, a string, a fraction, and 4294967296 (2^32),
  // which does not fit in 32 bits.
  const Case cases[] = {
      {{{"x", 0}, {"y", 0}, {"w", 284}, {"h", 76}}, "屏幕镜像目前仅 Windows 支持"},
      {{{"x", -5}, {"y", -5}, {"w", 0}, {"h", -1}}, "屏幕镜像目前仅 Windows 支持"},
      {{{"x", 0}, {"y", 0}, {"w", 284}}, "missing argument `h`"},
      {{{"x", "0"}, {"y", 0}, {"w", 284}, {"h", 76}}, "`x`"},
      {{{"x", 0}, {"y", 0.5}, {"w", 284}, {"h", 76}}, "`y`"},
      {{{"x", 0}, {"y", 0}, {"w", 4294967296LL}, {"h", 76}}, "`w`"},
  };
  int id = 10;
  for (const auto& c : cases) {
    const Json reply = host.Call(++id, "capture_region", c.args);
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    // Argument errors are matched by a fragment, the source's refusal by its whole text.
    if (c.error.front() == '`' || c.error.rfind("missing", 0) == 0) {
      EXPECT_NE(reply["err"].get<std::string>().find(c.error), std::string::npos) << reply.dump();
      // Without the mirroring text in the reply, the arguments were rejected before the source was
      // asked.
      EXPECT_EQ(reply["err"].get<std::string>().find("Windows"), std::string::npos) << reply.dump();
    } else {
      EXPECT_EQ(reply["err"], c.error);
    }
  }
}

TEST(ScreenCaptureHeadless, NoMonitorsAndRegionsRefused) {
  SetSession("", "");
  testing::HostProcess host({"--headless", "--demo="});
  ExpectFixedAnswers(host);
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

TEST(ScreenCaptureHeadless, AnX11DesktopIsMirroredAndWaylandIsNot) {
  if (!testing::PrivateX::Installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  testing::PrivateX x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  {
    // The X display would open, but a non-empty WAYLAND_DISPLAY alone makes IsX11Session false.
    SetSession(x.Display(), "wayland-0");
    testing::HostProcess host({"--headless", "--demo="});
    ExpectFixedAnswers(host);
    host.CloseInput();
    EXPECT_EQ(host.Wait(), 0);
  }
  SetSession(x.Display(), "");
  testing::HostProcess host({"--headless", "--demo="});
  // 1024 is the width PrivateX gives its screen.
  EXPECT_EQ(host.Call(1, "capture_list_monitors")["ok"][0].at("width"), 1024);
  // Twice the keypad's size each way, so the reply must be scaled down: 284 x 76 x 4 = 86336
  // bytes, whatever region was asked for.
  const Json region = host.Call(2, "capture_region", {{"x", 0}, {"y", 0}, {"w", 568}, {"h", 152}});
  ASSERT_TRUE(region.contains("bytes")) << region.dump().substr(0, 200);
  EXPECT_EQ(base64::Decode(region["bytes"].get<std::string>()).size(), 86336u);
  // Argument checks apply on a mirroring desktop too: a number sent as a string is refused by
  // name.
  const Json wrongArg = host.Call(3, "capture_region", {{"x", 0}, {"y", 0}, {"w", "568"}, {"h", 152}});
  EXPECT_NE(wrongArg.value("err", "").find("`w`"), std::string::npos) << wrongArg.dump();
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace veltrix
