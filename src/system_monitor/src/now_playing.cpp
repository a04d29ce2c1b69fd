/*
 * Tracks the media players on a D-Bus session bus through GIO and reduces them to one record of
 * what is playing. The constructor connects and starts a thread with its own main context; there
 * the signal handlers and call replies run, and they alone change the player table. Names lead to
 * Owned(), which registers a player and has Fetch() ask for its properties; replies and later
 * signals both end in Apply(). Readers take the same mutex and choose from the table, and the
 * destructor stops the loop and joins the thread before anything it uses is released.
 */
#include "veltrix/system_monitor/now_playing.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace veltrix::sysmon {

// Goes over the map once for each status, so a playing entry late in the map still beats a paused
// one early in it. The order within a status is that of the key text: ":1.10" comes before ":1.9".
std::optional<NowPlaying> ChooseNowPlaying(const std::map<std::string, PlayerState>& players) {
  for (const char* wanted : {"Playing", "Paused"}) {
    for (const auto& [name, p] : players) {
      if (p.status != wanted || p.title.empty()) continue;
      std::string artist;
      // The separator depends on what has been gathered so far: {"A", "B"} gives "A, B", and {"",
      // "B"} gives "B" without a leading comma.
      for (const auto& a : p.artists) artist += (artist.empty() ? "" : ", ") + a;
      return NowPlaying{p.title, artist, p.status == "Playing"};
    }
  }
  return std::nullopt;
}

Json NowPlayingJson(const std::optional<NowPlaying>& record) {
  if (!record) return nullptr;
  return Json{{"title", record->title}, {"artist", record->artist}, {"playing", record->playing}};
}

namespace {

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
// Every call to a player is bounded: a frozen one must not pile up calls.
constexpr int kCallLimitMs = 250;

}  // namespace

// The mutex guards the two maps. The three GLib pointers are set before the thread starts and
// released after it is joined, so they are read without it.
struct NowPlayingWatcher::Impl {
  mutable std::mutex m;
  // Signals carry the sender's unique name, so this key lets a PropertiesChanged signal find its
  // player directly. Having an entry here is also what marks a sender as a known player.
  std::map<std::string, PlayerState> players;  // by unique bus name
  std::map<std::string, std::string> owners;   // well-known name -> unique name

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;

  // Applies Metadata and PlaybackStatus from a property dictionary.
  void Apply(const std::string& owner, GVariant* props) {
    std::lock_guard lock(m);
    auto& p = players[owner];
    const gchar* status = nullptr;
    // A change signal carries only what changed, so a missing status keeps the old one. "&s" lends
    // a pointer into the variant; the assignment copies the text before the caller releases props.
    if (g_variant_lookup(props, "PlaybackStatus", "&s", &status)) p.status = status;
    if (GVariant* meta = g_variant_lookup_value(props, "Metadata", G_VARIANT_TYPE_VARDICT)) {
      const gchar* title = nullptr;
      // Metadata replaces the previous track as a whole: without a title the old one is cleared,
      // and ChooseNowPlaying() then passes over this player.
      p.title = g_variant_lookup(meta, "xesam:title", "&s", &title) ? title : "";
      p.artists.clear();
      if (GVariant* artists = g_variant_lookup_value(meta, "xesam:artist", G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        // Only the array is ours to free; the strings belong to the variant, so they are copied
        // before it is released.
        const gchar** list = g_variant_get_strv(artists, &n);
        for (gsize i = 0; i < n; ++i) p.artists.emplace_back(list[i]);
        g_free(static_cast<gpointer>(list));
        g_variant_unref(artists);
      }
      g_variant_unref(meta);
    }
  }

  // Asks a player (by unique name) for everything once; signals do the rest.
  void Fetch(const std::string& owner) {
    // The reply is dispatched on the context of the thread that made the call, which is the
    // watcher's own. The heap pair carries the owner's name to it, and the unique_ptr in the
    // callback frees the pair on the failure path too.
    g_dbus_connection_call(
        bus, owner.c_str(), kPath, "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kPlayer),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::pair<Impl*, std::string>> ctx(static_cast<std::pair<Impl*, std::string>*>(data));
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          if (reply == nullptr) return;  // frozen or gone: its signals may still tell
          GVariant* props = g_variant_get_child_value(reply, 0);
          ctx->first->Apply(ctx->second, props);
          g_variant_unref(props);
          g_variant_unref(reply);
        },
        new std::pair<Impl*, std::string>(this, owner));
  }

