#pragma once
#include "veltrix/exports/operation_table.hpp"

namespace veltrix::exports {

// The page's readiness probe answers this text.
inline constexpr const char* kRuntimePingReply = "veltrix-device ready";

// RuntimeExports: Ping only.
void RegisterRuntimeExports(OperationTable& table);

}  // namespace veltrix::exports
