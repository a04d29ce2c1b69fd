#pragma once
#include <optional>
#include <string>
#include <vector>

namespace veltrix::host {

// Where the page's HTTP client may go. A pattern is scheme://host[:port]/path
// where a path ending in "/**" matches everything below it.
class HttpAllowlist {
 public:
  explicit HttpAllowlist(std::vector<std::string> patterns);
  // The compiled-in deployment settings: four HTTPS services of the maker
  // and the loopback port 5118 over plain HTTP.
  static HttpAllowlist Default();
  bool Allows(const std::string& url) const;
  const std::vector<std::string>& Patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
};

std::string NotAllowedUrlText(const std::string& url);

struct ParsedUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;  // starts with '/', query and fragment removed
};
std::optional<ParsedUrl> ParseUrl(const std::string& url);

}  // namespace veltrix::host
