// pick_media_file with no portal on the bus: the toolkit's chooser, shown on
// a private Xvfb and answered through GTK's own dialog API.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "private_bus.hpp"
#include "private_x.hpp"
#include "veltrix/media_file/media_file.hpp"

// Fontconfig's caches, made when GTK first draws text, live as long as the process.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name LeakSanitizer looks up
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace veltrix::media {
namespace {

using namespace std::chrono_literals;

// The chooser dialog once it is on the screen (the loop runs meanwhile), or
// nullptr after a generous 10 s that only a dialog never shown exceeds.
GtkFileChooserDialog* ShownChooser() {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooserDialog* found = nullptr;
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
        found = GTK_FILE_CHOOSER_DIALOG(w->data);
      }
    }
    g_list_free(windows);
    if (found != nullptr) return found;
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

// Selects `path` in the chooser as a person would, then accepts it. The
// selection lands once the folder is loaded.
void Choose(GtkFileChooserDialog* dialog, const std::string& path) {
  ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path.c_str()));
  for (int i = 0; i < 2000; ++i) {
    gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool selected = now != nullptr && path == now;
    g_free(now);
    if (selected) break;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

bool Accepts(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info) == TRUE;
}

class GtkChooserFallback : public ::testing::Test {
 protected:
  // GTK opens its display once per process: one X server for the suite.
  static void SetUpTestSuite() {
    if (!testing::PrivateX::Installed()) return;
    x_ = new testing::PrivateX();
    bus_ = new testing::PrivateBus();
    setenv("DISPLAY", x_->Display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);  // a bus without a portal
    setenv("NO_AT_BRIDGE", "1", 1);
    // GTK would save the chooser's settings through dconf, which the private bus starts as a
    // service that outlives the test and holds its output open (CTest then waits for it).
    setenv("GSETTINGS_BACKEND", "memory", 1);
    gtkReady_ = !x_->Display().empty() && gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    // GLib ends a process whose session bus goes away, unless told not to.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    delete bus_;
    delete x_;
  }
  void SetUp() override {
    if (!testing::PrivateX::Installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(gtkReady_) << "Xvfb or GTK did not start";
  }

  // pick_media_file on a worker, the UI loop here; `answer` plays the person.
  std::optional<std::string> Pick(const std::function<void(GtkFileChooserDialog*)>& answer) {
    std::promise<std::optional<std::string>> result;
    auto chosen = result.get_future();
    std::thread worker([&] {
      result.set_value(PickMediaFile(
          [](std::function<void()> task) {
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer t) {
                  (*static_cast<std::function<void()>*>(t))();
                  return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(task)),
                [](gpointer t) { delete static_cast<std::function<void()>*>(t); });
          },
          {bus_->Address(), ""}));
    });
    GtkFileChooserDialog* dialog = ShownChooser();
    EXPECT_NE(dialog, nullptr) << "no chooser was shown";
    if (dialog != nullptr) answer(dialog);
    while (chosen.wait_for(1ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    worker.join();
    return chosen.get();
  }

  static inline testing::PrivateX* x_ = nullptr;
  static inline testing::PrivateBus* bus_ = nullptr;
  static inline bool gtkReady_ = false;
};

TEST_F(GtkChooserFallback, ShowsTheTitleAndFilterAndReturnsTheChosenFile) {
  const std::string path = "/tmp/veltrix-chooser-CLIP.MP4";
  std::ofstream(path) << "v";
  const auto chosen = Pick([&](GtkFileChooserDialog* dialog) {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "选择视频 / GIF / 图片");
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dialog));
    ASSERT_EQ(g_slist_length(filters), 1u);
    auto* filter = GTK_FILE_FILTER(filters->data);
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "视频 / 图片");
    for (const char* name : {"a.mp4", "A.MP4", "b.webm", "c.mkv", "d.mov", "e.avi", "f.m4v", "g.GIF", "h.png", "i.jpg",
                             "j.Jpeg", "k.webp", "l.bmp"}) {
      EXPECT_TRUE(Accepts(filter, name)) << name;
    }
    for (const char* name : {"a.mp3", "b.txt", "mp4", "c.pngx"}) EXPECT_FALSE(Accepts(filter, name)) << name;
    Choose(dialog, path);
  });
  EXPECT_EQ(chosen, path);
  std::remove(path.c_str());
}

TEST_F(GtkChooserFallback, ACancelGivesNothingAndTheNextChooserStillWorks) {
  const std::string path = "/tmp/veltrix-chooser-again.png";
  std::ofstream(path) << "v";
  EXPECT_EQ(Pick([](GtkFileChooserDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); }),
            std::nullopt);
  for (int round = 0; round < 2; ++round) {
    const auto chosen = Pick([&](GtkFileChooserDialog* dialog) { Choose(dialog, path); });
    EXPECT_EQ(chosen, path) << "round " << round;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace veltrix::media
