#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "veltrix/common/json.hpp"
#include "veltrix/net/loopback_server.hpp"

namespace veltrix::adc_bridge {

// What a client gets when the page does not answer in time.
inline constexpr std::string_view kNoFrame = R"({"error":"no_frame"})";

struct BridgeLimits {
  std::chrono::milliseconds answerTimeout{500};
  // The opening handshake must be done by then.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Larger messages end the connection with close code 1009.
  std::size_t maxMessageBytes = std::size_t{64} * 1024;
  net::LoopbackServer::Limits listener{};  // maxConnections caps the clients
};

// A browser page may only reach the bridge from this machine: local programs
// send no Origin, file pages "null" or file://, a streaming program's browser
// source a loopback http(s) origin.
bool OriginAllowed(std::string_view origin);
// Loopback names only, so a rebound DNS name cannot reach us.
bool HostAllowed(std::string_view host);

// A WebSocket server on 127.0.0.1 that turns each client message into an
// "adc-bridge-request" event {id, msg} and sends back the page's answer
// (Respond), or kNoFrame after answerTimeout. One request per connection is
// outstanding at a time, so answers come in request order.
class AdcBridge {
 public:
  using Emit = std::function<void(const std::string& event, const Json& payload)>;
  struct Status {
    bool running = false;
    std::uint16_t port = 0;
    std::uint32_t clients = 0;  // open connections, also those that outlive a Stop
  };

  explicit AdcBridge(Emit emit, BridgeLimits limits = {});
  ~AdcBridge();
  AdcBridge(const AdcBridge&) = delete;
  AdcBridge& operator=(const AdcBridge&) = delete;

  // Same port: nothing happens. Throws std::system_error when binding fails.
  void Start(std::uint16_t port) { server_->Start(port); }
  // Closes the listener only; open clients are still served.
  void Stop() { server_->Stop(); }
  Status State() const;
  // Unknown or expired ids are ignored.
  void Respond(std::uint64_t id, std::string json);

  struct Waiter;

 private:
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket);
  bool Withdraw(std::uint64_t id, const std::shared_ptr<Waiter>& waiter);

  Emit emit_;
  BridgeLimits limits_;
  std::mutex pendingMutex_;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> pending_;
  std::atomic<std::uint64_t> nextId_{1};  // never reset, across restarts too
  std::atomic<std::uint32_t> clients_{0};
  std::unique_ptr<net::LoopbackServer> server_;  // last: its sessions use the members above
};

}  // namespace veltrix::adc_bridge
