/*
 * Registers the page's app, autostart, opener, http and event commands, with the helpers behind
 * them. Handlers are lambdas that copy what they need from the allowlist and the deployment at
 * registration, so neither has to outlive the call. Failures detected here are thrown as
 * CommandError, whose text goes to the page. Autostart keeps no state in memory: the desktop file
 * on disk is the setting, and its three commands find it through AutostartPath.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "veltrix/common/base64.hpp"
#include "veltrix/host/commands.hpp"
#include "veltrix/host/http_fetch.hpp"

extern char** environ;

namespace veltrix::host {

using ipc::ArgType;
using ipc::Call;
using ipc::CommandError;
using ipc::RunsOn;

namespace {

std::string ConfigHome() {
  // The XDG base directory rules accept absolute paths only, so an unset, empty or relative value
  // falls through to .config under HOME.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config";
}

std::string SelfExecutable() {
  std::error_code ec;
  // The kernel's link gives an absolute path however the program was started. If it cannot be
  // read, the bare name is left for a PATH lookup at login.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("veltrix") : p.string();
}

void CheckOpenerUrl(const std::string& url) {
  // The desktop opener hands any scheme to whatever claims it (smb:, file:,
  // a custom handler): only web pages and mail.
  const auto parsed = ParseUrl(url);
  const bool web = parsed && (parsed->scheme == "http" || parsed->scheme == "https");
  // Mail links are tested on the raw text, not through ParseUrl: lowercase mailto: must come first
  // and no space, tab or line break may follow. So mailto:bob passes and "mailto:bob x" is
  // refused.
  const bool mail = url.rfind("mailto:", 0) == 0 && url.find_first_of(" \t\r\n") == std::string::npos;
  if (!web && !mail) throw CommandError(OpenerRefusedText(url));
}

// Runs the desktop's opener without a shell, so nothing in `target` is interpreted.
void RunOpener(const std::string& target) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself, so the result is compared with
  // 0. Passing environ gives the child the session variables it needs to find the desktop.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    throw CommandError("failed to run xdg-open");
  // The opener forks off the real program; reap it so no zombie remains.
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; death by a
  // signal counts as failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw CommandError("xdg-open failed for " + target);
}

FetchRequest ReadFetchRequest(const Call& c) {
  FetchRequest request;
  request.url = c.String("url");
  request.method = c.OptionalString("method").value_or("GET");
  // The body travels as Base64 because JSON strings cannot carry arbitrary bytes; without one it
  // stays empty.
  if (auto b = c.OptionalString("body")) request.body = base64::Decode(*b);
  const Json& headers = c.Raw("headers");
  // Anything but an object counts as no headers, while a single non-string value inside an object
  // fails the whole request.
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (!it.value().is_string()) throw CommandError("header values must be strings");
      request.headers.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  return request;
}

}  // namespace

std::string OpenerRefusedText(const std::string& url) { return "only http, https and mailto links open: " + url; }

std::string AutostartPath() { return ConfigHome() + "/autostart/" + std::string(kIdentifier) + ".desktop"; }

std::string AutostartEntry(const std::string& executable) {
  // Desktop entry rules: quoting puts a backslash before `"`, `` ` ``, `$`
  // and `\`; then the string escape of every value doubles each backslash.
  // A `%` would start a field code unless doubled.
  std::string quoted = "\"";
  for (char ch : executable) {
    // These two backslashes are the quoting one after doubling. A backslash in the path must
    // itself be doubled too, so it gets one more below and ends up as four: a$b becomes a\\$b, a\b
    // becomes a\\\\b, and 50% becomes 50%%.
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += "\\\\";
    if (ch == '\\') quoted += "\\";
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
  return std::string("[Desktop Entry]\nType=Application\nName=") + kProductName + "\nExec=" + quoted +
         " --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::set<std::string> MainWindowGroups() {
  // These names must match the group strings given to Register. ComposeHost adds the groups of the
  // other services before it grants the whole set.
  return {"app",     "autostart", "event", "http", "opener",    "window", "tray",
          "webview", "path",      "image", "menu", "resources", "shell"};
}

void RegisterAppCommands(ipc::Dispatcher& d, const HttpAllowlist& allowlist, const Deployment& deployment) {
  d.Register({"quit_app", RunsOn::Ui, {}, "", [](const Call& c) -> ipc::Reply {
                c.Front().Exit();
                return Json(nullptr);  // not reached
              }});

  d.Register({"app_version", RunsOn::Runtime, {}, "app", [](const Call&) -> ipc::Reply { return Json(kVersion); }});
  d.Register({"app_name", RunsOn::Runtime, {}, "app", [](const Call&) -> ipc::Reply { return Json(kProductName); }});
  d.Register(
      {"app_identifier", RunsOn::Runtime, {}, "app", [](const Call&) -> ipc::Reply { return Json(kIdentifier); }});
  // The page's part is worked out once, at registration; later changes to the record do not show
  // in the answer.
  d.Register({"app_deployment", RunsOn::Runtime, {}, "app", [page = DeploymentForPage(deployment)](const Call&) {
                return ipc::Reply(page);
              }});

  d.Register({"autostart_enable", RunsOn::Runtime, {}, "autostart", [](const Call&) -> ipc::Reply {
                const std::filesystem::path path = AutostartPath();
                std::error_code ec;
                // An error here is not looked at, since a folder that is still missing makes the
                // write below fail and be reported.
                std::filesystem::create_directories(path.parent_path(), ec);
                std::ofstream out(path, std::ios::trunc);
                out << AutostartEntry(SelfExecutable());
                // Output is buffered, so a full disk may show only at the flush. A failed open
                // leaves the stream in error as well, so one test covers both.
                if (!out.flush()) throw CommandError("cannot write " + path.string());
                return Json(nullptr);
              }});
  d.Register({"autostart_disable", RunsOn::Runtime, {}, "autostart", [](const Call&) -> ipc::Reply {
                std::error_code ec;
                // Removing a file that does not exist sets no error, so disabling twice succeeds.
                std::filesystem::remove(AutostartPath(), ec);
                if (ec) throw CommandError(ec.message());
                return Json(nullptr);
              }});
  d.Register({"autostart_is_enabled", RunsOn::Runtime, {}, "autostart", [](const Call&) -> ipc::Reply {
                return Json(std::filesystem::exists(AutostartPath()));
              }});

  // The opener waits for its child, and a fetch for the network: each kind
  // waits in its own lane.
  d.Register({"opener_open_url",
              RunsOn::Blocking,
              {{"url", ArgType::String}},
              "opener",
              [](const Call& c) -> ipc::Reply {
                const auto url = c.String("url");
                CheckOpenerUrl(url);
                RunOpener(url);
                return Json(nullptr);
              },
              "opener"});
  d.Register({"opener_reveal_item_in_dir",
              RunsOn::Blocking,
              {{"path", ArgType::String}},
              "opener",
              [](const Call& c) -> ipc::Reply {
                const std::filesystem::path path = c.String("path");
                if (!std::filesystem::exists(path)) throw CommandError("no such file: " + path.string());
                // Opens the containing folder without selecting the item: /a/b.txt opens /a.
                RunOpener(path.parent_path().string());
                return Json(nullptr);
              },
              "opener"});

  d.Register({"http_fetch",
              RunsOn::Blocking,
              {{"url", ArgType::String},
               {"method", ArgType::OptionalString},
               {"headers", ArgType::Any},
               {"body", ArgType::OptionalString}},
              "http",
              [allowlist, caFile = deployment.caFile](const Call& c) -> ipc::Reply {
                // Timeout, body size and redirect count keep their FetchLimits defaults; only the
                // CA file comes from the deployment.
                FetchLimits limits;
                limits.caFile = caFile;
                return Fetch(allowlist, ReadFetchRequest(c), limits);
              },
              "http"});

  d.Register({"event_emit",
              RunsOn::Runtime,
              {{"event", ArgType::String}, {"payload", ArgType::Any}},
              "event",
              [](const Call& c) -> ipc::Reply {
                // Goes straight to the caller's front end and not through FrontEndEventSink, so
                // Detach has no effect on it.
                c.Front().Emit(c.String("event"), c.Raw("payload"));
                return Json(nullptr);
              }});
}

}  // namespace veltrix::host
