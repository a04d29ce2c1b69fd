/*
 * Runs the V3 simulator as the application firmware of a simulated keypad unit. Traffic crosses in
 * both directions: output reports arrive through OnOutputReport, and input reports leave on the
 * unit's interface 0. When the simulator drops off the bus, the last command it received decides
 * what happens to the whole unit, from a plain re-enumeration to a flash erase.
 */
#include "veltrix/sim/v3_on_unit.hpp"

#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/commands.hpp"

namespace veltrix::sim {

V3OnUnit::V3OnUnit(KeypadUnit& unit, SimModel model, SimOptions options) : unit_(unit) {
  // The unit's serial number and versions replace the caller's; the caller's FirmwareVersion
  // survives only if the flash yields none.
  options.SerialNumber = unit.Config().SerialNumber;
  if (const auto v = unit.Flash().AppVersion()) options.FirmwareVersion = v->ToString();
  options.BootloaderVersion = unit.Config().BootloaderVersion ? unit.Config().BootloaderVersion->ToString() : "";
  sim_ = std::make_shared<KivoV3Simulator>(unit.Executor(), model, std::move(options));
  sim_->SetInputReportHandler([this](const Bytes& report) { unit_.SendInput(0, report); });
  sim_->SetPresenceHandler([this](bool present) {
    if (present) {
      unit_.ReturnToBus();
      return;
    }
    // The presence callback carries no reason, so the cause is read from the command history.
    const auto& received = sim_->ReceivedCommands();
    const std::uint8_t last = received.empty() ? 0 : received.back();
    if (last == command::EraseFirmware) {
      // Erase before the reset, so that the restart finds no application.
      unit_.Flash().EraseAll();
      unit_.Reset();
    } else if (last == command::RebootToIapOnce) {
      unit_.RebootToBootloader();
    } else if (last == command::BlUpdateCommit) {
      // A committed bootloader update: the unit now boots the new bootloader.
      unit_.SetBootloaderVersion(
          device::FindVersionBlock(sim_->InstalledBootloader()).value_or(device::FirmwareVersion{}));
      unit_.Reenumerate();
    } else if (last == command::SetConfig || last == command::RebindKeyboard || last == command::SetDeviceEnabled) {
      // A mode change re-enumerates the USB device without restarting the
      // firmware: unsaved edits stay in its working memory.
      unit_.LeaveBusInPlace();
    } else {
      unit_.Reenumerate();
    }
  });
}

V3OnUnit::~V3OnUnit() {
  // The handlers capture this, and sim_ is shared and may outlive this object.
  sim_->SetInputReportHandler({});
  sim_->SetPresenceHandler({});
}

KeypadUnit::AppFactory V3OnUnit::Factory(SimModel model, const SimOptions& options) {
  return [model, options](KeypadUnit& unit) -> std::unique_ptr<SimFirmware> {
    const auto block = unit.Flash().AppModel();
    const std::uint16_t want = model == SimModel::KivoV3 ? kKivoV3ProductId : kOrloProductId;
    // A null result declines an image that belongs to another model.
    if (!block || block->ProductId != want) return nullptr;
    return std::make_unique<V3OnUnit>(unit, model, options);
  };
}

SimIdentity V3OnUnit::Identity() const {
  const auto itfs = sim_->Interfaces();
  SimIdentity id;
  id.VendorId = itfs.front().VendorId;
  id.ProductId = itfs.front().ProductId;
  id.SerialNumber = itfs.front().SerialNumber;
  id.ProductName = itfs.front().ProductString;
  id.Interfaces.clear();
  for (const auto& i : itfs) id.Interfaces.push_back({i.UsagePage, i.Usage, i.InputReportLength, i.OutputReportLength});
  return id;
}

void V3OnUnit::OnOutputReport(std::size_t interfaceIndex, ByteSpan report) {
  if (interfaceIndex == 0) {
    sim_->WriteOutputReport(report);
  } else if (interfaceIndex == 1 && sim_->Model() == SimModel::KivoV3) {  // only the V3 has a stream interface
    // A 1025-byte report loses its first byte; one of 1024 bytes passes whole.
    sim_->WriteStreamPacket(report.size() > 1024 ? report.subspan(1) : report);
  }
}

}  // namespace veltrix::sim
