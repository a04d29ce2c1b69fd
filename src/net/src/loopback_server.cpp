/*
 * Runs a loopback listener and its sessions as coroutines on one private thread. Start and Stop
 * may come from other threads: they post their work to that thread through RunOn and wait for it,
 * so the acceptor is handled in one place without a lock, while the published status has its own
 * mutex. Each accepted socket becomes a separate session, counted until it ends, and AcceptLoop
 * pauses while the count is at its cap.
 */
#include "veltrix/net/loopback_server.hpp"

#include <sys/socket.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <system_error>

namespace veltrix::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors after which the listener is still sound: the system ran short for a
// moment, or the client gave up before we took its connection.
bool Transient(const boost::system::error_code& ec) {
  // The number alone is not enough, since other error categories can reuse it; hence the category
  // test.
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// accept4 with close-on-exec, for the reason given at the bind.
asio::awaitable<tcp::socket> Accept(tcp::acceptor& acceptor, boost::system::error_code& ec) {
  for (;;) {
    // Closing the acceptor ends this wait with an error, which is how a Stop gets an idle loop to
    // finish.
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tcp::socket(acceptor.get_executor());
    // The listener is non-blocking, so if the connection has gone by now this returns EAGAIN
    // instead of holding up every session on the thread.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // another waiter took it
      ec.assign(errno, boost::system::system_category());
      co_return tcp::socket(acceptor.get_executor());
    }
    tcp::socket socket(acceptor.get_executor());
    socket.assign(tcp::v4(), fd, ec);
    co_return socket;
  }
}

template <class F>
auto RunOn(asio::io_context& context, F f) {
  // Blocks until f has run on the loop thread and passes on its result or exception. Calling it
  // from that thread would deadlock, so a session must not call Start or Stop.
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(context, [&task] { task(); });
  return result.get();
}

}  // namespace

LoopbackServer::LoopbackServer(Limits limits, Session session)
    : limits_(limits), session_(std::move(session)), capacity_(context_) {
  thread_ = std::thread([this] {
    // Without the guard, run() would return as soon as nothing was pending, for instance before
    // the first Start.
    auto guard = asio::make_work_guard(context_);
    context_.run();
  });
}

LoopbackServer::~LoopbackServer() {
  Stop();
  // Sessions still open are not waited for: run() returns and leaves their remaining work undone.
  context_.stop();
  thread_.join();
}

void LoopbackServer::Start(std::uint16_t port) {
  std::lock_guard slot(slot_);
  {
    std::lock_guard lock(stateMutex_);
    // Compares the port asked for, not the one bound. After Start(0) has bound 40001, another
    // Start(0) keeps the listener, but Start(40001) closes it and binds again.
    if (state_.running && requested_ == port) return;
  }
  RunOn(context_, [this] { CloseOnLoop(); });
  const auto bound = RunOn(context_, [this, port]() -> std::uint16_t {
    auto acceptor = std::make_shared<tcp::acceptor>(context_);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    // Close-on-exec from the start: a child the host runs (the opener) must
    // not inherit the listener and keep the port bound after Stop.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::system_error(errno, std::system_category());
    acceptor->assign(endpoint.protocol(), fd, ec);
    // A port left in TIME_WAIT by the previous listener's clients binds again at once.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::system_error(ec.value(), std::system_category());
    // Stored only once listening succeeded; on a throw above, acceptor_ stays empty and the status
    // stays as CloseOnLoop left it.
    acceptor_ = acceptor;
    asio::co_spawn(context_, AcceptLoop(acceptor), asio::detached);
    return acceptor->local_endpoint().port();
  });
  std::lock_guard lock(stateMutex_);
  state_ = {true, bound};
  requested_ = port;
}

void LoopbackServer::Stop() {
  std::lock_guard slot(slot_);
  RunOn(context_, [this] { CloseOnLoop(); });
}

LoopbackServer::Status LoopbackServer::State() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

void LoopbackServer::CloseOnLoop() {
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
  }
  // A loop waiting at its cap has no accept pending that the close could end, so it is woken here.
  capacity_.cancel();
  std::lock_guard lock(stateMutex_);
  state_ = {};
  requested_ = 0;
}

void LoopbackServer::ForgetAcceptor(const std::shared_ptr<tcp::acceptor>& acceptor) {
  boost::system::error_code ignored;
  acceptor->close(ignored);
  // A loop ending late must not clear the status of a listener started since.
  if (acceptor_ != acceptor) return;  // already replaced or stopped
  acceptor_.reset();
  std::lock_guard lock(stateMutex_);
  state_ = {};
  requested_ = 0;
}

asio::awaitable<void> LoopbackServer::AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  auto retry = limits_.acceptRetry;
  asio::steady_timer backoff(context_);
  while (acceptor->is_open()) {
    // Checked again after each wake, as the timer never expires by itself and is cancelled both by
    // ending sessions and by a close.
    while (open_.load() >= limits_.maxConnections && acceptor->is_open()) {
      capacity_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code woken;
      co_await capacity_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    if (!acceptor->is_open()) break;
    boost::system::error_code ec;
    auto socket = co_await Accept(*acceptor, ec);
    if (!acceptor->is_open()) break;
    if (ec) {
      if (!Transient(ec)) {
        // The listener is gone for good: say so rather than claim to run.
        ForgetAcceptor(acceptor);
        break;
      }
      backoff.expires_after(retry);
      boost::system::error_code ignored;
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      // With the default limits the waits run 20, 40, 80, 160, 320, 640, then 1000 ms; a
      // successful accept starts them over.
      retry = std::min(retry * 2, limits_.acceptRetryMax);
      continue;
    }
    retry = limits_.acceptRetry;
    ++open_;
    // The session's exception is dropped, so a failing session ends only its own connection.
    asio::co_spawn(context_, session_(std::move(socket)), [this](const std::exception_ptr&) {
      --open_;
      capacity_.cancel();
    });
  }
}

}  // namespace veltrix::net
