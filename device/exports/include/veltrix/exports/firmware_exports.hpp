#pragma once
#include "veltrix/exports/device_api.hpp"

namespace veltrix::exports {

// The V3 maintenance paths and the firmware uploads: reboot to the
// bootloader, erase, bootloader update, application download through the
// Halvik (current and legacy) and old HID IAP bootloaders, their progress
// getters and ConvertHexToBin.
void RegisterFirmwareExports(OperationTable& table, DeviceApi& api);

}  // namespace veltrix::exports
