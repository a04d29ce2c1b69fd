#pragma once
// One simulated keypad unit (application and bootloader) on the simulated
// bus, on virtual time. Rigs add what their tests reach it through.
#include <chrono>
#include <memory>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/sim/keypad_unit.hpp"
#include "veltrix/sim/unit_host_bridge.hpp"

namespace veltrix::device_testing {

struct UnitBench {
  void Start(sim::UnitConfig config, sim::KeypadUnit::AppFactory factory) {
    unit = std::make_shared<sim::KeypadUnit>(ex, std::move(config), std::move(factory));
    bridge.Attach(unit);
  }

  template <typename T>
  T Run(async::Task<T> task) {
    return async::RunUntilComplete(ex, std::move(task));
  }
  // Lets the unit finish a reboot or re-enumeration.
  void Settle(async::Duration d = std::chrono::seconds(3)) { ex.AdvanceBy(d); }

  async::ManualExecutor ex;
  sim::UnitHostBridge bridge;
  std::shared_ptr<sim::KeypadUnit> unit;
};

}  // namespace veltrix::device_testing
