// The C ABI between the page's JS and the device layer. JS starts calls,
// delivers timer, bridge and report events; C++ answers through the imports
// in js_imports.hpp. Every entry runs on a fresh JS stack and returns once
// the coroutines it woke have suspended again.
#include <emscripten/emscripten.h>

#include <cstdlib>
#include <cstring>

#include "js_bridge_channel.hpp"
#include "js_executor.hpp"
#include "js_imports.hpp"
#include "veltrix/exports/operation_table.hpp"
#include "wasm_module.hpp"

using veltrix::Json;
using veltrix::wasm::JsBridgeChannel;
using veltrix::wasm::JsExecutor;

namespace {

char* Dup(const std::string& s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

std::string Reply(const Json& value) { return Json{{"ok", value}}.dump(); }
std::string ReplyError(const std::string& message) { return Json{{"err", message}}.dump(); }

Json ParseArgs(const char* text) {
  auto args = Json::parse(text ? text : "[]", nullptr, false);
  if (args.is_discarded() || !args.is_array()) return Json::array();
  return args;
}

}  // namespace

extern "C" {

// [{"group","name","sync"}...] as JSON text; free with vx_free.
EMSCRIPTEN_KEEPALIVE char* vx_operations() { return Dup(veltrix::wasm::Table().Describe().dump()); }

EMSCRIPTEN_KEEPALIVE void vx_call_async(unsigned call_id, const char* name, const char* args_json) {
  std::string op(name);
  veltrix::async::Spawn(veltrix::wasm::Table().CallAsync(op, ParseArgs(args_json)),
                        std::function<void(veltrix::async::Outcome<Json>)>([call_id](veltrix::async::Outcome<Json> o) {
                          const auto reply =
                              o.Ok() ? Reply(o.Get()) : ReplyError(veltrix::exports::MessageOf(o.Error()));
                          vx_js_call_done(call_id, reply.c_str());
                        }));
  JsExecutor::Instance().Drain();
}

// Synchronous operations; the reply text must be freed with vx_free.
EMSCRIPTEN_KEEPALIVE char* vx_call_sync(const char* name, const char* args_json) {
  try {
    return Dup(Reply(veltrix::wasm::Table().CallSync(name, ParseArgs(args_json))));
  } catch (...) {
    return Dup(ReplyError(veltrix::exports::MessageOf(std::current_exception())));
  }
}

EMSCRIPTEN_KEEPALIVE void vx_free(char* p) { std::free(p); }

EMSCRIPTEN_KEEPALIVE void vx_drain() { JsExecutor::Instance().Drain(); }

EMSCRIPTEN_KEEPALIVE void vx_timer_fired(unsigned id) { JsExecutor::Instance().TimerFired(id); }

EMSCRIPTEN_KEEPALIVE void vx_bridge_done(unsigned op_id, int ok, const char* text) {
  JsBridgeChannel::Instance().Settle(op_id, ok != 0, text ? text : "");
  JsExecutor::Instance().Drain();
}

EMSCRIPTEN_KEEPALIVE void vx_report_received(int handle, const char* base64) {
  veltrix::wasm::OnReportReceived(handle, base64 ? base64 : "");
  JsExecutor::Instance().Drain();
}

}  // extern "C"
