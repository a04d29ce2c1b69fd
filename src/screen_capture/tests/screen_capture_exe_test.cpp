// capture_* through the real executable: the fixed answers of a desktop without mirroring.
#include <gtest/gtest.h>

#include "host_process.hpp"

namespace veltrix {
namespace {

TEST(ScreenCaptureHeadless, NoMonitorsAndRegionsRefused) {
  testing::HostProcess host({"--headless", "--demo="});
  EXPECT_EQ(host.Call(1, "capture_list_monitors"), Json::parse(R"({"id":1,"ok":[]})"));
  struct Case {
    Json args;
    std::string error;
  };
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
    if (c.error.front() == '`' || c.error.rfind("missing", 0) == 0) {
      EXPECT_NE(reply["err"].get<std::string>().find(c.error), std::string::npos) << reply.dump();
      EXPECT_EQ(reply["err"].get<std::string>().find("Windows"), std::string::npos) << reply.dump();
    } else {
      EXPECT_EQ(reply["err"], c.error);
    }
  }
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace veltrix
