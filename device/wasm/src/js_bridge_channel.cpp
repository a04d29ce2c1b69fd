/*
 * Turns a bridge call that JS answers later into something a coroutine can await. Call suspends
 * under a fresh id; Settle finds that id, stores the outcome in the waiting frame and resumes it
 * on the spot, where Call throws or parses the text.
 */
#include "js_bridge_channel.hpp"

#include "js_imports.hpp"

namespace veltrix::wasm {

struct JsBridgeChannel::Pending {
  coro::coroutine_handle<> handle;
  bool ok = false;
  std::string text;
};

JsBridgeChannel& JsBridgeChannel::Instance() {
  static JsBridgeChannel instance;
  return instance;
}

async::Task<Json> JsBridgeChannel::Call(std::string fn, Json args) {
  struct Awaiter {
    JsBridgeChannel& self;
    const std::string& fn;
    const Json& args;
    Pending pending{};
    bool await_ready() { return false; }
    void await_suspend(coro::coroutine_handle<> h) {
      pending.handle = h;
      const unsigned id = self.next_id_++;
      // The map only borrows this pointer: the record lives in the awaiter, inside the suspended
      // frame of Call.
      self.pending_.emplace(id, &pending);
      // JS only starts the bridge call here; it always settles later.
      vx_js_bridge_call(id, fn.c_str(), args.dump().c_str());
    }
    Pending& await_resume() { return pending; }
  };
  Awaiter awaiter{*this, fn, args};
  Pending& done = co_await awaiter;
  if (!done.ok) throw BridgeCallError(done.text);
  if (done.text.empty()) co_return Json();
  // The bridge answers plain values; JSON text results stay text.
  co_return Json::parse(done.text, nullptr, false);
}

void JsBridgeChannel::Settle(unsigned op_id, bool ok, std::string text) {
  auto it = pending_.find(op_id);
  if (it == pending_.end()) return;
  Pending* p = it->second;
  // Erased before the resume, which may add a new call to this map.
  pending_.erase(it);
  p->ok = ok;
  p->text = std::move(text);
  p->handle.resume();
}

}  // namespace veltrix::wasm
