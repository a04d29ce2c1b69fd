// Binary replies waiting for the page to fetch them through the app's own
// scheme. Handed over as Base64 inside evaluated script, a 64 MiB file cost
// the host and the web process more than ten times its size and seconds of
// parsing; fetched, the page gets an ArrayBuffer of the bytes.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "veltrix/common/bytes.hpp"

namespace veltrix::webview {

class ByteReplies {
 public:
  using Clock = std::chrono::steady_clock;
  // A reply the page never fetches (it was reloaded meanwhile) is dropped
  // after `keep`, or when more than `maxWaiting` replies wait.
  explicit ByteReplies(std::chrono::milliseconds keep = std::chrono::seconds(60), std::size_t maxWaiting = 16);

  // Keeps `bytes`; the returned token fetches them once. Tokens are
  // unguessable, so no other page can read a reply by counting.
  std::string Put(Bytes bytes, Clock::time_point now = Clock::now());
  // The bytes of `token`, no longer kept; null when unknown, taken or expired.
  std::shared_ptr<const Bytes> Take(const std::string& token, Clock::time_point now = Clock::now());
  std::size_t Waiting() const;

 private:
  struct Entry {
    std::shared_ptr<const Bytes> bytes;
    Clock::time_point at;
  };
  void DropExpired(Clock::time_point now);

  std::chrono::milliseconds keep_;
  std::size_t maxWaiting_;
  mutable std::mutex m_;
  std::map<std::string, Entry> waiting_;
};

}  // namespace veltrix::webview
