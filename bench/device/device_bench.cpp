// CPU cost of the device layer: one exchange against a zero-latency
// simulator, and CBOR encode + decode of full configurations.
#include <benchmark/benchmark.h>

#include "veltrix/kivo_v3/clients.hpp"
#include "veltrix/sim/sim_rig.hpp"

namespace {

using namespace veltrix;
using kivo_v3::KivoV3DeviceConfig;

// Whole stack per iteration: framing, bridge adapter and Base64, the
// simulated firmware's decoding and answer, the executor turns.
void BM_PingExchange(benchmark::State& state) {
  sim::SimRig rig;
  kivo_v3::DeviceClientV3 client(*rig.connection);
  const kivo_v3::PingRequest request;
  for (auto _ : state) {
    auto r = rig.Run(client.SendAsync<kivo_v3::PingResponse>(request, {}));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingExchange);

void BM_HallStatusExchange(benchmark::State& state) {
  sim::SimRig rig;
  kivo_v3::DeviceClientV3 client(*rig.connection);
  const kivo_v3::GetHallStatusRequest request;
  for (auto _ : state) {
    auto r = rig.Run(client.SendAsync<kivo_v3::GetHallStatusResponse>(request, {}));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HallStatusExchange);

// A 2 KB answer: one first report and 35 pushed continuations.
void BM_GetConfigExchange(benchmark::State& state) {
  sim::SimRig rig;
  kivo_v3::DeviceClientV3 client(*rig.connection);
  const kivo_v3::GetConfigRequest request;
  for (auto _ : state) {
    auto r = rig.Run(client.SendAsync<kivo_v3::GetConfigResponse>(request, {}));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetConfigExchange);

KivoV3DeviceConfig ConfigOf(sim::SimModel model) {
  return KivoV3DeviceConfig::Parse(sim::KivoV3Simulator::DefaultConfig(model).Encode());
}

void RunCodec(benchmark::State& state, const KivoV3DeviceConfig& config) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Bytes cbor = config.Encode();
    auto back = KivoV3DeviceConfig::Parse(cbor);
    bytes = cbor.size();
    benchmark::DoNotOptimize(back);
  }
  state.counters["cbor_bytes"] = static_cast<double>(bytes);
  state.counters["profiles"] = static_cast<double>(config.Layers.size());
}

void BM_ConfigCodecV3ThreeProfiles(benchmark::State& state) { RunCodec(state, ConfigOf(sim::SimModel::KivoV3)); }
BENCHMARK(BM_ConfigCodecV3ThreeProfiles);

void BM_ConfigCodecOrloFourProfiles(benchmark::State& state) { RunCodec(state, ConfigOf(sim::SimModel::Orlo)); }
BENCHMARK(BM_ConfigCodecOrloFourProfiles);

}  // namespace

BENCHMARK_MAIN();
