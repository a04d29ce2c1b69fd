#include <gtest/gtest.h>

#include "rig.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v2/clients.hpp"
#include "veltrix/kivo_v2_se_gen2/clients.hpp"

namespace veltrix::sim::testing {
namespace {

using namespace std::chrono_literals;

class V2Clients : public ::testing::Test {
 protected:
  explicit V2Clients(V2Model model = V2Model::KivoV2)
      : rig(UnitFor(BootloaderKind::Halvik, model == V2Model::KivoV2 ? 0xF003 : 0xF007, "V2CL0001"),
            KivoV2Simulator::Factory(model)) {
    const std::uint16_t pid = KivoV2Simulator::ApplicationProductId(model);
    rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(pid, "Kivo V2", {2, 0, 0})));
    rig.unit->PowerOn();
    conn = rig.Open();
  }
  KivoV2Simulator& Sim() { return *dynamic_cast<KivoV2Simulator*>(rig.unit->Firmware()); }
  std::size_t Received(std::uint8_t command) {
    const auto& r = Sim().ReceivedCommands();
    return static_cast<std::size_t>(std::count(r.begin(), r.end(), command));
  }
  UnitRig rig;
  std::shared_ptr<device::IHidConnection> conn;
};

using kivo_v2::KivoV2ConfigClient;

TEST_F(V2Clients, ConfigEditsSaveAndRestore) {
  auto config = rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn));
  EXPECT_EQ(config.DeviceName, "Kivo V2");
  EXPECT_EQ(config.FirmwareVersion, "2.0.0");
  ASSERT_EQ(config.Profiles.size(), 2u);
  ASSERT_EQ(config.Profiles[0].SocdPairs.size(), 5u);

  config.Profiles[0].KeyRtConfigs[1].PressPercentage = 77;
  config.Profiles[0].SocdPairs = {{0, 1}, {2, 3}};
  config.Profiles[0].SocdPairCount = 2;
  // A curve pool larger than one packet makes SetConfig span continuation packets.
  config.Profiles[1].CurvePool.assign(6, Bytes{20, 40, 60, 90, 120, 150, 160, 180});
  rig.Run(KivoV2ConfigClient::SetConfigAsync(*conn, config));
  EXPECT_FALSE(rig.Run(KivoV2ConfigClient::IsConfigSavedAsync(*conn)));
  // The device holds five pairs, the last three unused.
  const auto& so = Sim().WorkingConfig().At("pfs").items[0].At("so").items;
  ASSERT_EQ(so.size(), 5u);
  EXPECT_EQ(so[4].At("1").AsUInt(), 255u);

  auto back = rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn));
  EXPECT_EQ(back.Profiles[0].KeyRtConfigs[1].PressPercentage, 77);
  EXPECT_EQ(back.Profiles[1].CurvePool.size(), 6u);
  rig.Run(KivoV2ConfigClient::SaveConfigAsync(*conn));
  EXPECT_TRUE(rig.Run(KivoV2ConfigClient::IsConfigSavedAsync(*conn)));

  // Change again, then restore the stored one: the device re-enumerates.
  back.Profiles[0].KeyRtConfigs[1].PressPercentage = 10;
  rig.Run(KivoV2ConfigClient::SetConfigAsync(*conn, back));
  rig.Run(KivoV2ConfigClient::RestoreConfigAsync(*conn));
  rig.Settle();
  conn = rig.Open();
  EXPECT_EQ(rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn)).Profiles[0].KeyRtConfigs[1].PressPercentage, 77);
}

TEST_F(V2Clients, IsConfigSavedGetsTwoAttemptsOf500Ms) {
  Sim().Options().DropAnswers = 1;
  const auto start = rig.ex.Now();
  EXPECT_TRUE(rig.Run(KivoV2ConfigClient::IsConfigSavedAsync(*conn)));
  EXPECT_GE(rig.ex.Now() - start, 500ms);
  EXPECT_EQ(Received(0x18), 2u);

  Sim().Options().DropAnswers = 2;
  EXPECT_THROW(rig.Run(KivoV2ConfigClient::IsConfigSavedAsync(*conn)), async::OperationCancelled);
  EXPECT_EQ(Received(0x18), 4u);
}

