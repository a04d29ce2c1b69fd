/*
 * Registers one synchronous operation, Ping, which ignores its arguments and returns a constant.
 */
#include "veltrix/exports/runtime_exports.hpp"

namespace veltrix::exports {

void RegisterRuntimeExports(OperationTable& table) {
  table.AddSync("RuntimeExports", "Ping", [](const Args&) { return Json(kRuntimePingReply); });
}

}  // namespace veltrix::exports
