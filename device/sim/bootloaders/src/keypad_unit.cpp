/*
 * Simulates the power, boot and bus life of one device that runs either an application or a
 * bootloader as its current firmware. Output reports go to that firmware, and its answers leave
 * through OnInputReport. A reboot takes the unit off the bus, then boots it from a timer after the
 * configured delay. Delayed work captures generation_ and a weak reference to alive_, so work
 * scheduled before a bus change or before destruction does nothing when it runs.
 */
#include "veltrix/sim/keypad_unit.hpp"

#include "veltrix/common/hex.hpp"
#include "veltrix/sim/bootloaders.hpp"

namespace veltrix::sim {

KeypadUnit::KeypadUnit(async::Executor& executor, UnitConfig config, AppFactory appFactory)
    : executor_(executor),
      config_(std::move(config)),
      app_factory_(std::move(appFactory)),
      flash_(config_.AppAddress, config_.AppSize) {}

KeypadUnit::~KeypadUnit() {
  *alive_ = false;
  CancelTimers();
}

void KeypadUnit::CancelTimers() {
  for (auto id : timers_) executor_.CancelTimer(id);
  timers_.clear();
}

void KeypadUnit::InstallApplication(ByteSpan image) {
  // Programming only clears bits, so the old image must be erased first. EraseAll also drops the
  // valid flag, which is why it is set last.
  flash_.EraseAll();
  flash_.Program(flash_.AppAddress(), image);
  flash_.SetAppValid(true);
}

void KeypadUnit::PowerOn() {
  if (Present()) return;
  // Drops a reboot that is still pending, which would otherwise boot the unit a second time.
  CancelTimers();
  Boot(false);
}

void KeypadUnit::PowerOff() {
  // In the middle of a reboot there is no firmware to remove, and cancelling the boot timer is
  // what keeps the unit off.
  CancelTimers();
  if (firmware_) LeaveBus();
}

std::optional<BootloaderFault> FaultPlan::Next() {
  // Reports count from 0 whether or not a fault is armed, so a fault armed at 3 hits the fourth
  // report and is then passed by.
  const std::size_t index = received_++;
  auto it = faults_.find(index);
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

SimIdentity KeypadUnit::Identity() const { return firmware_ ? firmware_->Identity() : SimIdentity{}; }

void KeypadUnit::OnOutputReport(std::size_t interfaceIndex, ByteSpan report) {
  if (Present()) firmware_->OnOutputReport(interfaceIndex, report);
}

void KeypadUnit::SendInput(std::size_t interfaceIndex, ByteSpan report) {
  if (Present() && OnInputReport) OnInputReport(interfaceIndex, report);
}

void KeypadUnit::SendInputLater(async::Duration delay, std::size_t interfaceIndex, Bytes report) {
  auto send = [this, alive = std::weak_ptr<bool>(alive_), gen = generation_, interfaceIndex,
               report = std::move(report)] {
    auto a = alive.lock();
    if (!a || !*a || gen != generation_) return;
    SendInput(interfaceIndex, report);
  };
  if (delay <= async::Duration::zero()) {
    executor_.Post(std::move(send));
  } else {
    timers_.push_back(executor_.SetTimer(delay, std::move(send)));
  }
}

void KeypadUnit::RebootToBootloader() {
  // LeaveBus must come first: it advances generation_, and a boot scheduled before it would find
  // itself stale and never run.
  LeaveBus();
  BootLater(true);
}

void KeypadUnit::Reenumerate() {
  const bool bootloader = in_bootloader_;
  LeaveBus();
  // Passing the mode on brings a unit in its bootloader back there even when flash holds a valid
  // application.
  BootLater(bootloader);
}

void KeypadUnit::ReenumerateAfter(async::Duration delay) {
  auto later = [this, alive = std::weak_ptr<bool>(alive_), gen = generation_] {
    auto a = alive.lock();
    if (!a || !*a || gen != generation_) return;
    Reenumerate();
  };
  timers_.push_back(executor_.SetTimer(delay, std::move(later)));
}

void KeypadUnit::LeaveBusInPlace() {
  if (!Present()) return;
  // The firmware object and its state are kept, but input reports still waiting to be sent are
  // dropped.
  ++generation_;
  off_bus_in_place_ = true;
  if (OnPresenceChanged) OnPresenceChanged(false);
}

void KeypadUnit::ReturnToBus() {
  if (!firmware_ || !off_bus_in_place_) return;
  ++generation_;
  off_bus_in_place_ = false;
  if (OnPresenceChanged) OnPresenceChanged(true);
}

std::string KeypadUnit::StableId() const {
  const SimIdentity id = Identity();
  return "VID_" + hex::Word(id.VendorId, 4) + "&PID_" + hex::Word(id.ProductId, 4) + "&SN_" + id.SerialNumber;
}

void KeypadUnit::Reset() {
  LeaveBus();
  BootLater(false);
}

HalvikBootloader* KeypadUnit::Halvik() const {
  return in_bootloader_ ? dynamic_cast<HalvikBootloader*>(firmware_.get()) : nullptr;
}

HidIapBootloader* KeypadUnit::HidIap() const {
  return in_bootloader_ ? dynamic_cast<HidIapBootloader*>(firmware_.get()) : nullptr;
}

void KeypadUnit::LeaveBus() {
  ++generation_;
  if (!firmware_) return;
  // A unit that left in place has already reported its absence, so it is not reported twice.
  const bool wasPresent = !off_bus_in_place_;
  off_bus_in_place_ = false;
  // The firmware may be the caller (a jump or a reboot command): free it
  // once its call has returned.
  std::shared_ptr<SimFirmware> old(std::move(firmware_));
  executor_.Post([old] {});
  if (wasPresent && OnPresenceChanged) OnPresenceChanged(false);
}

void KeypadUnit::BootLater(bool forceBootloader) {
  auto boot = [this, alive = std::weak_ptr<bool>(alive_), gen = generation_, forceBootloader] {
    auto a = alive.lock();
    if (!a || !*a || gen != generation_) return;
    Boot(forceBootloader);
  };
  timers_.push_back(executor_.SetTimer(config_.ReenumerateDelay, std::move(boot)));
}

void KeypadUnit::Boot(bool forceBootloader) {
  // Advanced before the firmware is built, so that anything its constructor schedules through this
  // unit carries the new generation.
  ++generation_;
  off_bus_in_place_ = false;
  // The application needs a valid flag, a factory and a non-null result from it; if one is
  // missing, control falls through to the bootloader.
  if (!forceBootloader && flash_.AppValid() && app_factory_) {
    if (auto app = app_factory_(*this)) {
      firmware_ = std::move(app);
      in_bootloader_ = false;
      ++ApplicationBoots;
      if (OnPresenceChanged) OnPresenceChanged(true);
      return;
    }
  }
  if (config_.Bootloader == BootloaderKind::HidIap) {
    firmware_ = std::make_unique<HidIapBootloader>(*this);
  } else {
    firmware_ = std::make_unique<HalvikBootloader>(*this);
  }
  in_bootloader_ = true;
  ++BootloaderBoots;
  if (OnPresenceChanged) OnPresenceChanged(true);
}

}  // namespace veltrix::sim
