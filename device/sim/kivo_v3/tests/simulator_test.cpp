#include <gtest/gtest.h>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/device/host_bridge.hpp"
#include "veltrix/sim/kivo_v3_simulator.hpp"
#include "veltrix/sim/sim_host_bridge.hpp"
#include "veltrix/sim/sim_rig.hpp"
#include "veltrix/testing/run.hpp"

namespace veltrix::sim {
namespace {

TEST(SimulatorTest, DescribesItsInterfaces) {
  async::ManualExecutor ex;
  KivoV3Simulator v3(ex, SimModel::KivoV3, SimOptions{.SerialNumber = "A1B2"});
  const auto itf = v3.Interfaces();
  ASSERT_EQ(itf.size(), 2u);
  EXPECT_EQ(itf[0].VendorId, 0x5D3E);
  EXPECT_EQ(itf[0].ProductId, 0xF00C);
  EXPECT_EQ(itf[0].UsagePage, 0xFF00);
  EXPECT_EQ(itf[0].InputReportLength, 65);
  EXPECT_EQ(itf[0].ProductString, "Kivo V3");
  EXPECT_EQ(itf[1].UsagePage, 0xFF02);
  EXPECT_EQ(v3.StableId(), "VID_5D3E&PID_F00C&SN_A1B2");
  KivoV3Simulator orlo(ex, SimModel::Orlo);
  EXPECT_EQ(orlo.Interfaces().size(), 1u);
  EXPECT_EQ(orlo.Interfaces()[0].ProductId, 0xF00A);
  EXPECT_EQ(orlo.KeyCount(), 64);
}

// Raw reports in, raw reports out: a half-sent request is abandoned by the
// next first packet, stray continuations are ignored, answers come later.
TEST(SimulatorTest, AssemblesRequestsAndAnswersFromTheExecutor) {
  async::ManualExecutor ex;
  KivoV3Simulator d(ex, SimModel::KivoV3);
  std::vector<Bytes> out;
  d.SetInputReportHandler([&](const Bytes& r) { out.push_back(r); });
  Bytes first(65, 0);
  first[1] = 0x7B;
  first[3] = 100;  // 100-byte LED frame request
  first[4] = 2;
  d.WriteOutputReport(first);
  EXPECT_TRUE(out.empty());  // nothing inside the write
  ex.AdvanceBy(std::chrono::milliseconds(1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][1], 0x04);  // ACK

  Bytes ping(65, 0);
  ping[1] = 0x03;
  d.WriteOutputReport(ping);  // abandons the LED frame
  Bytes stray(65, 0);
  stray[1] = 0xFE;
  d.WriteOutputReport(stray);
  ex.AdvanceBy(std::chrono::milliseconds(1));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1][1], 0x03);
  EXPECT_EQ(d.ReceivedCommands(), (std::vector<std::uint8_t>{0x03}));
}

// The same stack on a real-time executor, as the CLI and demo mode run it.
TEST(SimulatorTest, RunsOnARealTimeExecutor) {
  async::AsioExecutor ex;
  auto device = std::make_shared<KivoV3Simulator>(ex, SimModel::Orlo);
  SimHostBridge bridge(ex);
  bridge.Attach(device);
  device::HostBridge host(bridge, ex);
  device::BridgeHidProvider provider(host);
  std::string name;
  device_testing::RunSpawned(
      [](device::BridgeHidProvider& p, std::string& out) -> async::Task<void> {
        auto list = co_await p.GetDevicesAsync();
        auto connection = co_await list.at(0)->OpenAsync({});
        // Ping by hand: one report out, one in.
        Bytes ping(65, 0);
        ping[1] = 0x03;
        co_await connection->WriteAsync(ping, {});
        Bytes answer(65);
        const auto n = co_await connection->ReadAsync(answer, {});
        out = n == 65 && answer[1] == 0x03 ? "answered" : "wrong";
        co_await connection->DisposeAsync();
      }(provider, name),
      [&](const bool& done) { ex.RunUntil([&] { return done; }); });
  EXPECT_EQ(name, "answered");
}

}  // namespace
}  // namespace veltrix::sim
