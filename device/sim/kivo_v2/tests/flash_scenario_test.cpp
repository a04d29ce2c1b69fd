/*
 * Flashes simulated units end to end and checks that the new firmware comes up. Three scenarios
 * start from an installed application and reach the bootloader through SwitchToBootloaderAsync;
 * the other two power on with nothing installed and are in the bootloader at once. Every completed
 * download is followed by rig.Settle before the unit is expected to run its application.
 */
#include <gtest/gtest.h>

#include "rig.hpp"
#include "veltrix/firmware/halvik_iap_client.hpp"
#include "veltrix/kivo_v2/clients.hpp"
#include "veltrix/kivo_v3/clients.hpp"

namespace veltrix::sim::testing {
namespace {

using device::FirmwareImageParser;
using device::HalvikIapClient;
using device::MaintenanceModel;

// App -> reboot to bootloader -> download -> verify -> jump -> the app comes
// back with the version carried in the new image.
TEST(FlashScenario, KivoV3ThroughItsOwnBootloader) {
  // The two versions take different ways into the bootloader: 1.0.7 gets RebootToIapOnce and keeps
  // its application, while 1.0.6 gets EraseFirmware and loses it.
  for (const char* running : {"1.0.7", "1.0.6"}) {
    SCOPED_TRACE(running);
    UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF00B, "V3SN0001"), V3OnUnit::Factory(SimModel::KivoV3));
    const auto [maj, min, pat] = std::string(running) == "1.0.7" ? std::tuple(1, 0, 7) : std::tuple(1, 0, 6);
    rig.unit->InstallApplication(device::BuildTestImageBin(
        TestImage(0xF00C, "Kivo V3",
                  {static_cast<std::uint8_t>(maj), static_cast<std::uint8_t>(min), static_cast<std::uint8_t>(pat)})));
    rig.unit->PowerOn();
    auto app = rig.Open();
    // The version read here is handed to the switch below, which picks the enter command by it.
    const auto ping = rig.Run(kivo_v3::KivoV3Pinger::PingAsync(*app, std::chrono::milliseconds(500)));
    EXPECT_EQ(ping.FirmwareVersion, running);

    const auto result = rig.Run(
        device::SwitchToBootloaderAsync(MaintenanceModel::KivoV3, app, ping.FirmwareVersion, 0, rig.SwitchHost(), {}));
    // Gives up this test's share of the connection to the application, which has left the bus by
    // now.
    app.reset();
    const bool once = std::string(running) == "1.0.7";
    EXPECT_EQ(result.EnterCommand, once ? "RebootToIapOnce" : "EraseFirmware");
    EXPECT_EQ(result.BootloaderVersion, std::optional<std::string>("1.2.0"));
    EXPECT_TRUE(result.BootloaderSupportsOnce);
    // The log text is compared literally, with its full-width punctuation, so rewording the
    // client's message fails this test.
    EXPECT_TRUE(rig.log.Has(std::string("[BL-fw] 选定 enter-bootloader 命令：") + result.EnterCommand +
                            "（fw=" + running + "）"));
    ASSERT_TRUE(rig.unit->InBootloader());
    EXPECT_EQ(rig.unit->Flash().AppValid(), once);  // an erase wipes the application

    // The switch returns only a handle; the open connection to the bootloader is looked up in the
    // rig by that handle.
    auto bl = rig.sessions.at(result.BootloaderSessionHandle);
    const auto image =
        FirmwareImageParser::ParseHex(device::BuildTestImageHex(TestImage(0xF00C, "Kivo V3", {1, 1, 0})));
    // The flag turns off per-block acknowledgement, which only the shared legacy bootloader test
    // below turns on.
    HalvikIapClient client(*bl, false);
    rig.Run(client.DownloadFirmwareAsync(image, {}, {}));
    rig.Settle();
    ASSERT_TRUE(rig.unit->InApplication());
    auto again = rig.Open();
    EXPECT_EQ(rig.Run(kivo_v3::KivoV3Pinger::PingAsync(*again, std::chrono::milliseconds(500))).FirmwareVersion,
              "1.1.0");
  }
}

TEST(FlashScenario, KivoV2ThroughItsOwnBootloader) {
  UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF003, "V2SN0001"), KivoV2Simulator::Factory(V2Model::KivoV2));
  rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(0xF004, "Kivo V2", {2, 0, 0})));
  rig.unit->PowerOn();
  auto app = rig.Open();
  // No version is passed for the V2, and RebootToIapOnce is still the command expected.
  const auto result =
      rig.Run(device::SwitchToBootloaderAsync(MaintenanceModel::KivoV2, app, std::nullopt, 0, rig.SwitchHost(), {}));
  app.reset();
  EXPECT_EQ(result.EnterCommand, "RebootToIapOnce");
  ASSERT_TRUE(rig.unit->InBootloader());
  EXPECT_EQ(rig.unit->Identity().ProductId, 0xF003);

  auto bl = rig.sessions.at(result.BootloaderSessionHandle);
  HalvikIapClient client(*bl, false);
  rig.Run(client.DownloadFirmwareAsync(
      FirmwareImageParser::ParseBin(device::BuildTestImageBin(TestImage(0xF004, "Kivo V2", {2, 1, 0}))), {}, {}));
  rig.Settle();
  ASSERT_TRUE(rig.unit->InApplication());
  auto again = rig.Open();
  EXPECT_EQ(rig.Run(kivo_v2::KivoV2Pinger::PingAsync(*again, std::chrono::milliseconds(500))).FirmwareVersion, "2.1.0");
}

