#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "veltrix/common/json.hpp"
#include "veltrix/net/loopback_server.hpp"

namespace veltrix::gsi {

// Every answer to a game, whatever it sent.
inline constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct GsiLimits {
  // A connection that has not completed its request by then is closed.
  std::chrono::milliseconds connectionDeadline{10'000};
  net::LoopbackServer::Limits listener{};
};

// Receives a game's state as HTTP POSTs on 127.0.0.1 and emits each JSON
// body as "gsi-update".
class GsiReceiver {
 public:
  using Emit = std::function<void(const std::string& event, const Json& payload)>;
  GsiReceiver(Emit emit, GsiLimits limits = {});

  // Same port: nothing happens. Throws std::system_error when binding fails
  // (the old listener is closed by then).
  void Start(std::uint16_t port) { server_->Start(port); }
  // When it returns the port is free; requests in flight finish.
  void Stop() { server_->Stop(); }
  net::LoopbackServer::Status State() const { return server_->State(); }
  std::size_t OpenConnections() const { return server_->OpenConnections(); }

 private:
  Emit emit_;
  GsiLimits limits_;
  std::unique_ptr<net::LoopbackServer> server_;  // last: its sessions use the members above
};

}  // namespace veltrix::gsi
