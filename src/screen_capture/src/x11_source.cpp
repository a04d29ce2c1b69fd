// Mirroring on an X11 desktop: monitors from RandR, regions from the root
// window through shared memory (XShm) or, where that is missing, XGetImage.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "veltrix/screen_capture/screen_capture.hpp"
// After our headers: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // XESetError
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace veltrix::screen {

namespace {

// Errors on our connections, counted here instead of reaching the
// process-wide handler (GTK's, in the window).
std::atomic<int> errorCount{0};

int CountError(Display*, xError*, XExtCodes*, int*) {
  ++errorCount;
  return 1;  // handled
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class X11Source final : public ScreenSource {
 public:
  X11Source(Display* dpy, bool useShm) : dpy_(dpy) {
    // A private extension record gives this connection an error hook of its own.
    if (XExtCodes* codes = XAddExtension(dpy_)) XESetError(dpy_, codes->extension, &CountError);
    root_ = DefaultRootWindow(dpy_);
    shm_ = useShm && XShmQueryExtension(dpy_) == True;
  }
  ~X11Source() override {
    DropShm();
    XCloseDisplay(dpy_);
  }
  X11Source(const X11Source&) = delete;
  X11Source& operator=(const X11Source&) = delete;

  std::vector<Monitor> Monitors() override {
    std::lock_guard lock(m_);
    std::vector<Monitor> list;
    int event = 0, error = 0, major = 0, minor = 0;
    if (XRRQueryExtension(dpy_, &event, &error) == True && XRRQueryVersion(dpy_, &major, &minor) != 0 &&
        (major > 1 || (major == 1 && minor >= 5))) {
      int n = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root_, True, &n);
      for (int i = 0; i < n; ++i) {
        char* name = XGetAtomName(dpy_, monitors[i].name);
        list.push_back(
            {name != nullptr ? name : "", monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height});
        if (name != nullptr) XFree(name);
      }
      if (monitors != nullptr) XRRFreeMonitors(monitors);
    }
    if (list.empty()) {
      // Without RandR 1.5 the screen is one monitor.
      list.push_back(
          {"screen", 0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))});
    }
    return list;
  }

  Bytes Region(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) override {
    if (w <= 0 || h <= 0) throw std::runtime_error(EmptyRegionText(x, y, w, h));
    std::lock_guard lock(m_);
    const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_));
    const int sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
    // The part of the region on the screen; the rest stays black.
    const std::int64_t cx0 = std::max<std::int64_t>(x, 0), cy0 = std::max<std::int64_t>(y, 0);
    const std::int64_t cx1 = std::min<std::int64_t>(std::int64_t{x} + w, sw);
    const std::int64_t cy1 = std::min<std::int64_t>(std::int64_t{y} + h, sh);
    Bytes out(static_cast<std::size_t>(kWidth) * kHeight * 4, 0);
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    if (cx0 >= cx1 || cy0 >= cy1) return out;
    const int gw = static_cast<int>(cx1 - cx0), gh = static_cast<int>(cy1 - cy0);
    XImage* image = Grab(static_cast<int>(cx0), static_cast<int>(cy0), gw, gh);
    if (image == nullptr) throw std::runtime_error("屏幕截取失败");
    Pixels pixels{image, static_cast<int>(cx0 - x), static_cast<int>(cy0 - y)};
    ScaleAreaAverage(pixels, w, h, out);
    if (image != shmImage_) XDestroyImage(image);
    return out;
  }

 private:
  // A grabbed part of the region: image pixel (0,0) is region pixel (dx,dy).
  struct Pixels {
    XImage* image;
    int dx, dy;
  };

  XImage* Grab(int x, int y, int w, int h) {
    if (shm_) {
      // The page asks for the same region frame after frame: one segment
      // per size, made again when the size changes.
      if (shmImage_ == nullptr || shmImage_->width != w || shmImage_->height != h) {
        DropShm();
        if (!MakeShm(w, h)) shm_ = false;
      }
      if (shm_) {
        const int before = errorCount;
        if (XShmGetImage(dpy_, root_, shmImage_, x, y, AllPlanes) == True) {
          XSync(dpy_, False);
          if (errorCount == before) return shmImage_;
        }
        shm_ = false;  // a remote display, say: plain requests from now on
        DropShm();
      }
    }
    const int before = errorCount;
    XImage* image =
        XGetImage(dpy_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    XSync(dpy_, False);
    if (errorCount != before && image != nullptr) {
      XDestroyImage(image);
      return nullptr;
    }
    return image;
  }

  bool MakeShm(int w, int h) {
    const int screen = DefaultScreen(dpy_);
    shmImage_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), static_cast<unsigned>(DefaultDepth(dpy_, screen)),
                                ZPixmap, nullptr, &shmInfo_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (shmImage_ == nullptr) return false;
    shmInfo_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shmImage_->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shmInfo_.shmid < 0) {
      XDestroyImage(shmImage_);
      shmImage_ = nullptr;
      return false;
    }
    shmInfo_.shmaddr = shmImage_->data = static_cast<char*>(shmat(shmInfo_.shmid, nullptr, 0));
    shmInfo_.readOnly = False;
    const int before = errorCount;
    const bool attached = XShmAttach(dpy_, &shmInfo_) == True;
    XSync(dpy_, False);
    // Marked for removal now: it goes when both sides have detached.
    shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    if (!attached || errorCount != before) {
      shmdt(shmInfo_.shmaddr);
      shmImage_->data = nullptr;
      XDestroyImage(shmImage_);
      shmImage_ = nullptr;
      return false;
    }
    return true;
  }
  void DropShm() {
    if (shmImage_ == nullptr) return;
    XShmDetach(dpy_, &shmInfo_);
    XSync(dpy_, False);
    shmdt(shmInfo_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
  }

  // Region (w x h) to 284 x 76: each output pixel is the rounded mean of the
  // region pixels whose columns are floor(i*w/284) .. floor((i+1)*w/284)-1
  // (at least one), rows likewise; smaller regions so repeat pixels.
  static void ScaleAreaAverage(const Pixels& p, std::int32_t w, std::int32_t h, Bytes& out) {
    const XImage* img = p.image;
    const unsigned long masks[3] = {img->red_mask, img->green_mask, img->blue_mask};
    int shift[3], bits[3];
    for (int c = 0; c < 3; ++c) {
      shift[c] = std::countr_zero(masks[c]);
      bits[c] = std::popcount(masks[c]);
    }
    auto channel = [&](unsigned long pixel, int c) -> std::uint32_t {
      const auto v = static_cast<std::uint32_t>((pixel & masks[c]) >> shift[c]);
      return bits[c] >= 8 ? v >> (bits[c] - 8) : (bits[c] > 0 ? v * 255 / ((1u << bits[c]) - 1) : 0);
    };
    const bool direct32 = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
    auto pixelAt = [&](int ix, int iy) -> unsigned long {
      if (direct32) {
        std::uint32_t v = 0;
        std::memcpy(
            &v, img->data + static_cast<std::ptrdiff_t>(iy) * img->bytes_per_line + static_cast<std::ptrdiff_t>(ix) * 4,
            4);
        return v;
      }
      return XGetPixel(const_cast<XImage*>(img), ix, iy);
    };
    for (int j = 0; j < kHeight; ++j) {
      const auto r0 = static_cast<std::int64_t>(j) * h / kHeight;
      const auto r1 = std::max<std::int64_t>(static_cast<std::int64_t>(j + 1) * h / kHeight, r0 + 1);
      for (int i = 0; i < kWidth; ++i) {
        const auto c0 = static_cast<std::int64_t>(i) * w / kWidth;
        const auto c1 = std::max<std::int64_t>(static_cast<std::int64_t>(i + 1) * w / kWidth, c0 + 1);
        std::uint64_t sum[3] = {0, 0, 0};
        for (auto r = r0; r < r1; ++r) {
          const auto iy = r - p.dy;
          if (iy < 0 || iy >= img->height) continue;  // off screen: black
          for (auto c = c0; c < c1; ++c) {
            const auto ix = c - p.dx;
            if (ix < 0 || ix >= img->width) continue;
            const unsigned long px = pixelAt(static_cast<int>(ix), static_cast<int>(iy));
            for (int k = 0; k < 3; ++k) sum[k] += channel(px, k);
          }
        }
        const auto n = static_cast<std::uint64_t>((r1 - r0) * (c1 - c0));
        auto* o = &out[(static_cast<std::size_t>(j) * kWidth + i) * 4];
        for (int k = 0; k < 3; ++k) o[k] = static_cast<std::uint8_t>((sum[k] + n / 2) / n);
      }
    }
  }

  std::mutex m_;
  Display* dpy_;
  Window root_;
  bool shm_ = false;
  XImage* shmImage_ = nullptr;
  XShmSegmentInfo shmInfo_{};
};

}  // namespace

std::string EmptyRegionText(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  return "屏幕区域无效：" + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "×" +
         std::to_string(h);
}

bool IsX11Session(const SessionEnvironment& env) {
  if (env.display.empty()) return false;
  // XWayland's root window shows only X clients, not the desktop.
  if (!env.waylandDisplay.empty() || env.sessionType == "wayland") return false;
  return env.gdkBackend.rfind("wayland", 0) != 0;
}

SessionEnvironment SessionEnvironment::FromProcess() {
  return {Getenv("DISPLAY"), Getenv("WAYLAND_DISPLAY"), Getenv("XDG_SESSION_TYPE"), Getenv("GDK_BACKEND")};
}

std::shared_ptr<ScreenSource> MakeX11Source(const std::string& display, bool useShm) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return nullptr;
  return std::make_shared<X11Source>(dpy, useShm);
}

std::shared_ptr<ScreenSource> MakeDesktopSource(const SessionEnvironment& env) {
  if (IsX11Session(env)) {
    if (auto source = MakeX11Source(env.display)) return source;
  }
  return MakeUnavailableSource();
}

}  // namespace veltrix::screen
