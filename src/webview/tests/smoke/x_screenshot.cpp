// Writes the X display's root window as PNG: the smoke test's screenshot,
// taken from the display the app draws on. With --lit it prints how many
// pixels are not black instead (0: nothing is shown on the display).
//   veltrix_x_screenshot <out.png> | --lit
#include <gdk/gdk.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veltrix_x_screenshot <out.png>\n");
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root);
  const int h = gdk_window_get_height(root);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
  if (shot == nullptr) {
    std::fprintf(stderr, "cannot read the display\n");
    return 1;
  }
  if (std::string(argv[1]) == "--lit") {
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    long lit = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guchar* p = px + y * stride + x * channels;
        if (p[0] != 0 || p[1] != 0 || p[2] != 0) ++lit;
      }
    }
    std::printf("%ld\n", lit);
    g_object_unref(shot);
    return 0;
  }
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_object_unref(shot);
  return 0;
}
