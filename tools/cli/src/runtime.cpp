/*
 * Builds the device layer of one run and drives its asynchronous operations to completion from
 * blocking calls. The constructor picks a bridge (offline, hidapi or simulated unit), may wrap it
 * for tracing, and hands it to the device API, whose operations are registered in the table. Call
 * and CallWithProgress spawn an operation from that table and run the executor until its
 * completion callback has stored the outcome; CallSync goes straight to the table. The executor is
 * shared by the bridges, the API and the timers, so work advances only while one of these methods
 * is running it.
 */
#include "runtime.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "trace_bridge.hpp"
#include "veltrix/async/delay.hpp"
#include "veltrix/exports/firmware_exports.hpp"
#include "veltrix/exports/kivo_v2_exports.hpp"
#include "veltrix/exports/runtime_exports.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/hid/hidapi_backend.hpp"
#include "veltrix/native_bridge/hid_service_bridge.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"
#include "veltrix/sim/unit_host_bridge.hpp"
#include "veltrix/sim/v3_on_unit.hpp"

namespace veltrix::cli {
namespace {

// FindSimModel searches these names, and MakeUnit branches on them again. A name added here also
// needs a branch there, or it falls through to the last case and starts as KivoV2SeGen2.
constexpr std::array<SimModelInfo, 5> kSimModels{{
    {"v3", 0xF00C, 0xF00B},
    {"orlo", 0xF00A, 0xF009},
    {"v2", 0xF004, 0xF003},
    {"v2-se-gen1", 0xF006, 0xF005},
    {"v2-se-gen2", 0xF008, 0xF007},
}};

// A keypad unit in its factory state: the model's application (version
// 1.2.3) in flash, its own bootloader behind it.
std::shared_ptr<sim::KeypadUnit> MakeUnit(async::Executor& ex, const SimModelInfo& model) {
  sim::UnitConfig config;
  config.SerialNumber = "SIM0001";
  config.Bootloader = sim::BootloaderKind::Halvik;
  config.BootloaderProductId = model.BootloaderProductId;
  sim::KeypadUnit::AppFactory factory;
  std::string name;
  sim::SimOptions v3;
  v3.SerialNumber = config.SerialNumber;
  if (model.Name == "v3") {
    factory = sim::V3OnUnit::Factory(sim::SimModel::KivoV3, v3);
    name = "Kivo V3";
  } else if (model.Name == "orlo") {
    factory = sim::V3OnUnit::Factory(sim::SimModel::Orlo, v3);
    name = "Orlo";
  } else {
    // What reaches this branch is "v2", "v2-se-gen1" or "v2-se-gen2". The two SE generations get
    // different simulators but share the display name "Kivo V2 SE".
    const auto v2 = model.Name == "v2"           ? sim::V2Model::KivoV2
                    : model.Name == "v2-se-gen1" ? sim::V2Model::KivoV2SeGen1
                                                 : sim::V2Model::KivoV2SeGen2;
    factory = sim::KivoV2Simulator::Factory(v2);
    name = model.Name == "v2" ? "Kivo V2" : "Kivo V2 SE";
  }
  auto unit = std::make_shared<sim::KeypadUnit>(ex, std::move(config), std::move(factory));
  device::TestImageSpec image;
  image.ProductId = model.AppProductId;
  image.ModelName = name;
  image.Version = {1, 2, 3};
  // The image goes in before power-on, so the unit has an application when it starts. It carries
  // the application's product id; the bootloader's was set in the config.
  unit->InstallApplication(device::BuildTestImageBin(image));
  unit->PowerOn();
  return unit;
}

void DrawBar(const Json& progress) {
  const double total = progress.value("total", 0.0);
  const double done = progress.contains("sent") ? progress.value("sent", 0.0) : progress.value("current", 0.0);
  // A missing or zero total gives an empty bar rather than a division by zero. The cap at 1.0
  // keeps kWidth - filled from going negative, which would become a huge length when cast to
  // size_t.
  const double fraction = total > 0 ? std::min(1.0, done / total) : 0.0;
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(fraction * kWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::string text = progress.value("stage", "");
  if (progress.contains("message") && progress["message"].is_string())
    text += " " + progress["message"].get<std::string>();
  std::fprintf(stderr, "\r[%s] %3d%% %s\x1b[K", bar.c_str(), static_cast<int>(fraction * 100), text.c_str());
  std::fflush(stderr);
}

// For commands that touch no device: lists nothing, opens nothing.
class OfflineBridge final : public device::IHostBridge {
 public:
  async::Task<std::string> get_hid_devices() override { co_return "[]"; }
  async::Task<std::optional<std::string>> request_hid_device(std::string) override { co_return std::nullopt; }
  async::Task<std::int32_t> open_hid_session(std::string) override {
    // The co_return after the throw makes this a coroutine, so the error travels through the task
    // to whoever awaits it.
    throw std::runtime_error("no devices in this mode");
    co_return 0;
  }
  async::Task<void> close_hid_session(std::int32_t) override { co_return; }
  async::Task<void> write_hid_report(std::int32_t, std::string) override {
    throw std::runtime_error("no devices in this mode");
    co_return;
  }
  void register_global_read_handler(std::function<void(std::int32_t, std::string)>) override {}
};

}  // namespace

const SimModelInfo* FindSimModel(std::string_view name) {
  for (const auto& m : kSimModels) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

Runtime::Runtime(const std::string& sim, bool trace, bool offline) {
  // Offline wins over a model name, which is then not even looked up.
  if (offline) {
    base_ = std::make_unique<OfflineBridge>();
  } else if (sim.empty()) {
    base_ = std::make_unique<native_bridge::HidServiceBridge>(hid::MakeHidapiBackend(), ex_);
  } else {
    const SimModelInfo* model = FindSimModel(sim);
    if (!model) throw UsageError("unknown model for --sim: " + sim);
    unit_ = MakeUnit(ex_, *model);
    auto bridge = std::make_unique<sim::UnitHostBridge>();
    bridge->Attach(unit_);
    base_ = std::move(bridge);
  }
  device::IHostBridge* bridge = base_.get();
  if (trace) {
    // The decorator keeps a reference to *base_, and the API is built on whichever bridge is
    // outermost. Members are destroyed in reverse order of declaration, so table, API and trace go
    // before the bridge, the unit and the executor.
    trace_ = std::make_unique<TraceBridge>(*base_, stderr);
    bridge = trace_.get();
  }
  api_ = std::make_unique<exports::DeviceApi>(*bridge, ex_);
  exports::RegisterRuntimeExports(table_);
  exports::RegisterSessionExports(table_, *api_);
  exports::RegisterKivoV3Exports(table_, *api_);
  exports::RegisterKivoV2Exports(table_, *api_);
  exports::RegisterKivoV2SeGen2Exports(table_, *api_);
  exports::RegisterFirmwareExports(table_, *api_);
}

Runtime::~Runtime() = default;

Json Runtime::Call(std::string_view operation, Json args) {
  if (!Has(operation)) throw exports::UnknownOperation(operation);
  async::Outcome<Json> out;
  bool done = false;
  // The callback writes to locals by reference, which holds because RunUntil below does not return
  // until it has set done.
  async::Spawn(table_.CallAsync(operation, std::move(args)), std::function<void(async::Outcome<Json>)>([&](auto o) {
                 out = std::move(o);
                 done = true;
               }));
  ex_.RunUntil([&] { return done; });
  return out.Get();
}

Json Runtime::CallSync(std::string_view operation, const Json& args) { return table_.CallSync(operation, args); }

Json Runtime::CallWithProgress(std::string_view operation, Json args, std::string_view progressOperation) {
  if (!Has(operation)) throw exports::UnknownOperation(operation);
  // Shared with the poll timer, which may still be queued when the call ends.
  struct Poll {
    bool draw = isatty(STDERR_FILENO) == 1;
    bool done = false;
    bool drawn = false;
    async::Executor::TimerId timer{};
    bool armed = false;
  };
  auto state = std::make_shared<Poll>();
  async::Outcome<Json> out;
  const std::string progress(progressOperation);
  std::function<void()> poll;
  poll = [this, state, progress, &poll] {
    // Must stay first: `poll` is captured by reference and is gone once CallWithProgress returns,
    // while `state` is kept alive by the capture.
    if (state->done) return;
    const Json slot = table_.CallSync(progress, Json::array());
    // The slot is a string that itself holds JSON. Anything else means there is nothing to draw
    // yet, and polling goes on.
    if (state->draw && slot.is_string()) {
      DrawBar(Json::parse(slot.get<std::string>()));
      state->drawn = true;
    }
    state->timer = ex_.SetTimer(std::chrono::milliseconds(150), poll);
    state->armed = true;
  };
  async::Spawn(table_.CallAsync(operation, std::move(args)),
               std::function<void(async::Outcome<Json>)>([&out, state](auto o) {
                 out = std::move(o);
                 state->done = true;
               }));
  // An operation that finished during Spawn is never polled, so no bar appears. Otherwise the
  // first poll runs at once and later ones by timer.
  if (!state->done) poll();
  ex_.RunUntil([&] { return state->done; });
  if (state->armed) ex_.CancelTimer(state->timer);
  // Comes before out.Get(), which may throw, so the newline has ended the bar by the time an error
  // is reported.
  if (state->drawn) {
    // The last record: Done on success, nothing after a failure.
    const Json slot = table_.CallSync(progress, Json::array());
    if (slot.is_string()) DrawBar(Json::parse(slot.get<std::string>()));
    std::fputc('\n', stderr);
  }
  return out.Get();
}

// Waits by running the executor rather than blocking the thread, so other queued work, such as
// incoming reports, can proceed meanwhile.
void Runtime::Sleep(std::chrono::milliseconds duration) {
  bool done = false;
  async::Spawn(async::Delay(ex_, duration), std::function<void(async::Outcome<void>)>([&](auto) { done = true; }));
  ex_.RunUntil([&] { return done; });
}

}  // namespace veltrix::cli
