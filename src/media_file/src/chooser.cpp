/*
 * Lets the user choose one media file and returns its path, or nullopt when they cancel.
 * PickMediaFile runs on a worker thread: it fetches the active window's handle from the GTK loop,
 * asks the desktop portal over D-Bus, and only if that throws PortalUnavailable has the GTK loop
 * show the toolkit's chooser. It waits on futures that tasks on the GTK loop fulfil, so calling it
 * on that loop would block forever. Both choosers build their filter with the same glob function
 * and return the path as valid UTF-8.
 */
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <cctype>
#include <future>
#include <memory>

#include "veltrix/common/utf8.hpp"
#include "veltrix/media_file/media_file.hpp"

namespace veltrix::media {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// A file name on Linux may hold any bytes, so a path is decoded leniently before it is returned as
// text.
std::string Lossy(const std::string& s) {
  return utf8::DecodeLossy(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Shared by PickWithPortal, on whose stack it lives, and OnResponse. `response` starts at 2, the
// portal's code for a dialog that ended in some other way; only 0 means a choice. `results` holds
// a reference that PickWithPortal releases.
struct Wait {
  GMainLoop* loop = nullptr;
  bool answered = false;
  guint32 response = 2;
  GVariant* results = nullptr;
};

void OnResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* w = static_cast<Wait*>(data);
  // A second signal would overwrite `results` and lose the reference to the first.
  if (w->answered) return;
  w->answered = true;
  g_variant_get(params, "(u@a{sv})", &w->response, &w->results);
  g_main_loop_quit(w->loop);
}

// Returns a floating variant that the builder it is added to takes over, so the caller makes a new
// one for each use. The 0 marks an entry as a glob pattern; 1 would mean a MIME type.
GVariant* Filter(const PickRequest& r) {
  GVariantBuilder globs;
  g_variant_builder_init(&globs, G_VARIANT_TYPE("a(us)"));
  for (const auto& ext : r.extensions) g_variant_builder_add(&globs, "(us)", 0u, CaseInsensitiveGlob(ext).c_str());
  return g_variant_new("(s@a(us))", r.filterName.c_str(), g_variant_builder_end(&globs));
}

}  // namespace

std::string CaseInsensitiveGlob(const std::string& extension) {
  std::string glob = "*.";
  for (char c : extension) {
    // std::isalpha is undefined for negative values, which a plain char may have. Digits are
    // copied as they are: "m4v" becomes "*.[mM]4[vV]".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) != 0) {
      glob += '[';
      glob += static_cast<char>(std::tolower(u));
      glob += static_cast<char>(std::toupper(u));
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

std::optional<std::string> PathFromUri(const std::string& uri) {
  GError* error = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, &error);
  if (path == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string out = path;
  g_free(path);
  return out;
}

std::optional<std::string> PickWithPortal(const PickRequest& request, const PortalOptions& options) {
  GError* error = nullptr;
  // The session bus connection is shared within the process, and the unref below gives back only
  // this call's reference. For an explicit address, the MESSAGE_BUS_CONNECTION flag is needed to
  // get the unique name used further down.
  GDBusConnection* raw = options.busAddress.empty()
                             ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                             : g_dbus_connection_new_for_address_sync(
                                   options.busAddress.c_str(),
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &error);
  if (raw == nullptr) {
    std::string why = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    throw PortalUnavailable(why);
  }
  std::unique_ptr<GDBusConnection, void (*)(GDBusConnection*)> bus(raw, [](GDBusConnection* c) { g_object_unref(c); });

  // The request's object path is known before the call, so the answer cannot
  // come before we listen for it.
  static std::atomic<unsigned> counter{0};
  // Counted atomically, so that calls on different threads never share a token and with it a
  // request path.
  const std::string token = "veltrix" + std::to_string(++counter);
  // The portal derives the path from the caller's name: ":1.42" becomes "1_42", so the first
  // request is /org/freedesktop/portal/desktop/request/1_42/veltrix1.
  std::string sender = g_dbus_connection_get_unique_name(bus.get()) + 1;  // without ':'
  for (char& c : sender) c = c == '.' ? '_' : c;
  const std::string handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;

  // GDBus delivers a signal to the context that was the thread's default when it was subscribed.
  // Pushing a private one first makes OnResponse run on this thread, inside the loop below, so
  // `wait` needs no lock.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Wait wait;
  wait.loop = g_main_loop_new(context, FALSE);
  const guint subscription =
      g_dbus_connection_signal_subscribe(bus.get(), kPortal, "org.freedesktop.portal.Request", "Response",
                                         handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &wait, nullptr);
  // Has to run exactly once on each way out after the subscription, and before `wait` goes out of
  // scope, since OnResponse holds a pointer to it.
  auto finish = [&] {
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    g_main_loop_unref(wait.loop);
    g_main_context_pop_thread_default(context);
    // Drain what the unsubscription queued before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
  };

  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&opts, "{sv}", "directory", g_variant_new_boolean(FALSE));
  GVariantBuilder filters;
  g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
  g_variant_builder_add_value(&filters, Filter(request));
  g_variant_builder_add(&opts, "{sv}", "filters", g_variant_builder_end(&filters));
  g_variant_builder_add(&opts, "{sv}", "current_filter", Filter(request));
  // The 5000 ms limit only the wait for the request handle, which the portal returns at once; the
  // choice itself comes later as the Response signal.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kPortal, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
      g_variant_new("(ss@a{sv})", options.parentWindow.c_str(), request.title.c_str(), g_variant_builder_end(&opts)),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Any failure of the call, a time-out included, counts as a missing portal and leads
  // PickMediaFile to the GTK dialog.
  if (reply == nullptr) {
    std::string why = error->message;
    g_clear_error(&error);
    finish();
    throw PortalUnavailable(why);
  }
  g_variant_unref(reply);
  // The person may take as long as they like.
  if (!wait.answered) g_main_loop_run(wait.loop);
  std::optional<std::string> chosen;
  // Cancelling returns nullopt and does not throw, so the user is not shown a second dialog.
  if (wait.response == 0 && wait.results != nullptr) {
    const gchar** uris = nullptr;
    // "^a&s" allocates only the array; the strings belong to `results`, which must therefore be
    // released after the path has been copied.
    if (g_variant_lookup(wait.results, "uris", "^a&s", &uris) && uris != nullptr && uris[0] != nullptr) {
      if (auto path = PathFromUri(uris[0])) chosen = Lossy(*path);
    }
    g_free(static_cast<gpointer>(uris));
  }
  if (wait.results != nullptr) g_variant_unref(wait.results);
  finish();
  return chosen;
}

bool HasDesktopApplication() { return g_application_get_default() != nullptr; }

std::string ActiveWindowHandle() {
#ifdef GDK_WINDOWING_X11
  // Touches GTK state, so it belongs on the GTK loop. Without an application, an active window or
  // X11 the handle is empty, and the portal's dialog then has no parent.
  auto* app = GTK_APPLICATION(g_application_get_default());
  GtkWindow* window = app != nullptr ? gtk_application_get_active_window(app) : nullptr;
  GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    // Enough for "x11:", 16 hex digits and the terminating zero, 21 bytes in all.
    char buf[32];
    g_snprintf(buf, sizeof buf, "x11:%lx", static_cast<unsigned long>(gdk_x11_window_get_xid(gdk)));
    return buf;
  }
#endif
  return "";
}

void ShowGtkChooser(const PickRequest& request, std::function<void(std::optional<std::string>)> done) {
  auto* app = G_IS_APPLICATION(g_application_get_default()) ? GTK_APPLICATION(g_application_get_default()) : nullptr;
  GtkWindow* parent = app != nullptr ? gtk_application_get_active_window(app) : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, request.filterName.c_str());
  for (const auto& ext : request.extensions) gtk_file_filter_add_pattern(filter, CaseInsensitiveGlob(ext).c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The dialog outlives this function, so the callback moves to the heap. The response handler
  // takes ownership and deletes it, which relies on one response per dialog.
  auto* callback = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
                         static_cast<std::function<void(std::optional<std::string>)>*>(data));
                     std::optional<std::string> chosen;
                     // Any other response leaves `chosen` empty, but the callback still runs;
                     // PickMediaFile would otherwise wait forever.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         chosen = Lossy(path);
                         g_free(path);
                       }
                     }
                     // Released once GTK has finished the response: unreffed inside it, a
                     // cancelled chooser destroyed its own dialog mid-signal and GTK aborted.
                     g_idle_add(
                         +[](gpointer p) {
                           g_object_unref(p);
                           return G_SOURCE_REMOVE;
                         },
                         d);
                     (*cb)(std::move(chosen));
                   }),
                   callback);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

std::optional<std::string> PickMediaFile(const UiPoster& postToUi, PortalOptions portal) {
  const PickRequest request;
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto parent = std::make_shared<std::promise<std::string>>();
  postToUi([parent] { parent->set_value(ActiveWindowHandle()); });
  portal.parentWindow = parent->get_future().get();
  try {
    // Returns for a choice and for a cancel alike; only PortalUnavailable goes on to the GTK
    // dialog.
    return PickWithPortal(request, portal);
  } catch (const PortalUnavailable&) {
    // No portal on this desktop: the toolkit's own dialog.
  }
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  // The task returns once the dialog is shown; `done` is fulfilled later by the response, and the
  // captured copies keep it alive until then.
  postToUi([request, done] {
    ShowGtkChooser(request, [done](std::optional<std::string> path) { done->set_value(std::move(path)); });
  });
  return done->get_future().get();
}

}  // namespace veltrix::media
