// The portal client against a portal of our own on a private bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "private_bus.hpp"
#include "veltrix/media_file/media_file.hpp"

namespace veltrix::media {
namespace {

using namespace std::chrono_literals;

// Must agree with OnCall, which takes the options as argument 2 and replies with one object path.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>)";

// Answers OpenFile at once, sending Response before the method's reply: a
// client that subscribed late never hears it.
class FakePortal {
 public:
  // Returns only once Run has set ready_, after its request for the portal's name, so a client
  // started next does not race the set-up.
  FakePortal(const std::string& address, guint32 response, std::string uri)
      : response_(response), uri_(std::move(uri)) {
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return ready_; });
  }
  // Ending the loop lets Run clean up on its own thread; the join waits for that, so no callback
  // can use this object afterwards.
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // The result is borrowed: Run drops the reference when the portal is destroyed, so read it while
  // the portal lives. It is null until a call has come in.
  GVariant* Request() {
    std::lock_guard lock(m_);
    return request_;
  }

 private:
  // Runs on the portal's thread. It rebuilds the request path that a client can work out
  // beforehand from its bus name and token, which is what makes subscribing before the call
  // possible.
  static void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar* token = "";
    GVariant* options = g_variant_get_child_value(params, 2);
    g_variant_lookup(options, "handle_token", "&s", &token);
    // Skips the leading colon of the unique name, then swaps dots for underscores: ":1.5" with
    // token "t" gives a path ending in "/request/1_5/t".
    std::string s = sender + 1;
    for (char& c : s) c = c == '.' ? '_' : c;
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
    // Released only now because token points into the options and was needed for the handle.
    g_variant_unref(options);
    {
      std::lock_guard lock(self->m_);
      // The parameters belong to the invocation, so a reference of our own keeps them readable
      // after the call is answered.
      self->request_ = g_variant_ref(params);
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!self->uri_.empty()) {
      const gchar* uris[] = {self->uri_.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    }
    // With no destination the signal is broadcast, and the bus passes it only to clients whose
    // subscription already matches.
    g_dbus_connection_emit_signal(bus, nullptr, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", self->response_, g_variant_builder_end(&results)),
                                  nullptr);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
  }

  void Run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // Pushed before the object is registered, because GDBus delivers method calls to the context
    // that is the thread's default at registration. Without it OnCall would wait on the global
    // context, which nothing runs here.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The name is requested after the object is registered, so a client that finds the name also
    // finds the object behind it.
    GVariant* owned =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(m_);
      ready_ = true;
      cv_.notify_all();
    }
    g_main_loop_run(loop_);
    // Closing the connection gives up the name on the bus, so a later portal can take it, or a
    // test can find it without an owner.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
    // Needs no lock: the loop has ended and the connection is closed, so OnCall no longer runs.
    if (request_ != nullptr) g_variant_unref(request_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  guint32 response_;
  std::string uri_;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  GVariant* request_ = nullptr;
  // Created on the portal's thread before ready_ is set; the constructor's wait on ready_ is what
  // lets the destructor use it from another thread.
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

std::optional<std::string> PickWithin(const std::string& address, std::chrono::seconds limit = 10s) {
  // The pick blocks until it is answered, so it runs on a thread of its own where the wait can be
  // bounded.
  auto pick = std::async(std::launch::async, [&] { return PickWithPortal(PickRequest{}, {address, "x11:1a"}); });
  // Generous bound: only a client that missed the answer waits this long.
  if (pick.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer heard";
    // Returning instead would hang, because the destructor of a future from std::async waits for
    // its thread.
    std::_Exit(1);  // the pick thread waits forever
  }
  return pick.get();
}

TEST(MediaPortal, ReturnsTheChosenPathAndSendsTitleAndFilter) {
  testing::PrivateBus bus;
  FakePortal portal(bus.Address(), 0, "file:///home/ana/Clips%20%C3%A9/loop.MP4");
  // The escapes are decoded as bytes: %20 is a space, and %C3%A9 together form the UTF-8 "é".
  EXPECT_EQ(PickWithin(bus.Address()), "/home/ana/Clips é/loop.MP4");

  GVariant* request = portal.Request();
  ASSERT_NE(request, nullptr);
  const gchar *parent = nullptr, *title = nullptr;
  GVariant* options = nullptr;
  // The "&s" strings point into the request and are not freed; "@a{sv}" hands over a reference,
  // released at the end.
  g_variant_get(request, "(&s&s@a{sv})", &parent, &title, &options);
  EXPECT_STREQ(parent, "x11:1a");
  EXPECT_STREQ(title, "选择视频 / GIF / 图片");
  // Both start as TRUE, so the FALSE checks prove that the values came from the options.
  gboolean multiple = TRUE, directory = TRUE;
  EXPECT_TRUE(g_variant_lookup(options, "multiple", "b", &multiple));
  EXPECT_FALSE(multiple);
  EXPECT_TRUE(g_variant_lookup(options, "directory", "b", &directory));
  EXPECT_FALSE(directory);
  GVariant* filters = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"));
  ASSERT_NE(filters, nullptr);
  // Printing without type annotations gives plain 0 instead of "uint32 0". One comparison then
  // covers the name, the patterns and their order.
  gchar* text = g_variant_print(filters, FALSE);
  EXPECT_STREQ(text,
               "[('视频 / 图片', [(0, '*.[mM][pP]4'), (0, '*.[wW][eE][bB][mM]'), (0, '*.[mM][kK][vV]'), "
               "(0, '*.[mM][oO][vV]'), (0, '*.[aA][vV][iI]'), (0, '*.[mM]4[vV]'), (0, '*.[gG][iI][fF]'), "
               "(0, '*.[pP][nN][gG]'), (0, '*.[jJ][pP][gG]'), (0, '*.[jJ][pP][eE][gG]'), "
               "(0, '*.[wW][eE][bB][pP]'), (0, '*.[bB][mM][pP]')])]");
  g_free(text);
  g_variant_unref(filters);
  g_variant_unref(options);
}

TEST(MediaPortal, CancelGivesNullAndNoPortalFallsBack) {
  testing::PrivateBus bus;
  {
    // Response 1 means the person cancelled. The braces destroy this portal before the next one
    // asks for the same name.
    FakePortal cancelled(bus.Address(), 1, "");
    EXPECT_EQ(PickWithin(bus.Address()), std::nullopt);
  }
  {
    // A URI is sent along with response 2 to show that the code decides: the URI must not be
    // returned.
    FakePortal failed(bus.Address(), 2, "file:///ignored.png");
    EXPECT_EQ(PickWithin(bus.Address()), std::nullopt);
  }
  // Nobody owns the portal's name now: the caller is told, to use the toolkit's dialog.
  EXPECT_THROW(PickWithPortal(PickRequest{}, {bus.Address(), ""}), PortalUnavailable);
  // Here there is no bus to connect to at all, and it must be reported in the same way as a bus
  // without a portal.
  EXPECT_THROW(PickWithPortal(PickRequest{}, {"unix:path=/nonexistent/bus", ""}), PortalUnavailable);
}

}  // namespace
}  // namespace veltrix::media
