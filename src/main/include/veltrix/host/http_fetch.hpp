#pragma once
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/common/json.hpp"
#include "veltrix/host/http_allowlist.hpp"

namespace veltrix::host {

struct FetchRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

struct FetchLimits {
  std::chrono::milliseconds timeout{120'000};  // the whole exchange, every hop included
  std::size_t maxBodyBytes = 64u << 20;        // above the largest release download
  int maxRedirects = 5;
  // PEM file of the CAs to trust instead of the system's (a deployment's own CA); empty: the system's.
  std::string caFile;
};

std::string FetchTimedOutText(std::chrono::milliseconds limit);
std::string BodyTooLargeText(std::size_t limit);
std::string TooManyRedirectsText(int limit);

// One HTTP exchange for the page. Every URL, the first and each redirect
// target, must pass the allowlist before any traffic goes to it. Returns
// {status, url (the last one), headers: [[k, v]…], body (Base64)}; throws
// ipc::CommandError with the text for the page.
Json Fetch(const HttpAllowlist& allowlist, const FetchRequest& request, const FetchLimits& limits = {});

}  // namespace veltrix::host
