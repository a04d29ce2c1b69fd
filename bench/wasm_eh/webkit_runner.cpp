// Runs the wasm exception-handling workloads inside WebKitGTK and prints the
// figures the page posts back.
//
//   wasm_eh_webkit <module dir> [label]   (under Xvfb: xvfb-run -a ...)
//
// WASM_EH_RUNS, WASM_EH_WARM_MS, WASM_EH_ONLY (workload keys) and
// WASM_EH_TRACE (print every run) tune it, as for node-bench.mjs.
//
// The page (index.html, page.mjs, workload.mjs from this folder) and the
// module folder are served together under bench://run/, so the module's
// imports and its .wasm load as they do from the app's own scheme.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#ifndef VELTRIX_WASM_EH_PAGE_DIR
#error "VELTRIX_WASM_EH_PAGE_DIR must name the folder of the page"
#endif

namespace {

constexpr const char* kScheme = "bench";
constexpr guint kLimitSeconds = 600;

// Shared by main and the callbacks, which all run on the GTK main loop. The code ends as 0 when
// figures arrived, 1 when the page reported an error or its process ended, and 2 on a usage error
// or a timeout.
struct Run {
  std::string moduleDir;
  int exitCode = 2;
};
Run g_run;

const char* ContentType(const std::string& path) {
  // The size test comes first so that a path shorter than the suffix cannot wrap the unsigned
  // subtraction.
  auto ends = [&path](const char* suffix) {
    const std::string s(suffix);
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".mjs") || ends(".js")) return "text/javascript";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

// bench://run/<name>: the page's folder first, then the module's.
void Serve(WebKitURISchemeRequest* request, gpointer) {
  std::string name = webkit_uri_scheme_request_get_path(request);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";
  // Refuses ".." anywhere in the name, so a file called "a..b.js" cannot be served either.
  if (name.find("..") != std::string::npos) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no parent paths");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The first folder that has the file wins, so a page file hides a module file of the same name.
  // A failed read just moves on to the next folder.
  for (const std::string& dir : {std::string(VELTRIX_WASM_EH_PAGE_DIR), g_run.moduleDir}) {
    const std::string path = dir + "/" + name;
    gchar* data = nullptr;
    gsize size = 0;
    if (g_file_get_contents(path.c_str(), &data, &size, nullptr)) {
      // The stream takes over the buffer and releases it with g_free, so data must not be freed
      // here.
      GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
      // With the type as a header too: streaming compilation checks it is application/wasm.
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
      webkit_uri_scheme_response_set_content_type(response, ContentType(name));
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", ContentType(name));
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      return;
    }
  }
  // Reached when neither folder has the file. The request still has to be finished, or the page
  // would wait for it.
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", name.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Expects the page to post a JSON string, which is parsed back into an object here. A plain object
// would turn into "[object Object]" and not parse. The first message handled ends the run, because
// it quits the main loop.
void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  JSCContext* context = jsc_value_get_context(value);
  gchar* text = jsc_value_to_string(value);
  JSCValue* message = jsc_value_new_from_json(context, text);
  g_free(text);
  JSCValue* error = jsc_value_object_get_property(message, "error");
  // A missing property reads as undefined, so any "error" that is present, even null, counts as a
  // failure.
  if (!jsc_value_is_undefined(error)) {
    gchar* e = jsc_value_to_string(error);
    std::fprintf(stderr, "page failed: %s\n", e);
    g_free(e);
    g_run.exitCode = 1;
  } else {
    JSCValue* figures = jsc_value_object_get_property(message, "text");
    gchar* t = jsc_value_to_string(figures);
    std::printf("%s\n", t);
    std::fflush(stdout);  // before any exit-time checker can end the process
    g_free(t);
    g_object_unref(figures);
    g_run.exitCode = 0;
  }
  g_object_unref(error);
  g_object_unref(message);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <module dir> [label]\n", argv[0]);
    return 2;
  }
  // Serve reads this folder for each request, so it must be set before the page loads. Both
  // arguments are taken before gtk_init, which may remove options it knows from argv.
  g_run.moduleDir = argv[1];
  const std::string label = argc > 2 ? argv[2] : argv[1];
  gtk_init(&argc, &argv);
  const std::string engine = "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                             std::to_string(webkit_get_minor_version()) + "." +
                             std::to_string(webkit_get_micro_version());

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, Serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Custom schemes get neither property by default. Secure gives the page a secure context, and
  // CORS lets fetches and module imports under this scheme pass the cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The detail after "::" must equal the handler name registered below, which the page reaches as
  // window.webkit.messageHandlers.bench. Connecting first means no message can arrive unheard.
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");

  // Both properties can only be set at construction, so the view is built with g_object_new once
  // the scheme and the handler are ready.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // A dead web process can no longer post anything, so this ends the run at once instead of
  // waiting for the time limit. The plus turns the lambda into the plain function pointer that
  // G_CALLBACK casts.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
                     std::fprintf(stderr, "the web process ended\n");
                     g_run.exitCode = 1;
                     gtk_main_quit();
                   }),
                   nullptr);

  // A shown window: hidden pages get their timers throttled.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  // The page takes the same knobs as the Node runner, from the query.
  std::string url = std::string(kScheme) + "://run/index.html?label=";
  // Escapes everything but unreserved characters, so a label "a&b" becomes "a%26b" and cannot
  // start another parameter.
  auto add = [&url](const char* value) {
    gchar* escaped = g_uri_escape_string(value, nullptr, FALSE);
    url += escaped;
    g_free(escaped);
  };
  add(label.c_str());
  url += "&engine=";
  add(engine.c_str());
  for (const auto& [env, key] : {std::pair{"WASM_EH_RUNS", "runs"}, std::pair{"WASM_EH_WARM_MS", "warmMs"},
                                 std::pair{"WASM_EH_ONLY", "only"}, std::pair{"WASM_EH_TRACE", "trace"}}) {
    // An unset variable adds no parameter, while one set to an empty string is still sent, as in
    // "&runs=".
    if (const char* value = g_getenv(env)) {
      url += std::string("&") + key + "=";
      add(value);
    }
  }
  webkit_web_view_load_uri(view, url.c_str());

  // Covers a page that loads but never posts. It fires once at most, since G_SOURCE_REMOVE drops
  // the timer.
  g_timeout_add_seconds(
      kLimitSeconds,
      +[](gpointer) -> gboolean {
        std::fprintf(stderr, "no answer from the page within %u s\n", kLimitSeconds);
        g_run.exitCode = 2;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  // Destroying the window also destroys the view inside it; the content manager and context
  // references taken in main are dropped afterwards.
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(context);
  return g_run.exitCode;
}
