#pragma once
#include <optional>
#include <string>
#include <vector>

namespace veltrix::host {

// Where the page's HTTP client may go. A pattern is scheme://host[:port]/path
// where a path ending in "/**" matches everything below it.
class HttpAllowlist {
 public:
  explicit HttpAllowlist(std::vector<std::string> patterns, bool loopbackAlways = false);
  // The compiled-in deployment settings: four HTTPS services of the maker
  // and the loopback port 5118 over plain HTTP.
  static HttpAllowlist Default();
  bool Allows(const std::string& url) const;
  const std::vector<std::string>& Patterns() const { return patterns_; }
  // A deployment's list also lets any http(s) address on this machine through,
  // so local services (and test servers) need no entry.
  bool LoopbackAlways() const { return loopbackAlways_; }

 private:
  std::vector<std::string> patterns_;
  bool loopbackAlways_ = false;
};

std::string NotAllowedUrlText(const std::string& url);

struct ParsedUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;  // starts with '/', query and fragment removed
};
std::optional<ParsedUrl> ParseUrl(const std::string& url);
// 127.0.0.0/8, localhost and [::1].
bool IsLoopbackHost(const std::string& host);

}  // namespace veltrix::host
