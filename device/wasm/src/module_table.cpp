/*
 * Builds the operation table once, on first use, and joins it to the page's bridge. The device API
 * and the incoming reports share one bridge object, so a report reaches the read handler
 * registered on that object.
 */
#include <string>

#include "js_executor.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/exports/firmware_exports.hpp"
#include "veltrix/exports/kivo_v2_exports.hpp"
#include "veltrix/exports/runtime_exports.hpp"
#include "wasm_host_bridge.hpp"
#include "wasm_module.hpp"

namespace veltrix::wasm {

#ifdef VELTRIX_WASM_TEST_OPERATIONS
void RegisterTestOperations(exports::OperationTable& table);
#endif

namespace {
WasmHostBridge& Bridge() {
  static WasmHostBridge bridge;
  return bridge;
}
}  // namespace

const exports::OperationTable& Table() {
  // Constructed before the table, whose registrations take it by reference; as a static it stays
  // alive between calls.
  static exports::DeviceApi api(Bridge(), JsExecutor::Instance());
  static const exports::OperationTable table = [] {
    exports::OperationTable t;
    exports::RegisterRuntimeExports(t);
    exports::RegisterSessionExports(t, api);
    exports::RegisterKivoV3Exports(t, api);
    exports::RegisterKivoV2Exports(t, api);
    exports::RegisterKivoV2SeGen2Exports(t, api);
    exports::RegisterFirmwareExports(t, api);
#ifdef VELTRIX_WASM_TEST_OPERATIONS
    RegisterTestOperations(t);
#endif
    return t;
  }();
  return table;
}

void OnReportReceived(int handle, std::string_view base64) { Bridge().OnReport(handle, std::string(base64)); }

}  // namespace veltrix::wasm
