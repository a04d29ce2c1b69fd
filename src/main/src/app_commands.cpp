#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "veltrix/common/base64.hpp"
#include "veltrix/host/commands.hpp"

extern char** environ;

namespace veltrix::host {

using ipc::ArgType;
using ipc::Call;
using ipc::CommandError;
using ipc::RunsOn;

namespace {

std::string ConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config";
}

std::string SelfExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("veltrix") : p.string();
}

// Runs the desktop's opener without a shell, so nothing in `target` is interpreted.
void RunOpener(const std::string& target) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    throw CommandError("failed to run xdg-open");
  // The opener forks off the real program; reap it so no zombie remains.
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw CommandError("xdg-open failed for " + target);
}

std::once_flag curl_once;

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  auto* headers = static_cast<Json*>(user);
  if (line.rfind("HTTP/", 0) == 0) *headers = Json::array();  // a new response (after 100-continue)
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    headers->push_back(Json::array({line.substr(0, colon), value}));
  }
  return size * count;
}

Json Fetch(const HttpAllowlist& allowlist, const Call& c) {
  const std::string url = c.String("url");
  // Refused before any traffic.
  if (!allowlist.Allows(url)) throw CommandError(NotAllowedUrlText(url));
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw CommandError("failed to create an HTTP request");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);
  const std::string method = c.OptionalString("method").value_or("GET");
  std::string body;
  Bytes requestBody;
  if (auto b = c.OptionalString("body")) requestBody = base64::Decode(*b);
  Json responseHeaders = Json::array();
  curl_slist* headerList = nullptr;
  const Json& headers = c.Raw("headers");
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (!it.value().is_string()) throw CommandError("header values must be strings");
      headerList = curl_slist_append(headerList, (it.key() + ": " + it.value().get<std::string>()).c_str());
    }
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(headerList, curl_slist_free_all);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: the next hop might be outside the allowlist.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  if (!requestBody.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(requestBody.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
  }
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &responseHeaders);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) throw CommandError(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  Json out = Json::object();
  out["status"] = status;
  out["url"] = url;
  out["headers"] = std::move(responseHeaders);
  out["body"] = base64::Encode(ByteSpan(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  return out;
}

}  // namespace

std::string AutostartPath() { return ConfigHome() + "/autostart/" + std::string(kIdentifier) + ".desktop"; }

std::string AutostartEntry(const std::string& executable) {
  // Quoted per the desktop entry rules so a path with spaces stays one argument.
  std::string quoted = "\"";
  for (char ch : executable) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  quoted += '"';
  return std::string("[Desktop Entry]\nType=Application\nName=") + kProductName + "\nExec=" + quoted +
         " --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::set<std::string> MainWindowGroups() {
  return {"app",     "autostart", "event", "http", "opener",    "window", "tray",
          "webview", "path",      "image", "menu", "resources", "shell"};
}

void RegisterAppCommands(ipc::Dispatcher& d, HttpAllowlist allowlist) {
  d.Register({"quit_app", RunsOn::Ui, {}, "", [](const Call& c) -> ipc::Reply {
                c.Front().Exit();
                return Json(nullptr);  // not reached
              }});

  d.Register({"app_version", RunsOn::Runtime, {}, "app", [](const Call&) -> ipc::Reply { return Json(kVersion); }});
  d.Register({"app_name", RunsOn::Runtime, {}, "app", [](const Call&) -> ipc::Reply { return Json(kProductName); }});
  d.Register(
      {"app_identifier", RunsOn::Runtime, {}, "app", [](const Call&) -> ipc::Reply { return Json(kIdentifier); }});

  d.Register({"autostart_enable", RunsOn::Runtime, {}, "autostart", [](const Call&) -> ipc::Reply {
                const std::filesystem::path path = AutostartPath();
                std::error_code ec;
                std::filesystem::create_directories(path.parent_path(), ec);
                std::ofstream out(path, std::ios::trunc);
                out << AutostartEntry(SelfExecutable());
                if (!out.flush()) throw CommandError("cannot write " + path.string());
                return Json(nullptr);
              }});
  d.Register({"autostart_disable", RunsOn::Runtime, {}, "autostart", [](const Call&) -> ipc::Reply {
                std::error_code ec;
                std::filesystem::remove(AutostartPath(), ec);
                if (ec) throw CommandError(ec.message());
                return Json(nullptr);
              }});
  d.Register({"autostart_is_enabled", RunsOn::Runtime, {}, "autostart", [](const Call&) -> ipc::Reply {
                return Json(std::filesystem::exists(AutostartPath()));
              }});

  d.Register(
      {"opener_open_url", RunsOn::Runtime, {{"url", ArgType::String}}, "opener", [](const Call& c) -> ipc::Reply {
         const auto url = c.String("url");
         const auto parsed = ParseUrl(url);
         if (!parsed && url.rfind("mailto:", 0) != 0) throw CommandError("not a URL: " + url);
         RunOpener(url);
         return Json(nullptr);
       }});
  d.Register({"opener_reveal_item_in_dir",
              RunsOn::Runtime,
              {{"path", ArgType::String}},
              "opener",
              [](const Call& c) -> ipc::Reply {
                const std::filesystem::path path = c.String("path");
                if (!std::filesystem::exists(path)) throw CommandError("no such file: " + path.string());
                RunOpener(path.parent_path().string());
                return Json(nullptr);
              }});

  d.Register({"http_fetch",
              RunsOn::Runtime,
              {{"url", ArgType::String},
               {"method", ArgType::OptionalString},
               {"headers", ArgType::Any},
               {"body", ArgType::OptionalString}},
              "http",
              [allowlist](const Call& c) -> ipc::Reply { return Fetch(allowlist, c); }});

  d.Register({"event_emit",
              RunsOn::Runtime,
              {{"event", ArgType::String}, {"payload", ArgType::Any}},
              "event",
              [](const Call& c) -> ipc::Reply {
                c.Front().Emit(c.String("event"), c.Raw("payload"));
                return Json(nullptr);
              }});
}

}  // namespace veltrix::host
