// Writes the X display's root window as PNG: the smoke test's screenshot,
// taken from the display the app draws on.
//   veltrix_x_screenshot <out.png>
#include <gdk/gdk.h>

#include <cstdio>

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
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
    return 1;
  }
  g_object_unref(shot);
  return 0;
}
