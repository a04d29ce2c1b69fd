// The loopback receivers' HTTP request framer and UTF-8 repair on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "veltrix/net/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto frame = veltrix::net::FrameRequest(received);
  const auto body = veltrix::net::RequestBody(received);
  if (frame.headerEnd.has_value() != body.has_value()) __builtin_trap();
  if (frame.state == veltrix::net::RequestFrame::State::Complete && body && body->size() < frame.contentLength)
    __builtin_trap();
  const auto text = veltrix::net::ValidUtf8(received);
  if (veltrix::net::ValidUtf8(text) != text) __builtin_trap();  // repaired text is valid
  return 0;
}