TEST(FlashScenario, SharedLegacyBootloaderAcksPerBlockAndBringsUpTheNewFirmware) {
  // An old-firmware V3 erased into the shared bootloader: its serial names the legacy model.
  UnitRig rig(UnitFor(BootloaderKind::HalvikLegacy, 0xFA00, "LGC00042FB02"), V3OnUnit::Factory(SimModel::KivoV3));
  // Nothing was installed, so power-on ends in the bootloader without any switch.
  rig.unit->PowerOn();
  ASSERT_TRUE(rig.unit->InBootloader());
  auto bl = rig.Open();
  HalvikIapClient client(*bl, /*legacyPerBlockAck=*/true);
  // This bootloader reports no version; the client must return an empty optional and leave the
  // connection usable for the download that follows.
  EXPECT_FALSE(rig.Run(client.GetBootloaderVersionAsync({})).has_value());
  rig.Run(client.DownloadFirmwareAsync(
      FirmwareImageParser::ParseBin(device::BuildTestImageBin(TestImage(0xF00C, "Kivo V3", {1, 0, 9}))), {}, {}));
  // 6000 bytes: 3 parts, 6 blocks, one data acknowledgement each.
  EXPECT_EQ(rig.unit->Bootloader().AcksSent(0xA3), 6u);
  rig.Settle();
  ASSERT_TRUE(rig.unit->InApplication());
  // The product id must have moved from the bootloader's 0xFA00 to the one in the image.
  EXPECT_EQ(rig.unit->Identity().ProductId, 0xF00C);
  auto app = rig.Open();
  EXPECT_EQ(rig.Run(kivo_v3::KivoV3Pinger::PingAsync(*app, std::chrono::milliseconds(500))).FirmwareVersion, "1.0.9");
}

TEST(FlashScenario, OldV2BootloaderOverHidIap) {
  UnitRig rig(UnitFor(BootloaderKind::HidIap, 0xFE08, "OLDV2007"), KivoV2Simulator::Factory(V2Model::KivoV2));
  rig.unit->PowerOn();
  auto bl = rig.Open();
  const auto image = FirmwareImageParser::ParseHex(device::BuildTestImageHex(TestImage(0xF004, "Kivo V2", {2, 2, 0})));
  device::HidIapClient client(*bl);
  // ProgramAsync is given one flat image, so the parsed hex file is flattened first.
  rig.Run(client.ProgramAsync(device::FlattenImageToRawSize(image), {}, {}));
  rig.Settle();
  ASSERT_TRUE(rig.unit->InApplication());
  auto app = rig.Open();
  EXPECT_EQ(rig.Run(kivo_v2::KivoV2Pinger::PingAsync(*app, std::chrono::milliseconds(500))).FirmwareVersion, "2.2.0");
}

TEST(FlashScenario, InterruptedDownloadLeavesTheBootloaderUntilANewUpload) {
  UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF007, "SE2SN001"), KivoV2Simulator::Factory(V2Model::KivoV2SeGen2));
  rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(0xF008, "Kivo V2 SE", {3, 0, 0})));
  rig.unit->PowerOn();
  auto app = rig.Open();
  const auto result = rig.Run(
      device::SwitchToBootloaderAsync(MaintenanceModel::KivoV2SeGen2, app, std::nullopt, 0, rig.SwitchHost(), {}));
  app.reset();
  const auto image =
      FirmwareImageParser::ParseBin(device::BuildTestImageBin(TestImage(0xF008, "Kivo V2 SE", {3, 1, 0}, 9000)));
  {
    // The scope ends the client and this reference to the session before the power is cut; the
    // second upload opens its own.
    auto bl = rig.sessions.at(result.BootloaderSessionHandle);
    HalvikIapClient client(*bl, false);
    async::CancellationSource cancel;
    bool cancelled = false;
    try {
      rig.Run(client.DownloadFirmwareAsync(
          image,
          [&](const device::HalvikIapProgress& p) {
            // The trigger is the exact progress text for part 3 of the 5 that the 9000-byte image
            // makes. If the wording or the split changes, nothing is cancelled and the assertion
            // after this block fails.
            if (p.Message == "正在传输分区 3/5") cancel.Cancel();
          },
          cancel.Token()));
    } catch (const async::OperationCancelled&) {
      cancelled = true;
    }
    ASSERT_TRUE(cancelled);
  }
  // Power cycle: the half-written application is not valid.
  rig.unit->PowerOff();
  rig.unit->PowerOn();
  ASSERT_TRUE(rig.unit->InBootloader());
  auto bl = rig.Open();
  HalvikIapClient client(*bl, false);
  // The whole image is passed again to a new client, which knows nothing of the cancelled
  // transfer.
  rig.Run(client.DownloadFirmwareAsync(image, {}, {}));
  rig.Settle();
  ASSERT_TRUE(rig.unit->InApplication());
  EXPECT_EQ(rig.unit->Identity().ProductId, 0xF008);
}

}  // namespace
}  // namespace veltrix::sim::testing
