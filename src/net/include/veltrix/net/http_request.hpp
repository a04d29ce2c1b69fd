#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrix::net {

// A buffered request stops growing beyond this many bytes.
inline constexpr std::size_t kMaxRequestBytes = 1'000'000;

// How far the bytes received so far go towards one HTTP request. Pure: the
// loopback receivers call it after every read.
struct RequestFrame {
  enum class State {
    NeedMore,  // read again
    Complete,  // header and the announced body are in
    Overflow,  // more than kMaxRequestBytes without completing: stop reading
  };
  State state = State::NeedMore;
  std::optional<std::size_t> headerEnd;  // offset of the first CR LF CR LF
  std::uint64_t contentLength = 0;       // 0 when absent or not a number
  bool expectContinue = false;           // the client waits for "100 Continue" before its body
};
RequestFrame FrameRequest(std::string_view received);

// The first "content-length:" line of a lower-cased header: decimal, an
// optional '+', surrounding white space trimmed; anything else or an
// overflow is 0.
std::uint64_t ContentLength(std::string_view loweredHeader);

// Everything after the first CR LF CR LF (not cut to the announced length).
std::optional<std::string_view> RequestBody(std::string_view received);

// `bytes` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

}  // namespace veltrix::net