  // An empty owner means that nobody holds the name. From "" to ":1.5" a player appears, from
  // ":1.5" to "" it leaves, and with both set the name changes hands: the old entry goes and the
  // new one is fetched.
  void Owned(const std::string& wellKnown, const std::string& oldOwner, const std::string& newOwner) {
    {
      std::lock_guard lock(m);
      if (!oldOwner.empty()) players.erase(oldOwner);
      if (newOwner.empty()) {
        owners.erase(wellKnown);
      } else {
        owners[wellKnown] = newOwner;
        // Creates an empty entry or leaves an existing one as it is. It must be there before the
        // reply arrives, or OnPropertiesChanged() would drop early signals from this player.
        players[newOwner];
      }
    }
    if (!newOwner.empty()) Fetch(newOwner);
  }

  // The bus reports every name that changes hands, so other programs are filtered out by prefix.
  // The borrowed strings become std::string copies in the call to Owned().
  static void OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                             gpointer data) {
    const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
    if (g_str_has_prefix(name, kPrefix)) static_cast<Impl*>(data)->Owned(name, oldOwner, newOwner);
  }

  static void OnPropertiesChanged(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                                  GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* iface = nullptr;
    GVariant* changed = nullptr;
    // "@a{sv}" hands over a reference that both ways out must release; the null skips the list of
    // invalidated properties.
    g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, nullptr);
    {
      // The check has a scope of its own because Apply() locks the same non-recursive mutex, and
      // holding it here would deadlock. Nothing can erase the entry in between, as changes to the
      // table happen on this thread.
      std::lock_guard lock(self->m);
      // Only players we know of (a name under the MPRIS prefix).
      if (!self->players.contains(sender)) {
        g_variant_unref(changed);
        return;
      }
    }
    if (g_strcmp0(iface, kPlayer) == 0) self->Apply(sender, changed);
    g_variant_unref(changed);
  }

  // Finds the players that were running before the subscription. The reply is handled only once
  // the loop runs, so Current() may still be empty just after construction.
  void ListPlayers() {
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          if (reply == nullptr) return;
          GVariantIter* names = nullptr;
          const gchar* name = nullptr;
          g_variant_get(reply, "(as)", &names);
          while (g_variant_iter_loop(names, "&s", &name)) {
            if (!g_str_has_prefix(name, kPrefix)) continue;
            GError* error = nullptr;
            // The bus daemon itself answers this one, never a player.
            GVariant* owner = g_dbus_connection_call_sync(self->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "GetNameOwner",
                                                          g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
                                                          G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &error);
            // The name may have been given up since the listing; only this player is skipped.
            if (owner == nullptr) {
              g_clear_error(&error);
              continue;
            }
            const gchar* unique = nullptr;
            g_variant_get(owner, "(&s)", &unique);
            // With no old owner nothing is erased, so a player already announced by a signal is
            // merely registered again under the same key and fetched once more.
            self->Owned(name, "", unique);
            g_variant_unref(owner);
          }
          g_variant_iter_free(names);
          g_variant_unref(reply);
        },
        this);
  }
};

// Without a bus, `loop` stays null and no thread is started; the destructor tells the two cases
// apart by that.
NowPlayingWatcher::NowPlayingWatcher(const std::string& busAddress) : impl_(std::make_shared<Impl>()) {
  GError* error = nullptr;
  GDBusConnection* bus = busAddress.empty()
                             ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                             : g_dbus_connection_new_for_address_sync(
                                   busAddress.c_str(),
                                   static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);  // no session bus: nothing is playing, as far as we can know
    return;
  }
  impl_->bus = bus;
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  // m, cv and ready live on the constructor's stack. The thread uses them only until it has set
  // ready and let go of m, and it notifies under the lock so that the constructor cannot return
  // and destroy cv in the middle of that call.
  impl_->thread = std::thread([impl = impl_.get(), &m, &cv, &ready] {
    g_main_context_push_thread_default(impl->context);
    // Subscribed before listing, so that no player slips between the two.
    const guint owners = g_dbus_connection_signal_subscribe(
        impl->bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnOwnerChanged, impl, nullptr);
    const guint props = g_dbus_connection_signal_subscribe(
        impl->bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kPath, kPlayer,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::OnPropertiesChanged, impl, nullptr);
    impl->ListPlayers();
    {
      std::lock_guard lock(m);
      ready = true;
      cv.notify_all();
    }
    g_main_loop_run(impl->loop);
    g_dbus_connection_signal_unsubscribe(impl->bus, owners);
    g_dbus_connection_signal_unsubscribe(impl->bus, props);
    // Runs what was already queued on the context while Impl still exists.
    while (g_main_context_iteration(impl->context, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->context);
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return ready; });
}

NowPlayingWatcher::~NowPlayingWatcher() {
  if (impl_->loop == nullptr) return;
  // Through the loop's own context: a quit before the loop runs is not lost.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  // The thread uses the loop, the context and the bus up to its last line, so the join has to come
  // before the three releases.
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  g_object_unref(impl_->bus);
}

std::optional<NowPlaying> NowPlayingWatcher::Current() const {
  std::lock_guard lock(impl_->m);
  return ChooseNowPlaying(impl_->players);
}

}  // namespace veltrix::sysmon
