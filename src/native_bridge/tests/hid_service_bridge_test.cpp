/*
 * Drives the device API by operation name, as a caller would, against a simulated keypad behind
 * the real bridge and service. The fixture wires the layers together, and its Call helper turns
 * each asynchronous operation into a blocking one by running the executor until the answer is in.
 * The tests cover a full session with values written and read back, the error text for an unknown
 * device, and the clearing of finished worker threads.
 */
#include <gtest/gtest.h>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/demo/keypad_models.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/hid/simulated_backend.hpp"
#include "veltrix/native_bridge/hid_service_bridge.hpp"

namespace veltrix::native_bridge {
namespace {

// The whole native stack on real threads and time: device API -> DeviceClient
// -> this bridge -> HidService (reader and emitter threads) -> simulated bus
// -> firmware simulator.
struct FullStack : ::testing::Test {
  FullStack() {
    sim::SimOptions options;
    options.SerialNumber = "STACK001";
    bus->AddDevice(demo::MakeKivoV3Model(sim::SimModel::KivoV3, options));
    exports::RegisterSessionExports(table, api);
    exports::RegisterKivoV3Exports(table, api);
  }

  Json Call(const char* name, Json args = Json::array()) {
    // The callback writes to these locals by reference, which holds because RunUntil does not let
    // this frame go before done is set.
    async::Outcome<Json> out;
    bool done = false;
    async::Spawn(table.CallAsync(name, std::move(args)), std::function<void(async::Outcome<Json>)>([&](auto o) {
                   out = std::move(o);
                   done = true;
                 }));
    ex.RunUntil([&] { return done; });
    // Rethrows a failed operation's exception here, which the unlisted-device test relies on.
    return out.Get();
  }

  // Order matters: each member is built from those above it, and destruction runs backwards, so
  // the bridge joins its workers while the executor still exists.
  std::shared_ptr<hid::SimulatedBackend> bus = std::make_shared<hid::SimulatedBackend>();
  async::AsioExecutor ex;
  HidServiceBridge bridge{bus, ex};
  exports::DeviceApi api{bridge, ex};
  exports::OperationTable table;
};

TEST_F(FullStack, PingConfigurationAndMacroThroughTheHostService) {
  // The last part is the serial number the fixture gave the simulated device.
  const std::string stableId = "VID_5D3E&PID_F00C&SN_STACK001";
  const auto list = Json::parse(Call("ListDevicesAsync").get<std::string>());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["stableId"], stableId);

  const auto h = Call("OpenSessionAsync", {stableId}).get<int>();
  const auto ping = Json::parse(Call("PingKivoV3Async", {h}).get<std::string>());
  EXPECT_FALSE(ping["firmwareVersion"].get<std::string>().empty());

  auto config = Json::parse(Call("GetKivoV3ConfigAsync", {h}).get<std::string>());
  config["layers"][0]["ledBrightness"] = 11;
  Call("SetKivoV3ConfigAsync", {h, config.dump()});
  EXPECT_EQ(Json::parse(Call("GetKivoV3ConfigAsync", {h}).get<std::string>())["layers"][0]["ledBrightness"], 11);

  Call("SetKivoV3MacroAsync", {h, 2, R"([{"op":1,"arg1":5,"arg2":0}])"});
  EXPECT_EQ(Json::parse(Call("GetKivoV3MacroAsync", {h, 2}).get<std::string>())["instructions"].size(), 1u);

  Call("CloseSessionAsync", {h});
  EXPECT_EQ(bridge.Service().SessionCount(), 0u);
}

TEST_F(FullStack, OpeningAnUnlistedDeviceFailsWithTheDeviceLayerText) {
  try {
    Call("OpenSessionAsync", {"VID_5D3E&PID_F00C&SN_NOPE"});
    // Reached only if opening did not throw.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "找不到 stableId=VID_5D3E&PID_F00C&SN_NOPE 的设备。");
  }
}

TEST_F(FullStack, FinishedWorkerThreadsAreJoinedAlongTheWay) {
  for (int i = 0; i < 30; ++i) Call("ListDevicesAsync");
  // Each call's worker ends right after answering and the next call joins
  // it: a handful at most remain, never one per call.
  EXPECT_LT(bridge.WorkerThreadCount(), 5u);
}

}  // namespace
}  // namespace veltrix::native_bridge
