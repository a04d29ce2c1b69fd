#pragma once
#include <string_view>

#include "veltrix/exports/operation_table.hpp"

namespace veltrix::wasm {

// The module's operation table, built on first use.
const exports::OperationTable& Table();

// The bridge's global read handler lands here.
void OnReportReceived(int handle, std::string_view base64);

}  // namespace veltrix::wasm
