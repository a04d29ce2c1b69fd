/*
 * Simulated application whose product identity and version come from the unit's flash at
 * construction, with the serial number taken from its configuration.
 */
#include "veltrix/sim/image_application.hpp"

namespace veltrix::sim {

ImageApplication::ImageApplication(KeypadUnit& unit) {
  const auto model = unit.Flash().AppModel();
  identity_.ProductId = model ? model->ProductId : 0;
  identity_.ProductName = model ? model->Name : std::string();
  identity_.SerialNumber = unit.Config().SerialNumber;
  version_ = unit.Flash().AppVersion().value_or(device::FirmwareVersion{});
}

std::unique_ptr<SimFirmware> ImageApplication::Factory(KeypadUnit& unit) {
  // KeypadUnit::Boot takes a null from its factory as no application and starts the bootloader.
  if (!unit.Flash().AppModel()) return nullptr;
  return std::make_unique<ImageApplication>(unit);
}

}  // namespace veltrix::sim
