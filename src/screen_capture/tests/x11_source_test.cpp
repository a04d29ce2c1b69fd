// X11 mirroring against a private Xvfb: known pixels drawn on the root window
// come back scaled to 284 x 76 by the area-average rule.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "private_x.hpp"
#include "veltrix/screen_capture/screen_capture.hpp"
// After our headers: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace veltrix::screen {
namespace {

using Rgb = std::array<int, 3>;
using Pattern = std::function<Rgb(int x, int y)>;

// Draws `pattern` (coordinates relative to the rectangle) on the root window.
void Draw(const std::string& display, int x0, int y0, int w, int h, const Pattern& pattern) {
  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_NE(dpy, nullptr);
  const int screen = DefaultScreen(dpy);
  XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                               ZPixmap, 0, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  ASSERT_NE(image, nullptr);
  image->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(image->bytes_per_line) * h, 1));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = pattern(x, y);
      XPutPixel(image, x, y, (static_cast<unsigned long>(c[0]) << 16) | (c[1] << 8) | c[2]);
    }
  }
  XPutImage(dpy, DefaultRootWindow(dpy), DefaultGC(dpy, screen), image, 0, 0, x0, y0, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  XSync(dpy, False);
  XDestroyImage(image);
  XCloseDisplay(dpy);
}

Rgb At(const Bytes& rgba, int i, int j) {
  const auto* p = &rgba[(static_cast<std::size_t>(j) * kWidth + i) * 4];
  EXPECT_EQ(p[3], 255) << "alpha at " << i << "," << j;
  return {p[0], p[1], p[2]};
}

// Runs against a server with shared memory and one without (XGetImage then).
class X11Mirroring : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!testing::PrivateX::Installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    x_ = std::make_unique<testing::PrivateX>(GetParam() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{"-extension", "MIT-SHM"});
    ASSERT_FALSE(x_->Display().empty()) << "Xvfb did not start";
    Display* dpy = XOpenDisplay(x_->Display().c_str());
    ASSERT_NE(dpy, nullptr);
    EXPECT_EQ(XShmQueryExtension(dpy) == True, GetParam());
    XCloseDisplay(dpy);
    source_ = MakeX11Source(x_->Display());
    ASSERT_NE(source_, nullptr);
  }
  std::unique_ptr<testing::PrivateX> x_;
  std::shared_ptr<ScreenSource> source_;
};

TEST_P(X11Mirroring, ListsTheScreensMonitorWithItsGeometry) {
  const auto monitors = source_->Monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const Json j = MonitorsJson(monitors);
  EXPECT_FALSE(monitors[0].name.empty());
  EXPECT_EQ(j.dump(), R"([{"name":")" + monitors[0].name + R"(","x":0,"y":0,"width":1024,"height":768}])");
}

TEST_P(X11Mirroring, ARegionOfTheScreensSizeIsCopiedPixelForPixel) {
  Draw(x_->Display(), 100, 50, kWidth, kHeight, [](int x, int y) { return Rgb{x % 256, y * 3, (x + y) % 256}; });
  const Bytes rgba = source_->Region(100, 50, kWidth, kHeight);
  ASSERT_EQ(rgba.size(), 86336u);
  for (int j = 0; j < kHeight; j += 5) {
    for (int i = 0; i < kWidth; i += 7)
      ASSERT_EQ(At(rgba, i, j), (Rgb{i % 256, j * 3, (i + j) % 256})) << i << "," << j;
  }
  // The same region again (the shared segment is reused) after the screen changed.
  Draw(x_->Display(), 100, 50, 1, 1, [](int, int) { return Rgb{9, 8, 7}; });
  EXPECT_EQ(At(source_->Region(100, 50, kWidth, kHeight), 0, 0), (Rgb{9, 8, 7}));
}

