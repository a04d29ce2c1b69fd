/*
 * Checks the token store: single collection, unpredictable-looking tokens, and the limits on age
 * and number. Times are passed in explicitly where expiry matters, so the 70 seconds in the last
 * test go by without waiting.
 */
#include "veltrix/webview/byte_replies.hpp"

#include <gtest/gtest.h>

#include <set>

namespace veltrix::webview {
namespace {

using namespace std::chrono_literals;
using Clock = ByteReplies::Clock;

TEST(ByteReplies, ATokenFetchesItsBytesOnceAndNothingElse) {
  ByteReplies replies;
  const auto a = replies.Put(Bytes{1, 2, 3});
  // Empty bytes get a token as well, so a null result from Take can only mean "no such entry".
  const auto b = replies.Put(Bytes{});
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(replies.Take("0"), nullptr);
  EXPECT_EQ(replies.Take(""), nullptr);
  ASSERT_NE(replies.Take(a), nullptr);
  EXPECT_EQ(replies.Take(a), nullptr) << "a second fetch gets nothing";
  const auto empty = replies.Take(b);
  ASSERT_NE(empty, nullptr) << "an empty file is a reply too";
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(replies.Waiting(), 0u);
}

TEST(ByteReplies, TokensAreNotCounted) {
  // The cap of 1000 lies above the 500 puts, so no entry is evicted during the loop.
  ByteReplies replies(60s, 1000);
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) seen.insert(replies.Put(Bytes{}));
  EXPECT_EQ(seen.size(), 500u);
  // Neighbouring tokens share no long prefix, as a counter's would.
  const auto first = *seen.begin(), second = *std::next(seen.begin());
  // The set is sorted, so these two are the closest by value; a zero-padded counter would give
  // both the same first 8 digits.
  EXPECT_NE(first.substr(0, 8), second.substr(0, 8));
}

TEST(ByteReplies, RepliesThePageNeverFetchesDoNotPileUp) {
  ByteReplies replies(60s, 3);
  const auto t0 = Clock::now();
  const auto old = replies.Put(Bytes{1}, t0);
  replies.Put(Bytes{2}, t0 + 1s);
  replies.Put(Bytes{3}, t0 + 2s);
  const auto newest = replies.Put(Bytes{4}, t0 + 3s);  // over the cap: the oldest goes
  EXPECT_EQ(replies.Waiting(), 3u);
  EXPECT_EQ(replies.Take(old, t0 + 3s), nullptr);
  ASSERT_NE(replies.Take(newest, t0 + 3s), nullptr);
  // Past the keep time every left-over reply is gone.
  EXPECT_EQ(replies.Waiting(), 2u);
  // Those two are now 69 and 68 seconds old, over the 60 allowed, so this Put drops them and only
  // the fresh one is left.
  const auto fresh = replies.Put(Bytes{5}, t0 + 70s);
  EXPECT_EQ(replies.Waiting(), 1u);
  EXPECT_EQ(*replies.Take(fresh, t0 + 70s), Bytes{5});
}

}  // namespace
}  // namespace veltrix::webview
