/*
 * Decides whether a URL may be contacted. ParseUrl breaks a URL into lowercased scheme and host,
 * port and path, and refuses what it cannot read clearly. Allows runs the target and each pattern
 * through that same parser and compares the parts, so spelling differences such as letter case or
 * an explicit default port do not matter. Default supplies the patterns compiled into the program.
 */
#include "veltrix/host/http_allowlist.hpp"

#include <algorithm>
#include <cctype>

#ifndef VELTRIX_HTTP_ALLOWLIST
#define VELTRIX_HTTP_ALLOWLIST ""
#endif

namespace veltrix::host {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<ParsedUrl> ParseUrl(const std::string& url) {
  // Parsers disagree on backslashes and blanks (a browser reads '\\' as '/'):
  // such a URL is not ours to interpret.
  for (unsigned char c : url) {
    if (c == '\\' || c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  ParsedUrl out;
  out.scheme = Lower(url.substr(0, colon));
  const auto rest = url.substr(colon + 3);
  // The authority ends at the first of these, so a query straight after the host cannot become
  // part of the host name.
  const auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  // user:pass@host: the host is what follows the last '@'.
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string portText;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    // Brackets stay in the host, which is why the IPv6 loopback is compared as "[::1]". The colons
    // inside them are not port separators.
    out.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else if (const auto c = authority.find(':'); c != std::string::npos) {
    out.host = authority.substr(0, c);
    portText = authority.substr(c + 1);
  } else {
    out.host = authority;
  }
  out.host = Lower(out.host);
  // A fully qualified name may end in a dot; dropping it makes "localhost." equal to "localhost".
  if (!out.host.empty() && out.host.back() == '.') out.host.pop_back();
  if (out.host.empty()) return std::nullopt;
  // An empty port, with or without the colon, takes the default of the scheme. Other schemes have
  // no default here and must name a port.
  if (portText.empty()) {
    if (out.scheme == "https")
      out.port = 443;
    else if (out.scheme == "http")
      out.port = 80;
    else
      return std::nullopt;
  } else {
    // At most five digits, so stoi cannot overflow; 65536 to 99999 are caught by the check after
    // it.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit)) return std::nullopt;
    out.port = std::stoi(portText);
    if (out.port > 65535) return std::nullopt;
  }
  // Query and fragment are dropped, so they play no part in matching.
  const auto q = tail.find_first_of("?#");
  out.path = tail.substr(0, q);
  if (out.path.empty()) out.path.push_back('/');
  return out;
}

HttpAllowlist::HttpAllowlist(std::vector<std::string> patterns, bool loopbackAlways)
    : patterns_(std::move(patterns)), loopbackAlways_(loopbackAlways) {}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
}

HttpAllowlist HttpAllowlist::Default() {
  // Deployment settings, compiled in: patterns separated by '|'.
  std::vector<std::string> patterns;
  std::string all = VELTRIX_HTTP_ALLOWLIST;
  std::size_t start = 0;
  while (start <= all.size()) {
    auto end = all.find('|', start);
    if (end == std::string::npos) end = all.size();
    // Empty pieces are skipped: "a||b|" gives just a and b.
    if (end > start) patterns.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return HttpAllowlist(std::move(patterns));
}

bool HttpAllowlist::Allows(const std::string& url) const {
  const auto target = ParseUrl(url);
  if (!target) return false;
  // Dot segments could climb out of an allowed path.
  if (target->path.find("/..") != std::string::npos || target->path.find("/./") != std::string::npos) return false;
  if (loopbackAlways_ && (target->scheme == "http" || target->scheme == "https") && IsLoopbackHost(target->host))
    return true;
  for (const auto& pattern : patterns_) {
    const auto p = ParseUrl(pattern);
    if (!p || p->scheme != target->scheme || p->host != target->host || p->port != target->port) continue;
    if (p->path.size() >= 3 && p->path.compare(p->path.size() - 3, 3, "/**") == 0) {
      const auto prefix = p->path.substr(0, p->path.size() - 2);  // keeps the slash
      if (target->path.rfind(prefix, 0) == 0 || target->path + "/" == prefix) return true;
    } else if (p->path == target->path) {
      return true;
    }
  }
  return false;
}

std::string NotAllowedUrlText(const std::string& url) { return "url not allowed on the configured scope: " + url; }

}  // namespace veltrix::host
