#include "veltrix/adc_bridge/adc_bridge.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

namespace veltrix::adc_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct AdcBridge::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<std::string> answer;  // set on the loop thread only
};

namespace {

std::string Lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// "name" or "name:port" with name one of the loopback names.
bool LoopbackAuthority(std::string_view authority) {
  for (const std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (authority.substr(0, name.size()) != name) continue;
    auto rest = authority.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return false;
    rest.remove_prefix(1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

bool OriginAllowed(std::string_view origin) {
  const auto o = Lowered(origin);
  if (o == "null" || o.rfind("file://", 0) == 0) return true;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (o.rfind(scheme, 0) == 0) return LoopbackAuthority(std::string_view(o).substr(scheme.size()));
  }
  return false;
}

bool HostAllowed(std::string_view host) { return LoopbackAuthority(Lowered(host)); }

AdcBridge::AdcBridge(Emit emit, BridgeLimits limits) : emit_(std::move(emit)), limits_(limits) {
  server_ = std::make_unique<net::LoopbackServer>(
      limits_.listener, [this](asio::ip::tcp::socket socket) { return Serve(std::move(socket)); });
}

AdcBridge::~AdcBridge() { server_.reset(); }

AdcBridge::Status AdcBridge::State() const {
  const auto s = server_->State();
  return {s.running, s.port, clients_.load()};
}

void AdcBridge::Respond(std::uint64_t id, std::string json) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(pendingMutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    waiter = std::move(it->second);
    pending_.erase(it);
  }
  // Whoever removes the entry answers: here the page, so the connection waits for this.
  asio::post(waiter->timer.get_executor(), [waiter, json = std::move(json)]() mutable {
    waiter->answer = std::move(json);
    waiter->timer.cancel();
  });
}

bool AdcBridge::Withdraw(std::uint64_t id, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(pendingMutex_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second != waiter) return false;
  pending_.erase(it);
  return true;
}

asio::awaitable<void> AdcBridge::Serve(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(limits_.handshakeTimeout);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const auto& request = parser.get();
  const auto origin = request.find(http::field::origin);
  const auto host = request.find(http::field::host);
  const auto view = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
  if ((origin != request.end() && !OriginAllowed(view(origin->value()))) ||
      (host != request.end() && !HostAllowed(view(host->value())))) {
    http::response<http::string_body> refusal{http::status::forbidden, request.version()};
    refusal.set(http::field::connection, "close");
    refusal.set(http::field::content_type, "text/plain");
    refusal.body() = "origin not allowed\n";
    refusal.prepare_payload();
    co_await http::async_write(stream, refusal, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    co_return;
  }

  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{limits_.handshakeTimeout, websocket::stream_base::none(), false});
  ws.read_message_max(limits_.maxMessageBytes);
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  ++clients_;
  for (;;) {
    beast::flat_buffer message;
    co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::string text = ws.got_text() ? beast::buffers_to_string(message.data()) : std::string();

    const auto id = nextId_.fetch_add(1);
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(pendingMutex_);
      pending_[id] = waiter;
    }
    emit_("adc-bridge-request", Json{{"id", id}, {"msg", text}});
    waiter->timer.expires_after(limits_.answerTimeout);
    boost::system::error_code woken;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    if (!waiter->answer && !Withdraw(id, waiter)) {
      // The page's answer raced the timer and won: it is already posted to us.
      waiter->timer.expires_at(asio::steady_timer::time_point::max());
      co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    const std::string reply = waiter->answer.value_or(std::string(kNoFrame));
    ws.text(true);
    co_await ws.async_write(asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  --clients_;
}

}  // namespace veltrix::adc_bridge
