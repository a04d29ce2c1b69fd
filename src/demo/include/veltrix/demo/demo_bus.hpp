#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "veltrix/common/json.hpp"
#include "veltrix/demo/keypad_models.hpp"
#include "veltrix/hid/simulated_backend.hpp"

namespace veltrix::demo {

// The simulated bus behind --demo with the devices plugged into it, by
// serial number. Thread-safe; throws DemoError with the text for the caller.
class DemoBus {
 public:
  using Factory = std::function<std::shared_ptr<hid::SimulatedDeviceModel>()>;

  explicit DemoBus(std::map<std::string, Factory> models);

  std::shared_ptr<hid::SimulatedBackend> Backend() const { return bus_; }

  // Plugs a new device of model `model` in: {serialNumber, model}.
  Json Plug(const std::string& model);
  // Unplugs it for good; its serial number is then unknown.
  void Unplug(const std::string& serialNumber);
  // [{serialNumber, model}] in plug-in order.
  Json List() const;
  // The keypad with this serial number (the echo device is not one).
  std::shared_ptr<DemoKeypad> Keypad(const std::string& serialNumber) const;

 private:
  struct Plugged {
    std::string serialNumber;
    std::string model;
    hid::SimulatedBackend::DeviceId id = 0;
    std::shared_ptr<hid::SimulatedDeviceModel> device;
  };
  const Plugged& Find(const std::string& serialNumber) const;

  std::map<std::string, Factory> models_;
  std::shared_ptr<hid::SimulatedBackend> bus_ = std::make_shared<hid::SimulatedBackend>();
  mutable std::mutex mutex_;  // guards plugged_; held for table changes only
  std::vector<Plugged> plugged_;
};

}  // namespace veltrix::demo
