// Operations compiled only into the test build of the module, to exercise the
// C ABI: timers, bridge calls, errors, and synchronous calls during a wait.
#include <stdexcept>

#include "../src/js_bridge_channel.hpp"
#include "../src/js_executor.hpp"
#include "../src/wasm_module.hpp"
#include "veltrix/async/delay.hpp"
#include "veltrix/exports/arguments.hpp"
#include "veltrix/sim/sim_host_bridge.hpp"

namespace veltrix::wasm {

namespace {
int g_counter = 0;

// Simulated keypads inside the module, behind a "veltrix_bridge" that the
// JS test builds from the TestSim operations: the device layer's bridge calls
// leave wasm, cross JS and come back here, as they do in the page.
sim::SimHostBridge& SimBus() {
  static sim::SimHostBridge bus(JsExecutor::Instance());
  return bus;
}
std::vector<std::shared_ptr<sim::KivoV3Simulator>> g_devices;
}  // namespace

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
  t.AddSync("TestSim", "Attach", [](const Args& args) {
    const auto model = exports::ArgString(args, 0, "model") == "orlo" ? sim::SimModel::Orlo : sim::SimModel::KivoV3;
    sim::SimOptions options;
    options.SerialNumber = "WASM" + std::to_string(g_devices.size() + 1);
    auto device = std::make_shared<sim::KivoV3Simulator>(JsExecutor::Instance(), model, options);
    SimBus().Attach(device);
    SimBus().register_global_read_handler([](std::int32_t h, std::string b64) { OnReportReceived(h, b64); });
    g_devices.push_back(device);
    return Json(device->StableId());
  });
  t.AddSync("TestSim", "StoredImageSize", [](const Args& args) {
    return Json(g_devices.at(static_cast<std::size_t>(exports::ArgInt(args, 0, "index")))->StoredImage().size());
  });
  t.AddAsync("TestSim", "get_hid_devices",
             [](const Args&) -> async::Task<Json> { co_return Json(co_await SimBus().get_hid_devices()); });
  t.AddAsync("TestSim", "open_hid_session", [](const Args& args) -> async::Task<Json> {
    co_return Json(co_await SimBus().open_hid_session(exports::ArgString(args, 0, "stableId")));
  });
  t.AddAsync("TestSim", "close_hid_session", [](const Args& args) -> async::Task<Json> {
    co_await SimBus().close_hid_session(static_cast<std::int32_t>(exports::ArgInt(args, 0, "handle")));
    co_return Json();
  });
  t.AddAsync("TestSim", "write_hid_report", [](const Args& args) -> async::Task<Json> {
    co_await SimBus().write_hid_report(static_cast<std::int32_t>(exports::ArgInt(args, 0, "handle")),
                                       exports::ArgString(args, 1, "base64Bytes"));
    co_return Json();
  });
  t.AddAsync("TestExports", "RangeAsync", [](const Args& args) -> async::Task<Json> {
    co_return Json(exports::ArgIntInRange(args, 0, "macroIndex", 0, 255));
  });
}

}  // namespace veltrix::wasm
