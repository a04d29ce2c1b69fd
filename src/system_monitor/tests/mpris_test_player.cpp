// A media player for tests: owns org.mpris.MediaPlayer2.<name> on the bus at
// <address>, answers Properties.GetAll/Get for its Player interface, and takes
// commands on standard input ("status Paused", "title X", "artists A|B"),
// announcing each change with PropertiesChanged. Prints "ready" once named.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both OnCall and the queued commands work on this through the default main context, which one
// thread at a time owns, so it has no lock.
struct Player {
  std::string status, title;
  std::vector<std::string> artists;
  GDBusConnection* bus = nullptr;
};

// Returns a floating reference, which the enclosing builder takes over.
GVariant* Metadata(const Player& p) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(p.title.c_str()));
  std::vector<const gchar*> artists;
  for (const auto& a : p.artists) artists.push_back(a.c_str());
  // The length -1 below makes GLib count up to this null, so it is needed even when there are no
  // artists.
  artists.push_back(nullptr);
  g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists.data(), -1));
  return g_variant_builder_end(&b);
}

GVariant* Properties(const Player& p) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "PlaybackStatus", g_variant_new_string(p.status.c_str()));
  g_variant_builder_add(&b, "{sv}", "Metadata", Metadata(p));
  return g_variant_builder_end(&b);
}

// GDBus dispatches by this description: a call reaches OnCall when its method and argument types
// match what is listed here.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>)";

// Looks at neither the method nor its arguments: the answer is the full property map, built from
// the state at that moment.
void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer data) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sv})", Properties(*static_cast<Player*>(data))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s ADDRESS NAME STATUS TITLE ARTISTS(|-separated)\n", argv[0]);
    return 2;
  }
  Player p{argv[3], argv[4], {}, nullptr};
  // "Bo|Cy" pushes "Bo", leaves "Cy", then finds no bar, pushes "Cy" and ends. An empty argument
  // gives an empty list, and a trailing bar adds no empty artist.
  for (std::string rest = argv[5]; !rest.empty();) {
    const auto bar = rest.find('|');
    p.artists.push_back(rest.substr(0, bar));
    rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
  }
  // The message-bus flag makes GDBus say Hello to the bus, which is what gives the connection its
  // unique name; the client flag makes it authenticate.
  p.bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (p.bus == nullptr) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable{OnCall, nullptr, nullptr, {}};
  // Registered before the name is requested, so whoever sees the name appear finds the object
  // already there.
  g_dbus_connection_register_object(p.bus, "/org/mpris/MediaPlayer2", node->interfaces[0], &vtable, &p, nullptr,
                                    nullptr);
  const std::string name = std::string("org.mpris.MediaPlayer2.") + argv[2];
  GVariant* owned = g_dbus_connection_call_sync(
      p.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (owned == nullptr) return 1;
  g_variant_unref(owned);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // getline blocks, so it has a thread of its own while the loop answers bus calls.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // "title " gives the command "title" with an empty value, which is how a test clears the
      // title; a line without a space is a command with an empty value too.
      const auto space = line.find(' ');
      const std::string cmd = line.substr(0, space), arg = space == std::string::npos ? "" : line.substr(space + 1);
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer d) {
            auto* c = static_cast<std::pair<Player*, std::pair<std::string, std::string>>*>(d);
            Player& pl = *c->first;
            const auto& [what, value] = c->second;
            if (what == "status") pl.status = value;
            if (what == "title") pl.title = value;
            if (what == "artists") pl.artists = {value};
            GVariantBuilder changed;
            g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
            if (what == "status") {
              g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(pl.status.c_str()));
            } else {
              // Title and artists both live inside Metadata, so a change to one sends the whole
              // map again.
              g_variant_builder_add(&changed, "{sv}", "Metadata", Metadata(pl));
            }
            g_dbus_connection_emit_signal(
                pl.bus, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}@as)", "org.mpris.MediaPlayer2.Player", &changed, g_variant_new_strv(nullptr, 0)),
                nullptr);
            // Emitting only queues the signal. Flushing before "done" means that a test returning
            // from Set() knows the signal has left this process.
            g_dbus_connection_flush_sync(pl.bus, nullptr, nullptr);
            std::printf("done\n");
            std::fflush(stdout);
            return G_SOURCE_REMOVE;
          },
          new std::pair<Player*, std::pair<std::string, std::string>>(&p, {cmd, arg}),
          [](gpointer d) { delete static_cast<std::pair<Player*, std::pair<std::string, std::string>>*>(d); });
    }
    // End of input is the regular way out: the loop stops and main goes on to join this thread.
    g_main_loop_quit(loop);
  });
  std::printf("ready\n");
  // Standard output to a pipe is fully buffered, so without the flush the parent would wait in
  // vain. Calls that arrive before the loop runs stay queued.
  std::fflush(stdout);
  g_main_loop_run(loop);
  // The thread uses p and loop by reference, and destroying a joinable std::thread terminates the
  // program.
  input.join();
  return 0;
}
