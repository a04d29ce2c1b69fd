#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltrix::host {

// What the game-state receiver, the analog-key bridge, the sign-in loopback and the updater are built from; tests
// inject their peers here.
struct NetworkServicesConfig {
  // Both loopback listeners: a connection that has not sent a whole request
  // (or finished its WebSocket handshake) by then is closed; connections
  // beyond the cap wait in the backlog.
  std::chrono::milliseconds requestDeadline{10'000};
  std::size_t maxConnections = 64;
  // How long a bridge client waits for the page's answer.
  std::chrono::milliseconds bridgeAnswerTimeout{500};
  std::size_t bridgeMaxMessageBytes = std::size_t{64} * 1024;
  // A sign-in listener gives up (oauth-callback-timeout) after this.
  std::chrono::milliseconds signInTimeout{300'000};
  // Where auth.json lives; empty: the application's configuration directory.
  std::filesystem::path configDirectory;
  // false: the credential store never asks the Secret Service.
  bool keyring = true;
  // Update packages go below this; empty: TMPDIR, else /tmp.
  std::filesystem::path updateDirectory;
  // install_update: the address and every redirect must pass; unset: the updater's own rules only.
  std::function<bool(const std::string&)> updateAllowed;
  // PEM CAs the updater trusts instead of the system's; empty: the system's.
  std::string caFile;
};

}  // namespace veltrix::host
