/*
 * Runs a single-window GTK program whose UI is a WebKit page loaded from a private URI scheme.
 * Start-up registers commands, writes the icon, creates the window and then the tray. Page calls
 * arrive as JSON messages, go through the dispatcher and return as a tagged string on the same
 * message; events and channel messages travel the other way as evaluated script. Binary results
 * wait in a token store until the page fetches them over the scheme. Handlers may finish on worker
 * threads, so work touching GTK, WebKit or JSC is posted to the main loop.
 */
#include "veltrix/webview/app.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string_view>

#include "veltrix/webview/assets.hpp"
#include "veltrix/webview/bridge_script.hpp"
#include "veltrix/webview/byte_replies.hpp"
#include "veltrix/webview/icon.hpp"
#include "veltrix/webview/ipc.hpp"

namespace veltrix::webview {
namespace {

// The scheme name is repeated in the two URLs below and in the user script's allow list in
// CreateWindow; all of them must change together.
constexpr const char* kScheme = "veltrix";
constexpr const char* kEntryUrl = "veltrix://localhost/index.html";
// Used as a prefix test, so the trailing slash matters: without it, a longer host name that merely
// begins with "localhost" would pass as our own.
constexpr const char* kOrigin = "veltrix://localhost/";
// Where the page fetches a binary reply (see ByteReplies).
constexpr std::string_view kByteReplyPath = "/.ipc-bytes/";

// Runs `fn` on the GTK loop (at once when already there).
void RunOnMain(std::function<void()> fn) {
  // GLib calls the function directly when this thread owns the main context and otherwise queues
  // it as a source. The std::function lives on the heap because a queued task outlives this call;
  // the destroy callback frees it on both paths.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // The task runs once. Returning G_SOURCE_CONTINUE would repeat it.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string JsLiteral(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// A call's reply as the bridge script reads it: a kind letter, then JSON.
std::string Tagged(char kind, const std::string& json) {
  // Tagged('o', "true") gives "otrue". The letters in use are o for a JSON result, b for the URL
  // of a binary result and e for an error text.
  std::string text(1, kind);
  text += json;
  return text;
}

class Application final : public ipc::FrontEnd {
 public:
  explicit Application(AppSettings settings) : settings_(std::move(settings)) {}

  // EnableAutomation must be called before this, since the application flags and everything SetUp
  // builds depend on automation_. The call blocks until the GTK application ends.
  int Run(const char* programName) {
    // Under the WebDriver the app must not hand over to a running instance.
    const auto flags = automation_ ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    app_ = gtk_application_new(settings_.identifier.c_str(), flags);
    // "startup" fires only in the primary instance, so a second launch builds no window of its
    // own; it only makes the first one receive "activate". The unary + turns the captureless
    // lambda into a plain function pointer that G_CALLBACK can cast, and `this` travels as the
    // user data.
    g_signal_connect(app_, "startup",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<Application*>(self)->SetUp(); }), this);
    g_signal_connect(app_, "activate",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<Application*>(self)->OnActivate(); }),
                     this);
    // Our own flags were read already; GApplication must not see them.
    char* argv[] = {const_cast<char*>(programName), nullptr};
    const int status = g_application_run(G_APPLICATION(app_), 1, argv);
    g_object_unref(app_);
    return status;
  }

  void EnableAutomation(bool on) { automation_ = on; }

  // --- ipc::FrontEnd ---------------------------------------------------------
  void PostToUi(std::function<void()> task) override { RunOnMain(std::move(task)); }
  void SendToChannel(std::int64_t channel, const Json& message) override {
    // Channel 7 with {"done":3} evaluates __channel(7,{"done":3}). The && guard makes the script
    // do nothing in a document that has no bridge object. Callable from worker threads, because
    // RunJs moves to the main loop.
    RunJs("window.__VELTRIX_IPC__&&window.__VELTRIX_IPC__.__channel(" + std::to_string(channel) + "," +
          JsLiteral(message) + ")");
  }
  void Emit(const std::string& event, const Json& payload) override {
    RunJs("window.__VELTRIX_IPC__&&window.__VELTRIX_IPC__.__event(" + JsLiteral(event) + "," + JsLiteral(payload) +
          ")");
  }
  [[noreturn]] void Exit() override {
    // Sessions, threads and listeners are left to the operating system.
    std::fflush(nullptr);
    // _Exit runs no destructors and no atexit handlers, and it need not write out stdio buffers,
    // hence the flush just before it.
    std::_Exit(0);
  }

 private:
  [[noreturn]] static void Fatal(const std::string& message) {
    // std::endl flushes, so the message is out before _Exit ends the process.
    std::cerr << message << std::endl;
    std::_Exit(1);
  }

  // Fire and forget: no callback is passed, so a script error is not reported back here. view_ is
  // read inside the task, on the main loop where CreateWindow sets it; scripts that run before the
  // view exists are dropped.
  void RunJs(std::string js) {
    RunOnMain([this, js = std::move(js)] {
      if (view_ != nullptr)
        webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
  }

  // The order matters. Commands are registered before CreateWindow starts loading the page, so its
  // first call already finds them, and the icon file is written before the window and the tray
  // read iconPath_.
  void SetUp() {
    try {
      // An empty setUp is skipped; std::function would throw when called without a target.
      if (settings_.setUp) settings_.setUp(dispatcher_, *this);
    } catch (const std::exception& e) {
      Fatal(e.what());
    }
    RegisterWindowCommands();
    WriteIcon();
    CreateWindow();
    CreateTray();
    // Automation overrides startHidden, so a driven session has a visible window.
    if (!settings_.startHidden || automation_) ShowMain();
  }

  void OnActivate() {
    // The first activation is our own start (set-up decided about showing);
    // later ones come from a second launch.
    if (firstActivation_) {
      // Without swallowing this first activation, which follows "startup", a program started with
      // startHidden would show its window at once.
      firstActivation_ = false;
      return;
    }
    ShowMain();
  }

  // Shared by start-up, a second launch, the tray item and window_show. The three calls cover a
  // hidden, a minimised and a covered window in turn.
  void ShowMain() {
    if (window_ == nullptr) return;
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  }

  // --- window -------------------------------------------------------------------
  void CreateWindow() {
    // The window belongs to app_, which keeps the main loop running for as long as the window
    // exists, even while it is hidden.
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    const auto& w = settings_.window;
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.minWidth;
    hints.min_height = w.minHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // There is no title bar from the window manager, so the page moves, minimises, maximises and
    // closes the window through the window_* commands.
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, TRUE);
    // If there is no icon file or it fails to load, the themed icon named after the application
    // identifier is used.
    if (iconPath_.empty() || !gtk_window_set_icon_from_file(window_, iconPath_.c_str(), nullptr))
      gtk_window_set_icon_name(window_, settings_.identifier.c_str());
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       // Never closed by us: the page decides (tray or quit).
                       static_cast<Application*>(self)->Emit("close-requested", nullptr);
                       // TRUE stops GTK's default handling, which would destroy the window and
                       // leave window_ and view_ dangling.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer self) -> gboolean {
                       static_cast<Application*>(self)->OnConfigure();
                       // FALSE lets GTK go on handling the event; we only observe it.
                       return FALSE;
                     }),
                     this);

    WebKitWebContext* context = webkit_web_context_new();
    // Must come before the page is loaded at the end of this method, because the entry URL itself
    // is answered by Serve.
    webkit_web_context_register_uri_scheme(
        context, kScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<Application*>(self)->Serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<Application*>(self)->OnAutomationStarted(session);
                       }),
                       this);
    }

    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                       // The destination is asked for per download, so each new download gets its
                       // own handler; `self` is passed on as its user data.
                       g_signal_connect(download, "decide-destination",
                                        G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer app) -> gboolean {
                                          static_cast<Application*>(app)->ChooseDownloadDestination(d, suggested);
                                          return TRUE;
                                        }),
                                        self);
                     }),
                     this);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The detail after "::" must equal the name registered below. Connecting first means that no
    // message can arrive before there is a handler for it.
    g_signal_connect(content, "script-message-with-reply-received::veltrix",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<Application*>(self)->OnScriptMessage(value, reply);
                       // TRUE tells WebKit that the reply is dealt with here, possibly later;
                       // OnScriptMessage takes its own reference for that.
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "veltrix", nullptr);
    const char* allow[] = {"veltrix://*/*", nullptr};
    // Injected at document start, so window.__VELTRIX_IPC__ exists before the page's own scripts
    // run. Only the top frame gets it.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // These properties can be set only at construction, hence g_object_new. The view takes its own
    // references to both objects, so the local ones are released right after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    // Page console lines on standard error (WebKit prints them), for start-up benchmarks.
    if (const char* console = std::getenv("VELTRIX_PAGE_CONSOLE"); console != nullptr && *console == '1')
      webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean { return DecidePolicy(decision, type); }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, kEntryUrl);
  }

  // A page download (an exported file) is saved where the user says, as the
  // desktop's save dialog asks; under automation, into the download folder
  // without asking, since nobody is there to answer.
  void ChooseDownloadDestination(WebKitDownload* download, const char* suggested) {
    // A missing or empty suggestion becomes "download", so there is a file name on both paths
    // below.
    const std::string name = suggested != nullptr && *suggested != '\0' ? suggested : "download";
    if (automation_) {
      const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      gchar* path = g_build_filename(dir != nullptr ? dir : g_get_home_dir(), name.c_str(), nullptr);
      gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
      // Nobody can confirm here, so an existing file of the same name is replaced. The home folder
      // stands in when no download folder is configured.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, uri);
      g_free(uri);
      g_free(path);
      return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
    // This runs a nested main loop: posted replies and events still run while the dialog is open,
    // although this method has not returned.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(chooser));
      webkit_download_set_allow_overwrite(download, TRUE);  // the dialog has asked already
      webkit_download_set_destination(download, uri);
      g_free(uri);
    } else {
      webkit_download_cancel(download);
    }
    g_object_unref(chooser);
  }

  // Our pages stay in the window; links elsewhere go to the desktop's browser.
  static gboolean DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // FALSE leaves the decision to WebKit. It also has to come first, since only the remaining two
    // types, navigation and new window, are navigation decisions that the cast below accepts.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    // blob: URLs of our own origin are the page's downloads.
    if (uri.rfind(kOrigin, 0) == 0 || uri == "about:blank" || uri.rfind(std::string("blob:") + kOrigin, 0) == 0) {
      // Our own pages get no second window: the request is refused and the current page stays as
      // it is.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // Everything else is refused inside the view. Only http and https are handed to the desktop;
    // other schemes are dropped without launching anything.
    webkit_policy_decision_ignore(decision);
    if (uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0) {
      g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    }
    return TRUE;
  }

  // VELTRIX_UI_DIR serves the page from a folder instead of the compiled-in
  // bundle, so a page change needs no rebuild of the executable.
  static std::optional<std::filesystem::path> PageFolderOverride() {
    const char* dir = std::getenv("VELTRIX_UI_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    std::fprintf(stderr, "veltrix: serving the page from %s (VELTRIX_UI_DIR)\n", dir);
    // Made absolute now, so a later change of the working directory does not move the folder.
    return std::filesystem::absolute(dir);
  }

  void Serve(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path != nullptr && std::string_view(path).starts_with(kByteReplyPath)) {
      // For "/.ipc-bytes/abc" the 12-character prefix is cut off and the token "abc" remains. Take
      // removes the entry, so a second fetch of the same URL ends as not found.
      ServeByteReply(request, byteReplies_.Take(std::string(std::string_view(path).substr(kByteReplyPath.size()))));
    } else {
      ServeAsset(request, path);
    }
  }

  static void FinishNotFound(WebKitURISchemeRequest* request, const char* path) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // Borrows `bytes`: the stream takes its own reference, and the caller still releases the one it
  // holds.
  static void Respond(WebKitURISchemeRequest* request, GBytes* bytes, const char* mimeType) {
    const auto size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, mimeType);
    // Explicit headers too, so that fetch() on the page sees the type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mimeType);
    soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void ServeByteReply(WebKitURISchemeRequest* request, std::shared_ptr<const Bytes> reply) {
    if (!reply) return FinishNotFound(request, webkit_uri_scheme_request_get_path(request));
    // The stream reads the reply in place; it is freed when WebKit is done with it.
    auto* keep = new std::shared_ptr<const Bytes>(std::move(reply));
    // No copy is made. The heap-held shared_ptr keeps the buffer alive, and its deleter runs when
    // the last GBytes reference goes, which may be the stream's, long after the unref below.
    GBytes* bytes =
        g_bytes_new_with_free_func((*keep)->data(), (*keep)->size(),
                                   [](gpointer p) { delete static_cast<std::shared_ptr<const Bytes>*>(p); }, keep);
    Respond(request, bytes, "application/octet-stream");
    g_bytes_unref(bytes);
  }

  static void ServeAsset(WebKitURISchemeRequest* request, const char* path) {
    std::optional<Asset> asset;
    try {
      // Evaluated on the first asset request and kept, so a later change of the variable has no
      // effect and the notice is printed once.
      static const std::optional<std::filesystem::path> folder = PageFolderOverride();
      asset =
          folder ? LoadAssetFromFolder(*folder, path != nullptr ? path : "") : LoadAsset(path != nullptr ? path : "");
    } catch (const std::exception& e) {
      // The exception is turned into a failed request here, because it must not unwind through the
      // C frames of WebKit that called us.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    if (!asset) return FinishNotFound(request, path);
    // Copies the data, unlike ServeByteReply, because `asset` is destroyed when this method
    // returns.
    GBytes* bytes = g_bytes_new(asset->data.data(), asset->data.size());
    Respond(request, bytes, asset->mimeType.c_str());
    g_bytes_unref(bytes);
  }

  // Answers one call through its message's reply (tagged text, see the bridge script).
  static void Answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  // Takes one page message, checks its shape and hands it to the dispatcher. Messages from foreign
  // pages, invalid JSON and objects without an integer "id" and a string "cmd" are dropped without
  // an answer.
  void OnScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = webkit_web_view_get_uri(view_);
    if (uri == nullptr || std::string(uri).rfind(kOrigin, 0) != 0) return;  // only our own pages
    JSCContext* context = jsc_value_get_context(value);
    char* text = jsc_value_to_string(value);
    Json message;
    try {
      message = ipc::ParseUntrustedJson(text != nullptr ? text : "");
    } catch (const ipc::JsonTooDeepError& e) {
      // Null fails the is_object test below, so this path still frees `text` and then returns. The
      // outline is not needed to name the request, as the reply object already belongs to it.
      message = nullptr;
      Answer(reply, context, Tagged('e', JsLiteral(e.what())));
    } catch (const std::exception&) {
      message = nullptr;  // not ours: dropped
    }
    g_free(text);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
        !message.contains("cmd") || !message["cmd"].is_string())
      return;
    // A call without "args" counts as one with an empty object, leaving the dispatcher to report
    // any required argument that is missing.
    Json args = message.contains("args") ? message["args"] : Json::object();
    // Both stay alive until the reply is sent, which the dispatcher does exactly once.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    dispatcher_.Invoke(ipc::kMainWindow, message["cmd"].get<std::string>(), std::move(args), *this,
                       [this, reply, context](ipc::Outcome o) {
                         // For commands that do not run on the UI loop this callback runs on a
                         // worker, so serialising a large result does not hold up the window.
                         // ByteReplies has its own mutex for the same reason.
                         std::string text;
                         if (auto* ok = std::get_if<Json>(&o)) {
                           text = Tagged('o', JsLiteral(*ok));
                         } else if (auto* bytes = std::get_if<Bytes>(&o)) {
                           // The page receives only a URL: the origin, ".ipc-bytes/" and the
                           // token. substr(1) drops the path's leading slash because kOrigin
                           // already ends in one; a doubled slash would not match the prefix in
                           // Serve.
                           text = Tagged('b', JsLiteral(std::string(kOrigin) + std::string(kByteReplyPath.substr(1)) +
                                                        byteReplies_.Put(std::move(*bytes))));
                         } else {
                           text = Tagged('e', JsLiteral(std::get<ipc::ErrorReply>(o).message));
                         }
                         // JSC and WebKit objects are used on the main loop only, so the answer
                         // and the release of both references are posted there together.
                         RunOnMain([reply, context, text = std::move(text)] {
                           Answer(reply, context, text);
                           webkit_script_message_reply_unref(reply);
                           g_object_unref(context);
                         });
                       });
  }

  void OnConfigure() {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // configure-event also fires when the window only moves. Comparing with the last size keeps
    // such moves from reaching the page as resizes.
    if (w == lastWidth_ && h == lastHeight_) return;
    lastWidth_ = w;
    lastHeight_ = h;
    Emit("window-resized", Json{{"width", w}, {"height", h}});
  }

  void OnAutomationStarted(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, settings_.name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // "1.4.2" gives 1, 4 and 2. With "1.4" the scan stops early and micro keeps its 0.
    std::sscanf(settings_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       // The driver gets the existing view instead of a new one, so it works on
                       // the real main window. That view was created as controlled by automation.
                       return static_cast<Application*>(self)->view_;
                     }),
                     this);
  }

  void RegisterWindowCommands() {
    auto add = [&](std::string name, ipc::Handler handler) {
      // Ui, because GTK may be called only from the main thread. The "window" group means a window
      // must have been granted it, which is left to the application's setUp. None of these
      // commands declares arguments.
      dispatcher_.Register({std::move(name), ipc::RunsOn::Ui, {}, "window", std::move(handler)});
    };
    // Commands without a result answer with JSON null, so the page receives "onull".
    auto done = [] { return ipc::Reply(Json(nullptr)); };
    add("window_minimize", [this, done](const ipc::Call&) {
      gtk_window_iconify(window_);
      return done();
    });
    // One handler serves both command names registered below. The state is read from the window on
    // each call, so it also follows a change made by the window manager.
    auto toggle = [this, done](const ipc::Call&) {
      if (gtk_window_is_maximized(window_))
        gtk_window_unmaximize(window_);
      else
        gtk_window_maximize(window_);
      return done();
    };
    add("window_toggle_maximize", toggle);
    add("window_internal_toggle_maximize", toggle);
    add("window_hide", [this, done](const ipc::Call&) {
      gtk_widget_hide(GTK_WIDGET(window_));
      return done();
    });
    add("window_show", [this, done](const ipc::Call&) {
      ShowMain();
      return done();
    });
    add("window_close", [this, done](const ipc::Call&) {
      // A close from the page is a close attempt like the button's.
      Emit("close-requested", nullptr);
      return done();
    });
    add("window_start_dragging", [this, done](const ipc::Call&) {
      // The command arrives as a message, without the mouse event that began it, so the pointer's
      // root position is asked from the display. Without a pointer device the drag starts from 0,
      // 0.
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
      return done();
    });
    // The GTK call returns an int-based gboolean; without the bool conversion the page would
    // receive 1 or 0 instead of true or false. The next two commands do the same.
    add("window_is_maximized",
        [this](const ipc::Call&) { return ipc::Reply(Json(bool(gtk_window_is_maximized(window_)))); });
    add("window_is_visible",
        [this](const ipc::Call&) { return ipc::Reply(Json(bool(gtk_widget_is_visible(GTK_WIDGET(window_))))); });
    add("window_is_focused",
        [this](const ipc::Call&) { return ipc::Reply(Json(bool(gtk_window_is_active(window_)))); });
    // Same source and shape as the "window-resized" event, so the page can read the size once and
    // then follow the events.
    add("window_inner_size", [this](const ipc::Call&) {
      int w = 0, h = 0;
      gtk_window_get_size(window_, &w, &h);
      return ipc::Reply(Json{{"width", w}, {"height", h}});
    });
    add("window_scale_factor",
        [this](const ipc::Call&) { return ipc::Reply(Json(gtk_widget_get_scale_factor(GTK_WIDGET(window_)))); });
  }

  // --- tray ----------------------------------------------------------------------
  // The compiled-in icon as a file: window and tray take it from there.
  void WriteIcon() {
    const std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / settings_.identifier;
    // With the error code a failure does not throw. If the folder cannot be made, opening the file
    // fails too, and the check at the end catches both.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    iconPath_ = dir / (settings_.identifier + ".svg");
    std::ofstream out(iconPath_, std::ios::trunc);
    out << kIconSvg;
    // Buffered data may fail only when it is written out, so the flush is what gets tested. An
    // empty iconPath_ tells the window and the tray that there is no file.
    if (!out.flush()) iconPath_.clear();
  }

  void CreateTray() {
    // The indicator takes an absolute file as its icon name (its icon theme
    // path reads past the end of a buffer in libayatana-appindicator 0.5);
    // without the file the tray is built without an icon.
    tray_ = app_indicator_new(settings_.tray.id.c_str(), iconPath_.empty() ? "" : iconPath_.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(tray_, settings_.tray.tooltip.c_str());  // shown as the tooltip by indicator hosts
    GtkWidget* menu = gtk_menu_new();
    // Builds one menu entry; each must be shown itself, since GTK 3 widgets start hidden.
    auto item = [&](const char* label, GCallback cb) {
      GtkWidget* mi = gtk_menu_item_new_with_label(label);
      g_signal_connect(mi, "activate", cb, this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      gtk_widget_show(mi);
    };
    item(settings_.tray.showLabel.c_str(),
         G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Application*>(self)->ShowMain(); }));
    item(settings_.tray.quitLabel.c_str(),
         G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<Application*>(self)->Exit(); }));
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    // A new indicator is passive, which hosts normally do not show, so it is activated once its
    // menu is in place.
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  }

  AppSettings settings_;
  bool automation_ = false;
  bool firstActivation_ = true;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* tray_ = nullptr;
  std::filesystem::path iconPath_;
  // No real size is negative, so the first configure event is always reported.
  int lastWidth_ = -1;
  int lastHeight_ = -1;
  ipc::Dispatcher dispatcher_;
  ByteReplies byteReplies_;
};

}  // namespace

// The command-line wish alone is not enough: without the variable the program starts normally, as
// a single instance.
int RunApplication(const char* programName, AppSettings settings) {
  // Automation only when WebKitWebDriver launched us: it passes --automation
  // and tells the engine where to listen.
  const bool automation = settings.automation && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  static Application app(std::move(settings));  // lives until _Exit: threads may still call it
  // Has to precede Run, which picks the instance mode from it.
  app.EnableAutomation(automation);
  return app.Run(programName);
}

}  // namespace veltrix::webview