TEST_F(V2Clients, StalledContinuationSurfacesAsCancellationWithoutRetry) {
  Sim().Options().PushContinuations = false;
  EXPECT_THROW(rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn)), async::OperationCancelled);
  EXPECT_EQ(Received(0x64), 1u);
}

TEST_F(V2Clients, MacrosProfilesInjectionAndDebug) {
  using kivo_v2::KivoV2MacroClient;
  std::vector<kivo_v2::KivoV2MacroInstruction> macro{{1, 4, 0}, {5, 0, 300}, {2, 4, 0}};
  rig.Run(KivoV2MacroClient::SetMacroAsync(*conn, 3, macro));
  EXPECT_EQ(rig.Run(KivoV2MacroClient::GetMacroAsync(*conn, 3)).Instructions, macro);
  rig.Run(KivoV2MacroClient::DeleteMacroAsync(*conn, 3));
  EXPECT_TRUE(Sim().Macro(3).empty());
  EXPECT_EQ(Received(0x84), 1u);
  EXPECT_THROW(rig.Run(KivoV2MacroClient::GetMacroAsync(*conn, 8)), std::out_of_range);
  EXPECT_THROW(rig.Run(KivoV2MacroClient::SetMacroAsync(*conn, 0, std::vector<kivo_v2::KivoV2MacroInstruction>(65))),
               std::invalid_argument);

  rig.Run(KivoV2MacroClient::SetActiveProfileAsync(*conn, 1));
  EXPECT_EQ(Sim().ActiveProfile(), 1);
  EXPECT_THROW(rig.Run(KivoV2MacroClient::SetActiveProfileAsync(*conn, 5)), device::DeviceBadResponseException);

  Sim().SetKeyTravel(2, 150);
  const auto snap = rig.Run(kivo_v2::KivoV2MonitorClient::GetDebugSnapshotAsync(*conn));
  ASSERT_EQ(snap.HallKeys.size(), 4u);
  EXPECT_EQ(snap.HallKeys[2].PressPercentage, 150);
  EXPECT_TRUE(snap.HallKeys[2].IsPressed);
  EXPECT_TRUE(snap.SideButtons.empty());
}

class SeClients : public V2Clients {
 protected:
  SeClients() : V2Clients(V2Model::KivoV2SeGen2) {}
};

TEST_F(SeClients, ConfigWithoutCapsIndicatorAndWithCurveTables) {
  using kivo_v2_se_gen2::KivoV2SeGen2ConfigClient;
  auto config = rig.Run(KivoV2SeGen2ConfigClient::GetConfigAsync(*conn));
  ASSERT_EQ(config.Profiles.size(), 1u);
  EXPECT_EQ(config.Profiles[0].KeyRtConfigs.size(), 6u);  // 3 Hall keys and 3 side keys
  config.Profiles[0].CurvePool = {Bytes{50, 30, 150, 170}, Bytes{}};
  config.Profiles[0].LedColors = {0x112233, 0x445566, 0x778899};
  rig.Run(KivoV2SeGen2ConfigClient::SetConfigAsync(*conn, config));
  const auto& w = Sim().WorkingConfig();
  EXPECT_EQ(w.Find("ci"), nullptr);
  EXPECT_EQ(w.At("pfs").items[0].At("clut").items[0].items.size(), 9u);
  EXPECT_EQ(rig.Run(KivoV2SeGen2ConfigClient::GetConfigAsync(*conn)).Profiles[0].LedColors,
            config.Profiles[0].LedColors);
}

