#pragma once
// Boost 1.74's asio/awaitable.hpp uses std::exchange without including this.
#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace veltrix::net {

// A TCP listener on 127.0.0.1 that hands each connection to a coroutine, all
// on one thread of its own. Start and Stop are synchronous: when Start
// returns the port is bound, when Stop returns it is free. Connections
// already accepted outlive a Stop and end on their own.
class LoopbackServer {
 public:
  struct Limits {
    // Connections beyond this wait in the kernel's backlog, so idle clients
    // cannot use up the file handles the rest of the host needs.
    std::size_t maxConnections = 64;
    // A failing accept (out of file handles, say) is retried after this,
    // doubling up to acceptRetryMax.
    std::chrono::milliseconds acceptRetry{20};
    std::chrono::milliseconds acceptRetryMax{1000};
  };
  using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  struct Status {
    bool running = false;
    std::uint16_t port = 0;  // the bound port (the system's choice for 0)
  };

  LoopbackServer(Limits limits, Session session);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // A running listener on `port` is kept; any other is closed before the
  // new bind. Throws std::system_error when binding fails, leaving it stopped.
  void Start(std::uint16_t port);
  void Stop();
  Status State() const;
  // Accepted connections whose session has not ended, stopped listener or not.
  std::size_t OpenConnections() const { return open_.load(); }
  boost::asio::io_context& Context() { return context_; }

 private:
  boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  void CloseOnLoop();
  void ForgetAcceptor(const std::shared_ptr<boost::asio::ip::tcp::acceptor>& acceptor);

  Limits limits_;
  Session session_;
  boost::asio::io_context context_;
  // Woken when a connection ends or the listener closes (for a loop at its cap).
  boost::asio::steady_timer capacity_;
  std::atomic<std::size_t> open_{0};

  std::mutex slot_;  // serialises Start and Stop
  mutable std::mutex stateMutex_;
  Status state_;
  std::uint16_t requested_ = 0;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // touched on the loop thread only

  std::thread thread_;
};

}  // namespace veltrix::net
