/*
 * Keeps the list of simulated devices that are plugged in and puts them on the HID bus. Plug()
 * builds a device with its model's factory, Unplug() takes it off again, and the rest look devices
 * up by serial number. One mutex guards the list; calls into the bus are made without it.
 */
#include "veltrix/demo/demo_bus.hpp"

#include <algorithm>

namespace veltrix::demo {

DemoBus::DemoBus(std::map<std::string, Factory> models) : models_(std::move(models)) {}

Json DemoBus::Plug(const std::string& model) {
  auto it = models_.find(model);
  if (it == models_.end()) {
    std::string names;
    for (const auto& [name, _] : models_) names += (names.empty() ? "" : ", ") + name;
    throw DemoError("demo model `" + model + "` is not available; available demo models: " + names);
  }
  auto device = it->second();
  // The factory settles the serial number, so the duplicate check has to wait until the device
  // exists.
  const std::string serial = device->Describe().serialNumber;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : plugged_) {
      if (p.serialNumber == serial) throw DemoError("a device with serial number " + serial + " is plugged in");
    }
  }
  // Outside our lock: plugging in raises the hot-plug event.
  const auto id = bus_->AddDevice(device);
  std::lock_guard lock(mutex_);
  plugged_.push_back({serial, model, id, std::move(device)});
  return {{"serialNumber", serial}, {"model", model}};
}

void DemoBus::Unplug(const std::string& serialNumber) {
  Plugged gone;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(plugged_.begin(), plugged_.end(),
                           [&](const Plugged& p) { return p.serialNumber == serialNumber; });
    if (it == plugged_.end()) throw DemoError("no simulated device with serial number " + serialNumber);
    // Moved out under the lock, so the power-off and the bus call below can run without it.
    gone = std::move(*it);
    plugged_.erase(it);
  }
  // A keypad powered off stays off, whatever reboot it had scheduled.
  if (auto keypad = std::dynamic_pointer_cast<DemoKeypad>(gone.device)) keypad->PowerOff();
  bus_->Unplug(gone.id);
}

Json DemoBus::List() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& p : plugged_) out.push_back({{"serialNumber", p.serialNumber}, {"model", p.model}});
  return out;
}

// Returns a reference into plugged_, so the caller holds mutex_ for as long as it uses the result.
const DemoBus::Plugged& DemoBus::Find(const std::string& serialNumber) const {
  for (const auto& p : plugged_) {
    if (p.serialNumber == serialNumber) return p;
  }
  throw DemoError("no simulated device with serial number " + serialNumber);
}

// The shared pointer keeps the keypad alive for the caller even if it is unplugged meanwhile.
std::shared_ptr<DemoKeypad> DemoBus::Keypad(const std::string& serialNumber) const {
  std::lock_guard lock(mutex_);
  auto keypad = std::dynamic_pointer_cast<DemoKeypad>(Find(serialNumber).device);
  if (!keypad) throw DemoError(serialNumber + " is not a keypad");
  return keypad;
}

}  // namespace veltrix::demo
