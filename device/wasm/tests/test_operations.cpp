// Operations compiled only into the test build of the module, to exercise the
// C ABI: timers, bridge calls, errors, and synchronous calls during a wait.
#include <stdexcept>

#include "../src/js_bridge_channel.hpp"
#include "../src/js_executor.hpp"
#include "veltrix/async/delay.hpp"
#include "veltrix/exports/arguments.hpp"

namespace veltrix::wasm {

namespace {
int g_counter = 0;
}

void RegisterTestOperations(exports::OperationTable& t) {
  using exports::Args;
  t.AddAsync("TestExports", "DelayAsync", [](const Args& args) -> async::Task<Json> {
    const auto ms = exports::ArgInt(args, 0, "ms");
    co_await async::Delay(JsExecutor::Instance(), std::chrono::milliseconds(ms));
    ++g_counter;
    co_return Json(ms);
  });
  t.AddSync("TestExports", "Counter", [](const Args&) { return Json(g_counter); });
  t.AddAsync("TestExports", "BridgeAsync", [](const Args& args) -> async::Task<Json> {
    const auto fn = exports::ArgString(args, 0, "fn");
    Json rest = Json::array();
    for (std::size_t i = 1; i < args.size(); ++i) rest.push_back(args[i]);
    co_return co_await JsBridgeChannel::Instance().Call(fn, rest);
  });
  t.AddAsync("TestExports", "FailAsync", [](const Args& args) -> async::Task<Json> {
    co_await async::Delay(JsExecutor::Instance(), std::chrono::milliseconds(1));
    throw std::runtime_error(exports::ArgString(args, 0, "message"));
  });
  t.AddAsync("TestExports", "RangeAsync", [](const Args& args) -> async::Task<Json> {
    co_return Json(exports::ArgIntInRange(args, 0, "macroIndex", 0, 255));
  });
}

}  // namespace veltrix::wasm