TEST_F(SeClients, MiddlePointResetCarriesOnlyTheTargetAndDebugShowsSideKeys) {
  using kivo_v2_se_gen2::KivoV2SeGen2CalibrationClient;
  rig.Run(KivoV2SeGen2CalibrationClient::ResetMiddlePointAsync(*conn, std::uint16_t{2100}));
  EXPECT_EQ(Sim().LastMiddleTarget(), std::optional<std::uint16_t>(2100));
  rig.Run(KivoV2SeGen2CalibrationClient::ResetMiddlePointAsync(*conn, std::nullopt));
  EXPECT_EQ(Sim().LastMiddleTarget(), std::nullopt);

  Sim().SetSideKey(1, true);
  const auto snap = rig.Run(kivo_v2_se_gen2::KivoV2SeGen2MonitorClient::GetDebugSnapshotAsync(*conn));
  EXPECT_EQ(snap.HallKeys.size(), 3u);
  EXPECT_EQ(snap.SideButtons, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

class SeGen1Clients : public V2Clients {
 protected:
  SeGen1Clients() : V2Clients(V2Model::KivoV2SeGen1) {}
};

// The Gen 1 goes through the Gen 2 operations; it has one side key.
TEST_F(SeGen1Clients, DrivenThroughTheGen2Operations) {
  EXPECT_EQ(rig.unit->Identity().ProductId, 0xF006);
  Sim().SetSideKey(0, true);
  const auto snap = rig.Run(kivo_v2_se_gen2::KivoV2SeGen2MonitorClient::GetDebugSnapshotAsync(*conn));
  EXPECT_EQ(snap.SideButtons, (std::vector<bool>{true}));
  auto config = rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::GetConfigAsync(*conn));
  EXPECT_EQ(config.Profiles.at(0).KeyRtConfigs.size(), 4u);
  config.SleepTimeout = 900;
  rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::SetConfigAsync(*conn, config));
  EXPECT_EQ(Sim().WorkingConfig().At("st").AsUInt(), 900u);
}

TEST_F(V2Clients, LedStreamFramesReachTheDevice) {
  kivo_v2::DeviceClientV2 client(*conn);
  kivo_v2::LedStreamStartRequest start;
  rig.Run(client.SendAsync<device::OkResponse>(start, {}));
  EXPECT_TRUE(Sim().LedStreamOn());
  // 24 LEDs: 73 payload bytes, one continuation packet.
  Bytes rgb(72);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i);
  kivo_v2::LedStreamFrameRequest frame(rgb);
  rig.Run(client.SendAsync<device::OkResponse>(frame, {}));
  EXPECT_EQ(Sim().LastLedFrame(), rgb);
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

// A lost continuation ACK is a recoverable error: the 3-attempt loop notes
// it (the V2 with an ASCII comma, the V2 SE with a full-width one), drains
// and sends the whole request again.
TEST_F(V2Clients, LostAckIsRetriedWithTheV2sNote) {
  device::SetDefaultLogger(&rig.log);
  auto config = rig.Run(kivo_v2::KivoV2ConfigClient::GetConfigAsync(*conn));
  config.SleepTimeout = 1234;
  Sim().Options().SkipAcks = 1;
  rig.Run(kivo_v2::KivoV2ConfigClient::SetConfigAsync(*conn, config));
  device::SetDefaultLogger(nullptr);
  EXPECT_TRUE(rig.log.Has("命令 0x66 第 1 次失败, drain + 重试..."));
  EXPECT_EQ(Sim().WorkingConfig().At("st").AsUInt(), 1234u);
  EXPECT_EQ(Received(0x66), 1u);  // the first, unacknowledged attempt never completed
}

TEST_F(SeClients, LostAckIsRetriedWithTheSesNote) {
  device::SetDefaultLogger(&rig.log);
  auto config = rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::GetConfigAsync(*conn));
  Sim().Options().SkipAcks = 1;
  rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::SetConfigAsync(*conn, config));
  device::SetDefaultLogger(nullptr);
  EXPECT_TRUE(rig.log.Has("命令 0x66 第 1 次失败，drain + 重试..."));
}

}  // namespace
}  // namespace veltrix::sim::testing
