#include "veltrix/demo/keypad_models.hpp"

#include <future>
#include <mutex>
#include <thread>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"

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

hid::SimulatedDescriptor DescriptorOf(const sim::KivoV3Simulator& s) {
  hid::SimulatedDescriptor d;
  for (const auto& i : s.Interfaces()) {
    d.vendorId = i.VendorId;
    d.productId = i.ProductId;
    d.serialNumber = i.SerialNumber;
    d.productName = i.ProductString;
    d.interfaces.push_back({i.UsagePage, i.Usage});
  }
  // Like the real keypads, the demo also shows a boot keyboard collection
  // (usage page 1, usage 6); the host types through it, we never write to it.
  d.interfaces.push_back({0x0001, 0x0006});
  return d;
}

// What the simulator's callbacks and the backend's threads share. Held by
// both sides, so a callback that fires while the model is being dropped
// still finds it.
struct LinkState {
  std::mutex mu;
  hid::SimulatedDescriptor descriptor;
  hid::SimulatedDeviceLink* link = nullptr;
};

class KivoV3Model final : public hid::SimulatedDeviceModel {
 public:
  KivoV3Model(sim::SimModel model, sim::SimOptions options) : ex_(SimulatorThread::Instance().Executor()) {
    // Built on the simulator thread, like everything the simulator does.
    std::promise<void> built;
    ex_.Post([&] {
      sim_ = std::make_shared<sim::KivoV3Simulator>(ex_, model, std::move(options));
      state_->descriptor = DescriptorOf(*sim_);
      for (const auto& i : sim_->Interfaces()) interface_numbers_.push_back(i.InterfaceNumber);
      sim_->SetInputReportHandler([state = state_](const Bytes& report) {
        std::lock_guard lock(state->mu);
        if (state->link) state->link->SubmitInputReport(0, report);
      });
      sim_->SetPresenceHandler([state = state_, sim = std::weak_ptr<sim::KivoV3Simulator>(sim_)](bool present) {
        std::lock_guard lock(state->mu);
        if (auto s = sim.lock()) state->descriptor = DescriptorOf(*s);
        if (state->link) state->link->SetPresent(present);
      });
      built.set_value();
    });
    built.get_future().wait();
  }

  ~KivoV3Model() override {
    // The simulator and its timers belong to the simulator thread.
    ex_.Post([sim = std::move(sim_)] {
      sim->SetInputReportHandler({});
      sim->SetPresenceHandler({});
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
    if (interfaceIndex >= interface_numbers_.size()) return;  // the keyboard collection takes no reports
    const bool stream = interface_numbers_[interfaceIndex] == 1;
    ex_.Post([sim = sim_, stream, copy = Bytes(report.begin(), report.end())] {
      if (stream) {
        sim->WriteStreamPacket(copy);
      } else {
        sim->WriteOutputReport(copy);
      }
    });
  }

 private:
  async::AsioExecutor& ex_;
  std::shared_ptr<LinkState> state_ = std::make_shared<LinkState>();
  std::shared_ptr<sim::KivoV3Simulator> sim_;
  std::vector<int> interface_numbers_;  // written once, before the constructor returns
};

hid::SimulatedDescriptor DescriptorOf(const sim::KeypadUnit& unit) {
  const auto id = unit.Identity();
  hid::SimulatedDescriptor d{id.VendorId, id.ProductId, id.SerialNumber, id.ProductName, {}};
  for (const auto& i : id.Interfaces) d.interfaces.push_back({i.UsagePage, i.Usage});
  return d;
}

// A keypad unit (application or bootloader, whichever runs) on the bus.
// Same threading as KivoV3Model; the identity changes when the unit reboots
// into its other role, which the backend reads after each presence change.
class KeypadUnitModel final : public hid::SimulatedDeviceModel {
 public:
  explicit KeypadUnitModel(std::function<std::shared_ptr<sim::KeypadUnit>(async::Executor&)> make)
      : ex_(SimulatorThread::Instance().Executor()) {
    std::promise<void> built;
    ex_.Post([&] {
      unit_ = make(ex_);
      state_->descriptor = DescriptorOf(*unit_);
      unit_->OnInputReport = [state = state_](std::size_t iface, ByteSpan report) {
        std::lock_guard lock(state->mu);
        if (state->link) state->link->SubmitInputReport(iface, report);
      };
      unit_->OnPresenceChanged = [state = state_, unit = std::weak_ptr<sim::KeypadUnit>(unit_)](bool present) {
        std::lock_guard lock(state->mu);
        if (auto u = unit.lock(); u && present) state->descriptor = DescriptorOf(*u);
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
    ex_.Post([unit = unit_, interfaceIndex, copy = Bytes(report.begin(), report.end())] {
      if (unit->Present()) unit->OnOutputReport(interfaceIndex, copy);
    });
  }

 private:
  async::AsioExecutor& ex_;
  std::shared_ptr<LinkState> state_ = std::make_shared<LinkState>();
  std::shared_ptr<sim::KeypadUnit> unit_;
};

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
  return std::make_shared<KivoV3Model>(model, std::move(options));
}

}  // namespace veltrix::demo
