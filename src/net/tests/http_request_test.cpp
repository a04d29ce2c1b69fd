/*
 * Checks request framing, body extraction and UTF-8 repair on literal byte strings, with no
 * sockets involved. Two tests are tables whose rows carry a name that is printed when a check
 * fails; the others probe the size limit and the blank line that ends the header. To add a case to
 * a table, add a row.
 */
#include "veltrix/net/http_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrix::net {
namespace {

using State = RequestFrame::State;

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
struct FrameCase {
  // Names the failing row through SCOPED_TRACE.
  const char* name;
  std::string received;
  State state;
  // What the frame should report, which is 0 for a length that is missing, malformed or too large.
  std::uint64_t contentLength;
  bool expectContinue = false;
};

TEST(HttpRequestFrame, FollowsTheHeaderAndTheAnnouncedLength) {
  const std::string body42(42, 'x');
  // In "header not ended" the length line is there but 0 is expected, because fields are read only
  // after the blank line. "plus sign" announces 2 bytes and brings 1, so it needs more. "overflow"
  // is one above the 64-bit maximum and counts as 0, hence complete, while "largest" is the
  // maximum itself and must keep waiting rather than wrap around.
  const FrameCase cases[] = {
      {"nothing yet", "", State::NeedMore, 0},
      {"header not ended", "POST / HTTP/1.1\r\nContent-Length: 2\r\n", State::NeedMore, 0},
      {"no length: complete at the header", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", State::Complete, 0},
      {"half the body", "POST / HTTP/1.1\r\nContent-Length: 42\r\n\r\n" + body42.substr(0, 21), State::NeedMore, 42},
      {"whole body", "POST / HTTP/1.1\r\nContent-Length: 42\r\n\r\n" + body42, State::Complete, 42},
      {"capitals", "POST / HTTP/1.1\r\nCONTENT-LENGTH: 2\r\n\r\n{}", State::Complete, 2},
      {"plus sign", "POST / HTTP/1.1\r\ncontent-length: +2\r\n\r\n{", State::NeedMore, 2},
      {"spaces around", "POST / HTTP/1.1\r\ncontent-length:   7  \r\n\r\n", State::NeedMore, 7},
      {"not a number", "POST / HTTP/1.1\r\nContent-Length: 4x\r\n\r\n", State::Complete, 0},
      {"negative", "POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\n", State::Complete, 0},
      {"overflow", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", State::Complete, 0},
      {"largest", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", State::NeedMore,
       18446744073709551615ULL},
      {"first line wins", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\nx", State::Complete, 1},
      {"other header ending in the name", "POST / HTTP/1.1\r\nX-Content-Length: 9\r\n\r\n", State::Complete, 0},
      {"indented line is not the header", "POST / HTTP/1.1\r\n Content-Length: 9\r\n\r\n", State::Complete, 0},
      {"expect continue", "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", State::NeedMore, 3,
       true},
      {"header in invalid UTF-8", "POST /\xff\xfe HTTP/1.1\r\nContent-Length: 1\r\n\r\n1", State::Complete, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = FrameRequest(c.received);
    EXPECT_EQ(frame.state, c.state);
    EXPECT_EQ(frame.contentLength, c.contentLength);
    EXPECT_EQ(frame.expectContinue, c.expectContinue);
  }
}

TEST(HttpRequestFrame, StopsAboveTheBufferLimitUnlessComplete) {
  // The limit itself is still allowed; one byte more is too many.
  EXPECT_EQ(FrameRequest(std::string(kMaxRequestBytes, 'a')).state, State::NeedMore);
  EXPECT_EQ(FrameRequest(std::string(kMaxRequestBytes + 1, 'a')).state, State::Overflow);
  const std::string header = "POST / HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n";
  // The header plus 1,000,000 body bytes pass the limit with 4,000,000 still to come.
  EXPECT_EQ(FrameRequest(header + std::string(kMaxRequestBytes, 'a')).state, State::Overflow);
  const std::string small = "POST / HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n";
  // Just as far above the limit in kind, but the announced 1,000,001 bytes are all in, and
  // completeness is tested first.
  EXPECT_EQ(FrameRequest(small + std::string(1000001, 'a')).state, State::Complete);
}

TEST(HttpRequestFrame, BodyIsEverythingAfterTheFirstBlankLine) {
  // A header that has not ended gives no body at all, which differs from the empty body of the
  // next line.
  EXPECT_EQ(RequestBody("GET / HTTP/1.1\r\n"), std::nullopt);
  EXPECT_EQ(RequestBody("GET / HTTP/1.1\r\n\r\n"), "");
  // Not cut to the announced length, and a second blank line belongs to the body.
  EXPECT_EQ(RequestBody("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n[1]\r\n\r\nmore"), "[1]\r\n\r\nmore");
}

TEST(ValidUtf8, ReplacesEachInvalidSequence) {
  // Replacements are counted by where decoding restarts. "cut short before ascii" loses two bytes
  // to one mark, since both began a valid character. In "surrogate" the second byte is already
  // refused, so 0xED is replaced alone and the two bytes after it each count as a lone
  // continuation, making three. "above U+10FFFF" gives four in the same way.
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ascii", "{\"a\":1}", "{\"a\":1}"},
      {"two, three and four bytes", "\xC3\xA9\xE7\x99\xBB\xF0\x9F\x98\x80", "\xC3\xA9\xE7\x99\xBB\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"cut short at the end", "a\xE7\x99", "a\xEF\xBF\xBD"},
      {"cut short before ascii", "\xE7\x99z", "\xEF\xBF\xBDz"},
      {"overlong", "\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUtf8(c.in), c.out);
  }
}

}  // namespace
}  // namespace veltrix::net
