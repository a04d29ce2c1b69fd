#pragma once
#include <memory>

#include "veltrix/sim/keypad_unit.hpp"
#include "veltrix/sim/kivo_v3_simulator.hpp"

namespace veltrix::sim {

// Runs the V3 / Orlo application simulator as the application of a keypad
// unit: its firmware version is the flashed image's, and when it leaves the
// bus after an erase or a reboot-to-bootloader command the unit's bootloader
// takes over (an erase also wipes the application).
class V3OnUnit final : public SimFirmware {
 public:
  V3OnUnit(KeypadUnit& unit, SimModel model, SimOptions options);
  ~V3OnUnit() override;

  static KeypadUnit::AppFactory Factory(SimModel model, const SimOptions& options = {});

  [[nodiscard]] SimIdentity Identity() const override;
  void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) override;
  [[nodiscard]] KivoV3Simulator& Simulator() { return *sim_; }

 private:
  KeypadUnit& unit_;
  std::shared_ptr<KivoV3Simulator> sim_;
};

}  // namespace veltrix::sim
