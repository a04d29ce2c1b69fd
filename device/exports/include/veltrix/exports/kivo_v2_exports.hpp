#pragma once
#include "veltrix/exports/device_api.hpp"

namespace veltrix::exports {

// Every operation of the Kivo V2 family, and of the V2 SE (Gen 2; Gen 1 uses
// the same operations).
void RegisterKivoV2Exports(OperationTable& table, DeviceApi& api);
void RegisterKivoV2SeGen2Exports(OperationTable& table, DeviceApi& api);

}  // namespace veltrix::exports
