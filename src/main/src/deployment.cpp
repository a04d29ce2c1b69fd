/*
 * Decides which servers, client id, allowlist and CA file the program uses. The built-in record is
 * the starting point; LoadDeployment overlays a JSON file on it, checking each value, and throws
 * an error naming the file at the first bad one. AllowlistOf then turns the record into the URL
 * filter, and DeploymentForPage gives the page its part of it.
 */
#include "veltrix/host/deployment.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltrix::host {
namespace {

std::runtime_error Bad(const std::string& path, const std::string& why) {
  return std::runtime_error("deployment file " + path + ": " + why);
}

// A missing key keeps the fallback. A key that is present must hold a string, so an explicit null
// is an error and not a way to ask for the default.
std::string Text(const Json& j, const char* key, const std::string& path, const std::string& fallback) {
  if (!j.contains(key)) return fallback;
  if (!j[key].is_string()) throw Bad(path, std::string(key) + " must be a string");
  return j[key].get<std::string>();
}

// Plain http passes only for a loopback host, so a local test server works while a remote one
// needs https.
void CheckBase(const std::string& path, const char* key, const std::string& url) {
  const auto p = ParseUrl(url);
  if (!p || (p->scheme != "https" && !(p->scheme == "http" && IsLoopbackHost(p->host))))
    throw Bad(path, std::string(key) + " must be an https address (plain http only on this machine): " + url);
}

}  // namespace

// Fields not set here keep the defaults of the struct.
Deployment BuiltInDeployment() {
  Deployment d;
  d.identityBase = "https://account.halvik.studio";
  d.supportBase = "https://support.halvik.studio";
  d.clientId = "veltrix-desktop";
  d.httpAllowlist = HttpAllowlist::Default().Patterns();
  return d;
}

Deployment LoadDeployment(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Bad(path, "cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  Json j;
  try {
    // The flags ask for exceptions on bad input and for comments to be rejected, so the file must
    // be strict JSON.
    j = Json::parse(text.str(), nullptr, true, false);
  } catch (const std::exception& e) {
    throw Bad(path, std::string("not JSON: ") + e.what());
  }
  if (!j.is_object()) throw Bad(path, "must hold one JSON object");
  Deployment d = BuiltInDeployment();
  d.identityBase = Text(j, "identityBase", path, d.identityBase);
  d.supportBase = Text(j, "supportBase", path, d.supportBase);
  d.clientId = Text(j, "clientId", path, d.clientId);
  d.caFile = Text(j, "caFile", path, d.caFile);
  // Checked after the overlay, so whichever value won is the one tested.
  CheckBase(path, "identityBase", d.identityBase);
  CheckBase(path, "supportBase", d.supportBase);
  if (j.contains("httpAllowlist")) {
    if (!j["httpAllowlist"].is_array()) throw Bad(path, "httpAllowlist must be a list of patterns");
    // A list in the file replaces the built-in patterns and does not add to them; an empty list
    // leaves none.
    d.httpAllowlist.clear();
    for (const auto& p : j["httpAllowlist"]) {
      if (!p.is_string() || !ParseUrl(p.get<std::string>())) throw Bad(path, "bad httpAllowlist pattern " + p.dump());
      d.httpAllowlist.push_back(p.get<std::string>());
    }
  }
  if (j.contains("loopbackPort")) {
    const auto& p = j["loopbackPort"];
    // The range is tested on the wide type before narrowing: 65536 cast to 16 bits would become 0.
    // A quoted number or 8080.0 is refused too.
    if (!p.is_number_integer() || p.get<long long>() < 1 || p.get<long long>() > 65535)
      throw Bad(path, "loopbackPort must be a port number");
    d.loopbackPort = static_cast<std::uint16_t>(p.get<int>());
  }
  if (!d.caFile.empty()) {
    // Relative to the record, so a record and its CA travel together.
    std::filesystem::path ca = d.caFile;
    // With a record at conf/site.json, a caFile of ca.pem becomes conf/ca.pem under the working
    // directory; an absolute path stays as it is.
    if (ca.is_relative()) ca = std::filesystem::absolute(path).parent_path() / ca;
    if (!std::filesystem::is_regular_file(ca)) throw Bad(path, "caFile " + ca.string() + " is not a file");
    d.caFile = ca.string();
  }
  return d;
}

// The true lets loopback addresses through whatever the patterns say.
HttpAllowlist AllowlistOf(const Deployment& deployment) { return HttpAllowlist(deployment.httpAllowlist, true); }

Json DeploymentForPage(const Deployment& d) {
  const auto kind = InstalledPackageKind();
  return Json{{"identityBase", d.identityBase},
              {"supportBase", d.supportBase},
              {"clientId", d.clientId},
              {"loopbackPort", d.loopbackPort},
              {"packageKind", kind.empty() ? Json(nullptr) : Json(kind)}};
}

// The image variable is tested first, so it wins even where a package is installed as well. With
// the error code overload, a failed lookup counts as not found.
std::string InstalledPackageKind() {
  // An AppImage runtime names its image; a package manager leaves its file list.
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') return "appimage";
  std::error_code ec;
  if (std::filesystem::exists("/var/lib/dpkg/info/veltrix.list", ec)) return "deb";
  if (std::filesystem::exists("/usr/share/doc/veltrix/rpm", ec)) return "rpm";
  return "";
}

}  // namespace veltrix::host