TEST_P(X11Mirroring, RegionsAreScaledByAreaAverage) {
  // 2:1 down: each output pixel is the rounded mean of a 2 x 2 block.
  // Columns alternate red 0/200, rows blue 0/255: means 100 and 127.5 -> 128.
  Draw(x_->Display(), 0, 0, 2 * kWidth, 2 * kHeight, [](int x, int y) {
    return Rgb{x % 2 == 0 ? 0 : 200, 50, y % 2 == 0 ? 0 : 255};
  });
  const Bytes down = source_->Region(0, 0, 2 * kWidth, 2 * kHeight);
  for (int j = 0; j < kHeight; j += 3) {
    for (int i = 0; i < kWidth; i += 3) ASSERT_EQ(At(down, i, j), (Rgb{100, 50, 128})) << i << "," << j;
  }
  // 1:2 up: each region pixel becomes a 2 x 2 block.
  Draw(x_->Display(), 600, 600, kWidth / 2, kHeight / 2, [](int x, int y) { return Rgb{x, y * 5, 255 - x}; });
  const Bytes up = source_->Region(600, 600, kWidth / 2, kHeight / 2);
  for (int j = 0; j < kHeight; ++j) {
    for (int i = 0; i < kWidth; i += 3)
      ASSERT_EQ(At(up, i, j), (Rgb{i / 2, (j / 2) * 5, 255 - i / 2})) << i << "," << j;
  }
  // 3:2 down: output columns cover 1 then 2 region columns in turn.
  Draw(x_->Display(), 0, 200, 3 * kWidth / 2, kHeight, [](int x, int) { return Rgb{x % 3 == 0 ? 30 : 90, 0, 0}; });
  const Bytes odd = source_->Region(0, 200, 3 * kWidth / 2, kHeight);
  EXPECT_EQ(At(odd, 0, 0)[0], 30);  // column 0
  EXPECT_EQ(At(odd, 1, 0)[0], 90);  // columns 1, 2
  EXPECT_EQ(At(odd, 2, 0)[0], 30);  // column 3
}

TEST_P(X11Mirroring, TheScreensOutsideIsBlackAndEmptyRegionsAreRefused) {
  Draw(x_->Display(), 1024 - 142, 768 - 38, 142, 38, [](int, int) { return Rgb{10, 20, 30}; });
  const Bytes edge = source_->Region(1024 - 142, 768 - 38, kWidth, kHeight);
  EXPECT_EQ(At(edge, 0, 0), (Rgb{10, 20, 30}));
  EXPECT_EQ(At(edge, 141, 37), (Rgb{10, 20, 30}));
  EXPECT_EQ(At(edge, 142, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(At(edge, 0, 38), (Rgb{0, 0, 0}));
  EXPECT_EQ(At(source_->Region(-5000, -5000, 100, 100), 50, 50), (Rgb{0, 0, 0}));
  for (auto [w, h] : {std::pair{0, 76}, {284, 0}, {-1, 76}, {284, -76}}) {
    try {
      source_->Region(0, 0, w, h);
      ADD_FAILURE() << w << "x" << h << " was served";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), EmptyRegionText(0, 0, w, h));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryOrNot, X11Mirroring, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "XShm" : "XGetImage"; });

TEST(ScreenSession, OnlyAnX11DesktopMirrors) {
  struct Case {
    SessionEnvironment env;
    bool x11;
  };
  const Case cases[] = {
      {{":0", "", "x11", ""}, true},
      {{":0", "", "", "x11"}, true},
      {{"", "", "", ""}, false},                    // no display
      {{"", "wayland-0", "wayland", ""}, false},    // Wayland without XWayland
      {{":0", "wayland-0", "wayland", ""}, false},  // XWayland: the root shows X clients only
      {{":0", "", "wayland", "x11"}, false},
      {{":0", "", "x11", "wayland"}, false},  // the toolkit on Wayland
      {{":0", "", "x11", "wayland,x11"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsX11Session(c.env), c.x11)
        << c.env.display << "|" << c.env.waylandDisplay << "|" << c.env.sessionType << "|" << c.env.gdkBackend;
  }
  // Without a display the page gets the fixed answers.
  const auto none = MakeDesktopSource({"", "", "", ""});
  EXPECT_TRUE(none->Monitors().empty());
  EXPECT_THROW(
      try { none->Region(0, 0, kWidth, kHeight); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kUnsupportedText);
        throw;
      },
      std::runtime_error);
  // A display that does not open: the same.
  EXPECT_TRUE(MakeDesktopSource({":999", "", "x11", ""})->Monitors().empty());
}

}  // namespace
}  // namespace veltrix::screen
