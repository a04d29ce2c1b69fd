#pragma once
#include <string>
#include <unordered_map>

#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/task.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix::wasm {

// Error of a "veltrix_bridge" function, carrying the bridge's own message.
class BridgeCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Calls into the page's "veltrix_bridge" module. Each call gets an id; the
// JS side settles it through Settle() when the bridge's promise does.
class JsBridgeChannel {
 public:
  static JsBridgeChannel& Instance();

  // Resolves with the bridge function's result as JSON (null for none);
  // throws BridgeCallError with the bridge's message when it rejects.
  async::Task<Json> Call(std::string fn, Json args);

  void Settle(unsigned op_id, bool ok, std::string text);

 private:
  struct Pending;
  unsigned next_id_ = 1;
  std::unordered_map<unsigned, Pending*> pending_;
};

}  // namespace veltrix::wasm
