// Full-stack exchanges per second through the device API's operation table:
// DeviceApi -> DeviceClient -> HidServiceBridge -> HidService (reader and
// emitter threads) -> simulated HID bus -> firmware simulator, on real time.
// For comparison the same operations over the in-process simulator bridge,
// which leaves the host service out.
#include <benchmark/benchmark.h>

#include <memory>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/demo/keypad_models.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/hid/simulated_backend.hpp"
#include "veltrix/native_bridge/hid_service_bridge.hpp"
#include "veltrix/sim/sim_host_bridge.hpp"
#include "veltrix/testing/run.hpp"

namespace veltrix {
namespace {

// The table and an open session on one simulated V3.
struct Stack {
  virtual ~Stack() = default;
  // Makes an asynchronous operation synchronous: it is started from the table, then this thread
  // runs the executor until the done flag is set, and the result is returned.
  Json Call(const char* name, Json args) {
    return device_testing::RunSpawned(table.CallAsync(name, std::move(args)),
                                      [&](const bool& done) { ex.RunUntil([&] { return done; }); });
  }
  void Open(device::IHostBridge& bridge, const std::string& stableId) {
    // The API object must exist before the two register calls, which fill the table with
    // operations bound to it. Only then can the session be opened through the table.
    api = std::make_unique<exports::DeviceApi>(bridge, ex);
    exports::RegisterSessionExports(table, *api);
    exports::RegisterKivoV3Exports(table, *api);
    handle = Call("OpenSessionAsync", {stableId}).get<int>();
  }
  // Declared first and therefore destroyed last, after the table and the API that work on it.
  async::AsioExecutor ex;
  std::unique_ptr<exports::DeviceApi> api;
  exports::OperationTable table;
  int handle = 0;
};

struct HidServiceStack : Stack {
  HidServiceStack() {
    sim::SimOptions options;
    // The serial number reappears as the SN_ part of the id opened below, so the two have to
    // change together.
    options.SerialNumber = "BENCH001";
    bus->AddDevice(demo::MakeKivoV3Model(sim::SimModel::KivoV3, options));
    bridge = std::make_unique<native_bridge::HidServiceBridge>(bus, ex);
    Open(*bridge, "VID_5D3E&PID_F00C&SN_BENCH001");
  }
  ~HidServiceStack() override {
    // The session is closed through the table while the API still exists. The API is then dropped
    // by hand, because members of this derived struct, the bridge among them, are destroyed before
    // those of Stack, and the API would outlive the bridge it refers to.
    Call("CloseSessionAsync", {handle});
    api.reset();
  }
  std::shared_ptr<hid::SimulatedBackend> bus = std::make_shared<hid::SimulatedBackend>();
  std::unique_ptr<native_bridge::HidServiceBridge> bridge;
};

struct InProcessStack : Stack {
  InProcessStack() {
    sim::SimOptions options;
    options.SerialNumber = "BENCH002";
    // Device and bridge share the executor that Call runs, so their work progresses inside Call on
    // the same thread.
    device = std::make_shared<sim::KivoV3Simulator>(ex, sim::SimModel::KivoV3, options);
    bridge = std::make_unique<sim::SimHostBridge>(ex);
    bridge->Attach(device);
    Open(*bridge, device->StableId());
  }
  // Dropped here for the same reason: otherwise the bridge would be gone before the API.
  ~InProcessStack() override { api.reset(); }
  std::shared_ptr<sim::KivoV3Simulator> device;
  std::unique_ptr<sim::SimHostBridge> bridge;
};

template <typename S>
void Run(benchmark::State& state, const char* operation) {
  // Setup and teardown stay outside the timed loop, although the framework may call this function
  // several times while it looks for an iteration count.
  S stack;
  for (auto _ : state) benchmark::DoNotOptimize(stack.Call(operation, {stack.handle}));
  state.SetItemsProcessed(state.iterations());
}

void BM_HidService_Ping(benchmark::State& s) { Run<HidServiceStack>(s, "PingKivoV3Async"); }
void BM_HidService_HallStatus(benchmark::State& s) { Run<HidServiceStack>(s, "GetKivoV3HallStatusAsync"); }
void BM_HidService_ConfigRead(benchmark::State& s) { Run<HidServiceStack>(s, "GetKivoV3ConfigAsync"); }
void BM_InProcess_Ping(benchmark::State& s) { Run<InProcessStack>(s, "PingKivoV3Async"); }
void BM_InProcess_ConfigRead(benchmark::State& s) { Run<InProcessStack>(s, "GetKivoV3ConfigAsync"); }

// Wall time is the measure because part of the work happens on the service's own threads, which
// the calling thread's CPU time would miss.
BENCHMARK(BM_HidService_Ping)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HidService_HallStatus)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HidService_ConfigRead)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InProcess_Ping)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InProcess_ConfigRead)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrix

BENCHMARK_MAIN();
