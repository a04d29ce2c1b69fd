/*
 * Serves each accepted connection in a coroutine of its own: it reads until the request is
 * complete, emits the body if it parses as JSON, sends the fixed reply and closes. The sessions
 * hold a pointer to the receiver's callback, so the receiver must stay in place while they run.
 */
#include "veltrix/gsi/gsi_receiver.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "veltrix/net/http_request.hpp"
#include "veltrix/webview/ipc.hpp"

namespace veltrix::gsi {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The body as JSON, or nothing. Nesting is bounded: printing the event
// recurses once per level, and a game's state is never that deep.
std::optional<Json> ParseBody(std::string_view received) {
  const auto body = net::RequestBody(received);
  if (!body) return std::nullopt;
  try {
    return ipc::ParseUntrustedJson(net::ValidUtf8(*body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> Serve(asio::ip::tcp::socket socket, GsiReceiver::Emit* emit, std::chrono::milliseconds deadline) {
  beast::tcp_stream stream(std::move(socket));
  // Set once, outside the loop, so the deadline covers the whole exchange and a slow sender cannot
  // extend it with each new chunk.
  stream.expires_after(deadline);
  std::string received;
  received.reserve(8192);
  std::array<char, 4096> chunk{};
  bool continued = false;
  for (;;) {
    boost::system::error_code ec;
    const auto n = co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return;  // the stream is closed already
    // An early end of input only stops the reading; what has arrived is still parsed and answered.
    if (ec || n == 0) break;
    received.append(chunk.data(), n);
    const auto frame = net::FrameRequest(received);
    if (frame.state != net::RequestFrame::State::NeedMore) break;
    // A client that sent Expect may hold its body back until this interim answer, which goes out
    // once at most.
    if (frame.headerEnd && frame.expectContinue && !continued) {
      continued = true;
      co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  // A body that does not parse emits nothing, yet the reply is the same.
  if (auto value = ParseBody(received)) (*emit)("gsi-update", *value);
  boost::system::error_code ignored;
  co_await asio::async_write(stream, asio::buffer(kReply), asio::redirect_error(asio::use_awaitable, ignored));
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace

GsiReceiver::GsiReceiver(Emit emit, GsiLimits limits) : emit_(std::move(emit)), limits_(limits) {
  server_ = std::make_unique<net::LoopbackServer>(limits_.listener, [this](asio::ip::tcp::socket socket) {
    return Serve(std::move(socket), &emit_, limits_.connectionDeadline);
  });
}

}  // namespace veltrix::gsi
