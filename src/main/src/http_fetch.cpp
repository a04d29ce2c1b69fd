/*
 * Performs an HTTP request for the page and returns status, final URL, headers and base64 body as
 * JSON. Fetch owns the loop: it checks the URL against the allowlist, has Perform make one
 * exchange through libcurl, and either returns the answer or goes round again with the redirect
 * target. Limits on time, body size and redirects cover the request as a whole or the answer, and
 * exceeding one ends it with a CommandError.
 */
#include "veltrix/host/http_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "veltrix/common/base64.hpp"
#include "veltrix/webview/ipc.hpp"

namespace veltrix::host {

using ipc::CommandError;

std::string FetchTimedOutText(std::chrono::milliseconds limit) {
  return "HTTP request timed out after " + std::to_string(limit.count()) + " ms";
}
std::string BodyTooLargeText(std::size_t limit) {
  return "HTTP response body larger than " + std::to_string(limit) + " bytes";
}
std::string TooManyRedirectsText(int limit) { return "more than " + std::to_string(limit) + " HTTP redirects"; }

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global setup must run once, before the first handle is made, even when several fetches
// start together.
std::once_flag curl_once;

struct Body {
  std::string data;
  std::size_t limit = 0;
  bool overflow = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  // A body of exactly the limit is accepted. With a limit of 10 and 8 bytes held, a chunk of 4
  // would make 12, so nothing of it is stored.
  if (body->data.size() + size * count > body->limit) {
    body->overflow = true;
    return 0;  // ends the transfer
  }
  body->data.append(data, size * count);
  return size * count;
}

// Called by libcurl once per header line. Repeated headers stay separate pairs in order of
// arrival, as Set-Cookie needs, and lines without a colon, such as the blank one at the end, add
// nothing.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  auto* headers = static_cast<Json*>(user);
  if (line.rfind("HTTP/", 0) == 0) *headers = Json::array();  // a new response (after 100-continue)
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // For a value of blanks alone the search finds nothing, and the erase then removes everything.
    value.erase(0, value.find_first_not_of(" \t"));
    headers->push_back(Json::array({line.substr(0, colon), value}));
  }
  return size * count;
}

struct Hop {
  long status = 0;
  std::string location;  // absolute, empty when the answer is no redirect
  Json headers = Json::array();
  std::string body;
};

// Makes one exchange and follows nothing. The strings, body and header list must stay alive until
// the transfer ends, because libcurl keeps pointers to some of them, such as the request body.
Hop Perform(const std::string& url, const std::string& method, const std::vector<std::string>& headers,
            const Bytes& requestBody, std::chrono::milliseconds timeLeft, const FetchLimits& limits) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw CommandError("failed to create an HTTP request");
  // The guards release the handle and the list on the throwing paths below as well.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(curl, curl_easy_cleanup);
  curl_slist* headerList = nullptr;
  for (const auto& h : headers) headerList = curl_slist_append(headerList, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> listGuard(headerList, curl_slist_free_all);
  Hop hop;
  Body body;
  body.limit = limits.maxBodyBytes;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are ours to follow: each hop must pass the allowlist first.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Replaces only the method word in the request; how bodies are handled is still set by the
  // options below.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps libcurl from using signals for timeouts, which do not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  // Stops early when the server announces too large a size; CollectBody catches bodies whose size
  // was not announced.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes));
  if (!limits.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, limits.caFile.c_str());
  if (!requestBody.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(requestBody.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
  }
  // The method word alone would leave libcurl waiting for a body that a HEAD answer never has.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop.headers);
  const CURLcode rc = curl_easy_perform(curl);
  // Tested before the general error, since a refused chunk shows up in rc merely as a failed
  // write.
  if (body.overflow || rc == CURLE_FILESIZE_EXCEEDED) throw CommandError(BodyTooLargeText(limits.maxBodyBytes));
  if (rc == CURLE_OPERATION_TIMEDOUT) throw CommandError(FetchTimedOutText(limits.timeout));
  if (rc != CURLE_OK) throw CommandError(curl_easy_strerror(rc));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  const bool redirect =
      hop.status == 301 || hop.status == 302 || hop.status == 303 || hop.status == 307 || hop.status == 308;
  // The text belongs to the handle, so it is copied before the guard frees it. Other statuses,
  // such as 304, are returned as final answers.
  if (redirect && location != nullptr) hop.location = location;
  hop.body = std::move(body.data);
  return hop;
}

}  // namespace

Json Fetch(const HttpAllowlist& allowlist, const FetchRequest& request, const FetchLimits& limits) {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // One deadline for the whole chain: with a limit of 30 seconds, a first hop of 20 leaves 10 for
  // the next.
  const auto deadline = Clock::now() + limits.timeout;
  std::string url = request.url;
  std::string method = request.method;
  Bytes body = request.body;
  std::vector<std::string> headers;
  for (const auto& [name, value] : request.headers) headers.push_back(std::string(name).append(": ").append(value));
  for (int redirects = 0;; ++redirects) {
    // Refused before any traffic, the first URL and every redirect target alike.
    if (!allowlist.Allows(url)) throw CommandError(NotAllowedUrlText(url));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also needed because libcurl takes a timeout of 0 as no limit, and a remainder under one
    // millisecond rounds down to 0.
    if (left.count() <= 0) throw CommandError(FetchTimedOutText(limits.timeout));
    Hop hop = Perform(url, method, headers, body, left, limits);
    if (hop.location.empty()) {
      Json out = Json::object();
      out["status"] = hop.status;
      out["url"] = url;
      out["headers"] = std::move(hop.headers);
      // Base64, because a body may hold bytes that are not valid text in JSON.
      out["body"] = base64::Encode(ByteSpan(reinterpret_cast<const std::uint8_t*>(hop.body.data()), hop.body.size()));
      return out;
    }
    // With a maximum of 2, up to three requests go out and the third redirect is refused.
    if (redirects == limits.maxRedirects) throw CommandError(TooManyRedirectsText(limits.maxRedirects));
    // As browsers do: 303 always, and 301/302 after a POST, continue as a GET
    // without a body; 307/308 repeat the request as it was.
    if ((hop.status == 303 && method != "HEAD") || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    url = std::move(hop.location);
  }
}

}  // namespace veltrix::host
