#include "veltrix/demo/keypad_models.hpp"

#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"
#include "veltrix/sim/v3_on_unit.hpp"

namespace veltrix::demo {
namespace {

// The thread every simulator runs on, started on first use and left running
// for the life of the process (the demo lasts as long as the app).
class SimulatorThread {
 public:
  static SimulatorThread& Instance() {
    static auto* instance = new SimulatorThread();  // never destroyed: models may outlive statics
    return *instance;
  }
  async::AsioExecutor& Executor() { return executor_; }

 private:
  SimulatorThread() : thread_([this] { executor_.RunUntil([] { return false; }); }) { thread_.detach(); }
  async::AsioExecutor executor_;
  std::thread thread_;
};

// What the simulator's callbacks and the backend's threads share. Held by
// both sides, so a callback that fires while the model is being dropped
// still finds it.
struct LinkState {
  std::mutex mu;
  hid::SimulatedDescriptor descriptor;
  hid::SimulatedDeviceLink* link = nullptr;
  // Interfaces of the running firmware; the ones after it are the keyboard's.
  std::size_t firmwareInterfaces = 0;
};

hid::SimulatedDescriptor DescriptorOf(const sim::KeypadUnit& unit) {
  const auto id = unit.Identity();
  hid::SimulatedDescriptor d{id.VendorId, id.ProductId, id.SerialNumber, id.ProductName, {}};
  for (const auto& i : id.Interfaces) d.interfaces.push_back({i.UsagePage, i.Usage});
  // Like the real keypads, an application also shows a boot keyboard
  // collection (usage page 1, usage 6); the host types through it, we never
  // write to it.
  if (unit.InApplication()) d.interfaces.push_back({0x0001, 0x0006});
  return d;
}

void Redescribe(LinkState& state, const sim::KeypadUnit& unit) {
  state.descriptor = DescriptorOf(unit);
  state.firmwareInterfaces = unit.Identity().Interfaces.size();
}

// A keypad unit (application or bootloader, whichever runs) on the bus. The
// unit lives on the simulator thread: built there, fed there by posts, and
// its callbacks reach the backend's link under the shared lock. The identity
// changes when the unit reboots into its other role, which the backend reads
// after each presence change.
class KeypadUnitModel final : public hid::SimulatedDeviceModel {
 public:
  explicit KeypadUnitModel(std::function<std::shared_ptr<sim::KeypadUnit>(async::Executor&)> make)
      : ex_(SimulatorThread::Instance().Executor()) {
    std::promise<void> built;
    ex_.Post([&] {
      unit_ = make(ex_);
      Redescribe(*state_, *unit_);
      unit_->OnInputReport = [state = state_](std::size_t iface, ByteSpan report) {
        std::lock_guard lock(state->mu);
        if (state->link) state->link->SubmitInputReport(iface, report);
      };
      unit_->OnPresenceChanged = [state = state_, unit = std::weak_ptr<sim::KeypadUnit>(unit_)](bool present) {
        std::lock_guard lock(state->mu);
        if (auto u = unit.lock(); u && present) Redescribe(*state, *u);
        if (state->link) state->link->SetPresent(present);
      };
      built.set_value();
    });
    built.get_future().wait();
  }

  ~KeypadUnitModel() override {
    ex_.Post([unit = std::move(unit_)] {
      unit->OnInputReport = nullptr;
      unit->OnPresenceChanged = nullptr;
    });
  }

  hid::SimulatedDescriptor Describe() const override {
    std::lock_guard lock(state_->mu);
    return state_->descriptor;
  }
  void Attach(hid::SimulatedDeviceLink* link) override {
    std::lock_guard lock(state_->mu);
    state_->link = link;
  }
  void Detach() override {
    std::lock_guard lock(state_->mu);
    state_->link = nullptr;
  }
  void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) override {
    {
      std::lock_guard lock(state_->mu);
      if (interfaceIndex >= state_->firmwareInterfaces) return;  // the keyboard collection takes no reports
    }
    ex_.Post([unit = unit_, interfaceIndex, copy = Bytes(report.begin(), report.end())] {
      if (unit->Present()) unit->OnOutputReport(interfaceIndex, copy);
    });
  }

 private:
  async::AsioExecutor& ex_;
  std::shared_ptr<LinkState> state_ = std::make_shared<LinkState>();
  std::shared_ptr<sim::KeypadUnit> unit_;
};

// "1.2.3" as the version block of a flashed image carries it.
std::optional<device::FirmwareVersion> ParseVersion(const std::string& text) {
  unsigned major = 0, minor = 0, patch = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3 || major > 255 || minor > 255 || patch > 255) {
    return std::nullopt;
  }
  return device::FirmwareVersion{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor),
                                 static_cast<std::uint8_t>(patch)};
}

}  // namespace

std::shared_ptr<hid::SimulatedDeviceModel> MakeKivoV2Model(V2Demo model, std::string serialNumber) {
  return std::make_shared<KeypadUnitModel>([model, serialNumber](async::Executor& ex) {
    sim::UnitConfig config;
    config.SerialNumber = serialNumber;
    config.Bootloader = sim::BootloaderKind::Halvik;
    device::TestImageSpec image;
    image.Version = {1, 2, 3};
    sim::V2Model v2 = sim::V2Model::KivoV2;
    switch (model) {
      case V2Demo::KivoV2:
        config.BootloaderProductId = 0xF003;
        image.ProductId = 0xF004;
        image.ModelName = "Kivo V2";
        break;
      case V2Demo::KivoV2SeGen1:
        v2 = sim::V2Model::KivoV2SeGen1;
        config.BootloaderProductId = 0xF005;
        image.ProductId = 0xF006;
        image.ModelName = "Kivo V2 SE";
        break;
      case V2Demo::KivoV2SeGen2:
        v2 = sim::V2Model::KivoV2SeGen2;
        config.BootloaderProductId = 0xF007;
        image.ProductId = 0xF008;
        image.ModelName = "Kivo V2 SE";
        break;
    }
    auto unit = std::make_shared<sim::KeypadUnit>(ex, std::move(config), sim::KivoV2Simulator::Factory(v2));
    unit->InstallApplication(device::BuildTestImageBin(image));
    unit->PowerOn();
    return unit;
  });
}

std::shared_ptr<hid::SimulatedDeviceModel> MakeKivoV3Model(sim::SimModel model, sim::SimOptions options) {
  return std::make_shared<KeypadUnitModel>([model, options](async::Executor& ex) {
    const bool v3 = model == sim::SimModel::KivoV3;
    sim::UnitConfig config;
    config.SerialNumber = options.SerialNumber;
    config.Bootloader = sim::BootloaderKind::Halvik;
    config.BootloaderProductId = v3 ? 0xF00B : 0xF009;
    config.BootloaderVersion = ParseVersion(options.BootloaderVersion);
    device::TestImageSpec image;
    image.ProductId = v3 ? sim::kKivoV3ProductId : sim::kOrloProductId;
    image.ModelName = v3 ? "Kivo V3" : "Orlo";
    image.Version = ParseVersion(options.FirmwareVersion).value_or(device::FirmwareVersion{1, 2, 3});
    auto unit = std::make_shared<sim::KeypadUnit>(ex, std::move(config), sim::V3OnUnit::Factory(model, options));
    unit->InstallApplication(device::BuildTestImageBin(image));
    unit->PowerOn();
    return unit;
  });
}

}  // namespace veltrix::demo
