#include <string>

#include "veltrix/exports/runtime_exports.hpp"
#include "wasm_module.hpp"

namespace veltrix::wasm {

#ifdef VELTRIX_WASM_TEST_OPERATIONS
void RegisterTestOperations(exports::OperationTable& table);
#endif

const exports::OperationTable& Table() {
  static const exports::OperationTable table = [] {
    exports::OperationTable t;
    exports::RegisterRuntimeExports(t);
#ifdef VELTRIX_WASM_TEST_OPERATIONS
    RegisterTestOperations(t);
#endif
    return t;
  }();
  return table;
}

void OnReportReceived(int /*handle*/, std::string_view /*base64*/) {
  // Reports are routed once the session layer registers with the bridge.
}

}  // namespace veltrix::wasm
