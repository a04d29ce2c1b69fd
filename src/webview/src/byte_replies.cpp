/*
 * Holds binary replies under random tokens until they are collected, each at most once. Put stores
 * bytes and returns their token; Take removes the entry and hands the bytes over. Both drop
 * expired entries first, under m_, so cleanup needs no timer.
 */
#include "veltrix/webview/byte_replies.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>

namespace veltrix::webview {

// With a cap of 0 the eviction loop in Put would run on an empty map, so at least one entry is
// allowed.
ByteReplies::ByteReplies(std::chrono::milliseconds keep, std::size_t maxWaiting)
    : keep_(keep), maxWaiting_(std::max<std::size_t>(maxWaiting, 1)) {}

// The caller holds m_. An entry exactly keep_ old still stays.
void ByteReplies::DropExpired(Clock::time_point now) {
  std::erase_if(waiting_, [&](const auto& e) { return now - e.second.at > keep_; });
}

std::string ByteReplies::Put(Bytes bytes, Clock::time_point now) {
  std::random_device random;
  std::array<char, 33> token{};
  // Each pass writes 8 hex digits and a NUL that the next pass overwrites; the last NUL lands at
  // index 32.
  for (std::size_t i = 0; i < 4; ++i) std::snprintf(token.data() + i * 8, 9, "%08x", static_cast<unsigned>(random()));
  std::lock_guard lock(m_);
  DropExpired(now);
  while (waiting_.size() >= maxWaiting_) {
    waiting_.erase(std::min_element(waiting_.begin(), waiting_.end(),
                                    [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
  }
  waiting_[token.data()] = Entry{std::make_shared<const Bytes>(std::move(bytes)), now};
  return token.data();
}

std::shared_ptr<const Bytes> ByteReplies::Take(const std::string& token, Clock::time_point now) {
  std::lock_guard lock(m_);
  DropExpired(now);
  const auto it = waiting_.find(token);
  if (it == waiting_.end()) return nullptr;
  auto bytes = std::move(it->second.bytes);
  waiting_.erase(it);
  return bytes;
}

std::size_t ByteReplies::Waiting() const {
  std::lock_guard lock(m_);
  return waiting_.size();
}

}  // namespace veltrix::webview
