/*
 * Runs the bootloader switch and the bootloader upload clients against simulated units on virtual
 * time, and checks results, exact error texts, log lines and the state the unit ends up in. The
 * switch tests follow one path: an enter command goes to the application, the bus is listed for
 * the bootloader, and authorisation is asked for if the listings do not show it. The upload tests
 * stage an image through the running application and then read back which bootloader the unit has.
 * Faults, hidden listings and declined prompts are set on the simulator or bridge before the call
 * they should affect.
 */
#include <gtest/gtest.h>

#include "rig.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/firmware/halvik_iap_client.hpp"
#include "veltrix/kivo_v2/clients.hpp"
#include "veltrix/kivo_v2_se_gen2/clients.hpp"
#include "veltrix/kivo_v3/clients.hpp"
#include "veltrix/sim/image_application.hpp"

namespace veltrix::sim::testing {
namespace {

using device::KivoV3FirmwareMaintenanceStrategy;
using device::MaintenanceModel;

// The threshold is 1.0.7, compared number by number and not as text: 1.0.10 passes although it
// sorts before 1.0.7 as a string, and 01.00.07 equals 1.0.7. Surrounding blanks and leading v or V
// letters are ignored and a fourth number is allowed. A missing version, a suffix, an empty part
// or a fifth number gives false, so an unreadable version never selects the newer command.
TEST(KivoV3FirmwareMaintenanceStrategy, VersionRules) {
  struct Case {
    std::optional<std::string_view> version;
    bool once;
  };
  const Case cases[] = {
      {"1.0.6", false},      {"1.0.7", true},      {"v1.0.7", true},     {"V1.0.7", true},   {" vV1.0.8 \t", true},
      {"1.0.10", true},      {"1.1", true},        {"2.0", true},        {"1.0.7.0", true},  {"1.0.6.9", false},
      {"1", false},          {"1.0.7.0.1", false}, {"1.0.7-rc1", false}, {"1..7", false},    {"", false},
      {std::nullopt, false}, {"v", false},         {"0.9.9", false},     {"01.00.07", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KivoV3FirmwareMaintenanceStrategy::SupportsRebootToIapOnce(c.version), c.once)
        << (c.version ? std::string(*c.version) : std::string("(none)"));
  }
}

// A V2 unit that has booted into its application. The application is listed under 0xF004 and the
// bootloader under 0xF003, so the two can be told apart on the bus.
class SwitchFixture : public ::testing::Test {
 protected:
  SwitchFixture()
      : rig(UnitFor(BootloaderKind::Halvik, 0xF003, "V2SW0001"), KivoV2Simulator::Factory(V2Model::KivoV2)) {
    rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(0xF004, "Kivo V2", {2, 0, 0})));
    rig.unit->PowerOn();
  }
  // Opens the application first, which uses up one listing before the switch starts looking. With
  // pid 0 the switch expects 0xF003 for this model.
  device::KivoV3RebootToBootloaderResult Switch(std::uint16_t pid = 0) {
    return rig.Run(
        device::SwitchToBootloaderAsync(MaintenanceModel::KivoV2, rig.Open(), std::nullopt, pid, rig.SwitchHost(), {}));
  }
  UnitRig rig;
};

TEST_F(SwitchFixture, LooksFiveTimesBeforeAskingForAuthorisation) {
  // Listing 1 opened the application; the switch's looks are listings 2 to 6.
  rig.bridge.HideBootloadersForListings = 5;  // shows in the fifth look
  const auto r = Switch();
  // Zero requests shows that the bootloader was found by listing alone, with no prompt to the
  // user.
  EXPECT_EQ(rig.bridge.AuthorisationRequests, 0u);
  EXPECT_EQ(r.BootloaderVersion, std::optional<std::string>("1.2.0"));
}

TEST_F(SwitchFixture, AuthorisesTheBootloaderWhenTheListingNeverShowsIt) {
  // One more than in the test above: listing 1 opens the application and listings 2 to 6 are the
  // five looks, so all of them miss the bootloader. Listing 7, after the authorisation, is the
  // first to show it.
  rig.bridge.HideBootloadersForListings = 6;
  const auto r = Switch();
  EXPECT_EQ(rig.bridge.AuthorisationRequests, 1u);
  // The handle in the result must be one that RegisterSession gave out, otherwise the caller could
  // not reach the bootloader session.
  ASSERT_TRUE(rig.sessions.contains(r.BootloaderSessionHandle));
}

TEST_F(SwitchFixture, UserDecliningTheBootloaderIsFatal) {
  // Far more listings than the switch makes, so the prompt is the only way left to the bootloader.
  rig.bridge.HideBootloadersForListings = 100;
  rig.bridge.DeclineAuthorisation = true;
  try {
    Switch();
    FAIL() << "no error";
  } catch (const device::FatalDeviceErrorException& e) {
    EXPECT_STREQ(e.what(), "用户取消了 Bootloader 设备授权，无法继续升级。");
  }
  // The application session is gone whatever happened.
  EXPECT_EQ(rig.bridge.OpenSessionCount(), 0u);
}

TEST_F(SwitchFixture, ChosenDeviceStillMissingFromTheListIsRecoverable) {
  rig.bridge.HideBootloadersForListings = 100;  // the chooser sees it, listings keep hiding it
  try {
    Switch();
    FAIL() << "no error";
  } catch (const device::RecoverableDeviceErrorException& e) {
    EXPECT_STREQ(e.what(),
                 "Bootloader 设备授权后仍未在 getDevices 列表（stableId=VID_5D3E&PID_F003&SN_V2SW0001）。可能 OS "
                 "还没完成枚举，请重试。");
  }
}

// The unit reboots as 0xF003 while the caller insists on 0xF005. The switch must fail and not
// settle for the bootloader that did appear.
TEST_F(SwitchFixture, AnotherBootloaderIdIsNotTakenForOurs) { EXPECT_THROW(Switch(0xF005), device::DeviceException); }

// ---- bootloader update from the application -----------------------------------

class BlOtaFixture : public SwitchFixture {
 protected:
  // Returns the text of the argument error. If the upload goes through, the placeholder text comes
  // back and the comparison fails; other exception types pass through to the test.
  std::string ArgumentError(Bytes image) {
    auto conn = rig.Open();
    try {
      rig.Run(kivo_v2::KivoV2BlOtaClient::UploadBlAsync(*conn, std::move(image)));
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "(no argument error)";
  }
  // Valid only while the unit runs the V2 application: the cast gives null for any other firmware
  // object.
  KivoV2Simulator& App() { return *dynamic_cast<KivoV2Simulator*>(rig.unit->Firmware()); }
};

TEST_F(BlOtaFixture, SizeAndAlignmentAreCheckedBeforeAnyTraffic) {
  // 16385 is one byte over 16 * 1024 and also not a multiple of 4. Getting the size text shows
  // that the size is checked before the alignment.
  EXPECT_EQ(ArgumentError(Bytes(16385, 0)),
            "BL 镜像 16385 字节超过 16KB 上限。注意 16KB 是转换后的 .bin 大小不是 .hex 文本大小 (hex 约 3x bin)。"
            "看着像 user-app 固件 (~30-60KB) — user-app 升级请走「进入 Bootloader」,设备 reset 进 BL 模式 (PID "
            "0xF003) 后在 BL 升级页上传。");
  // Below the limit, but 16382 = 4 * 4095 + 2, so only the alignment rule can refuse it.
  EXPECT_EQ(ArgumentError(Bytes(16382, 0)), "BL 镜像长度 16382 必须 4 字节对齐。");
  EXPECT_EQ(ArgumentError(Bytes{}), "BL 镜像为空。");
  // The application saw no command at all, so nothing was erased or staged for the three refused
  // images.
  EXPECT_TRUE(App().ReceivedCommands().empty());
}

TEST_F(BlOtaFixture, StagesInWordChunksCommitsAndRebootsWithTheNewBootloader) {
  auto spec = TestImage(0xF003, "Kivo V2 BL", {1, 5, 0}, 1000);
  const Bytes image = device::BuildTestImageBin(spec);
  std::vector<device::BlOtaProgress> progress;
  auto conn = rig.Open();
  rig.Run(kivo_v2::KivoV2BlOtaClient::UploadBlAsync(*conn, image,
                                                    [&](const device::BlOtaProgress& p) { progress.push_back(p); }));
  // 1000 bytes in 56-byte chunks: 17 full and one of 48.
  ASSERT_EQ(progress.size(), 2u + 18u + 2u);
  // Two reports come before the first chunk, so entry 1 + n is the state after n chunks: entry 2
  // shows 56 bytes and entry 19, after 18 chunks, shows all 1000. Commit and completion follow
  // with the full count.
  EXPECT_EQ(progress[0], (device::BlOtaProgress{device::BlOtaStage::Preparing, 0, 1000}));
  EXPECT_EQ(progress[1], (device::BlOtaProgress{device::BlOtaStage::Uploading, 0, 1000}));
  EXPECT_EQ(progress[2], (device::BlOtaProgress{device::BlOtaStage::Uploading, 56, 1000}));
  EXPECT_EQ(progress[19], (device::BlOtaProgress{device::BlOtaStage::Uploading, 1000, 1000}));
  EXPECT_EQ(progress[20], (device::BlOtaProgress{device::BlOtaStage::Committing, 1000, 1000}));
  EXPECT_EQ(progress[21], (device::BlOtaProgress{device::BlOtaStage::Done, 1000, 1000}));
  // The upload ends with a reboot; this lets it finish on virtual time before the unit is
  // inspected.
  rig.Settle();
  ASSERT_TRUE(rig.unit->InApplication());
  // The first connection belongs to the boot before the update, so the unit is opened again. The
  // version then comes from the application's ping answer and must match the 1.5.0 of the uploaded
  // image.
  auto again = rig.Open();
  EXPECT_EQ(rig.Run(kivo_v2::KivoV2Pinger::PingAsync(*again, std::chrono::milliseconds(500))).BootloaderVersion,
            "1.5.0");
}

TEST(KivoV2SeGen2BlOtaClient, OwnTextsAndLimits) {
  const auto& r = kivo_v2_se_gen2::KivoV2SeGen2BlOtaClient::Rules();
  EXPECT_EQ(r.BeginTimeout, std::chrono::seconds(5));
  EXPECT_EQ(r.BeginTimeoutMessage, "BlUpdateBegin 等响应超时 (设备擦 BL 慢)。");
  EXPECT_EQ(r.ChunkSize, 56u);
  try {
    // 20000 is a multiple of 4, so the refusal cannot come from an alignment rule. Only the parts
    // of the text that are specific to this model are checked.
    device::ValidateBlImage(Bytes(20000, 0), r);
    FAIL();
  } catch (const std::invalid_argument& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("(~28-37KB)"), std::string::npos);
    EXPECT_NE(text.find("(PID 0xF007)"), std::string::npos);
  }
  const auto& v3 = device::KivoV3BlOtaClient::Rules();
  // 57 is not a multiple of 4, unlike the 56 above, which goes with the V3 accepting images of any
  // length.
  EXPECT_EQ(v3.ChunkSize, 57u);
  EXPECT_NO_THROW(device::ValidateBlImage(Bytes(32767, 0), v3));  // no alignment rule on the V3
  try {
    // One byte over 32 * 1024; the 32767 above is one byte under it and odd, so the pair covers
    // both the limit and the missing alignment rule.
    device::ValidateBlImage(Bytes(32769, 0), v3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "BL 镜像 32769 字节超过 32KB 上限。");
  }
}

// ---- V3 bootloader update, on a unit running the V3 application ----------------

class V3BlOtaFixture : public ::testing::Test {
 protected:
  // Bootloader 0xF00B and application 0xF00C at version 1.0.7. The unit is already in the
  // application when a test body starts.
  V3BlOtaFixture() : rig(UnitFor(BootloaderKind::Halvik, 0xF00B, "V3BL0001"), V3OnUnit::Factory(SimModel::KivoV3)) {
    rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(0xF00C, "Kivo V3", {1, 0, 7})));
    rig.unit->PowerOn();
  }
  // The V3 simulator sits inside a V3OnUnit wrapper, so it is reached in two steps. Call this only
  // while the application runs, and fetch it again after a power cycle.
  KivoV3Simulator& App() { return dynamic_cast<V3OnUnit*>(rig.unit->Firmware())->Simulator(); }
  // Asks the running application by ping over a fresh connection, so it shows what the device
  // reports and not what the unit's configuration holds.
  std::string BootloaderVersion() {
    auto conn = rig.Open();
    return rig.Run(kivo_v3::KivoV3Pinger::PingAsync(*conn, std::chrono::milliseconds(500))).BootloaderVersion;
  }
  // Opens its own connection each time, because an earlier upload may have ended in a reboot or a
  // disconnect. A null progress pointer drops the reports.
  void Upload(const Bytes& image, std::vector<device::BlOtaProgress>* progress = nullptr) {
    auto conn = rig.Open();
    rig.Run(device::KivoV3BlOtaClient::UploadBlAsync(*conn, image, [progress](const device::BlOtaProgress& p) {
      if (progress) progress->push_back(p);
    }));
  }
  UnitRig rig;
};

TEST_F(V3BlOtaFixture, StagesOddSizesIn57ByteChunksAndRebootsWithTheNewBootloader) {
  // The starting version, so that the 1.6.0 below is known to come from the upload.
  EXPECT_EQ(BootloaderVersion(), "1.2.0");
  const Bytes image = device::BuildTestImageBin(TestImage(0xF00B, "Kivo V3 BL", {1, 6, 0}, 1001));
  std::vector<device::BlOtaProgress> progress;
  Upload(image, &progress);
  // 1001 bytes: 17 chunks of 57 and one of 32; no alignment rule on the V3.
  ASSERT_EQ(progress.size(), 2u + 18u + 2u);
  EXPECT_EQ(progress[2], (device::BlOtaProgress{device::BlOtaStage::Uploading, 57, 1001}));
  // After 17 full chunks 17 * 57 = 969 bytes are sent; the next report adds the last 32 and
  // reaches 1001.
  EXPECT_EQ(progress[18], (device::BlOtaProgress{device::BlOtaStage::Uploading, 969, 1001}));
  EXPECT_EQ(progress[19], (device::BlOtaProgress{device::BlOtaStage::Uploading, 1001, 1001}));
  EXPECT_EQ(progress.back(), (device::BlOtaProgress{device::BlOtaStage::Done, 1001, 1001}));
  rig.Settle();
  ASSERT_TRUE(rig.unit->InApplication());
  EXPECT_EQ(BootloaderVersion(), "1.6.0");
  // The unit itself holds the new version too, not just the ping answer of the application.
  EXPECT_EQ(rig.unit->Config().BootloaderVersion, (device::FirmwareVersion{1, 6, 0}));
}

// Whatever stops the upload, the application keeps running with its old
// bootloader, and a second upload installs the new one.
TEST_F(V3BlOtaFixture, AFailedUploadChangesNothingAndCanBeRepeated) {
  // arm runs on the freshly booted simulator, so it can set a fault relative to the exchanges made
  // so far, such as the current count plus 5. An empty error accepts any exception text, used
  // where the device vanishes and only the failure matters.
  struct Case {
    const char* name;
    std::function<void(KivoV3Simulator&)> arm;
    std::string error;
  };
  const Case cases[] = {
      {"begin refused",
       [](KivoV3Simulator& s) {
         // Code keeps its default here, which shows up as errorCode=0x01 in the expected text; the
         // commit case sets 2 and expects 0x02.
         SimFaults::BadAnswer bad;
         bad.Command = 0x13;
         s.Faults().Bad = bad;
       },
       "设备对命令 0x13 返回 Bad (errorCode=0x01)。"},
      {"staging erase too slow", [](KivoV3Simulator& s) { s.Options().StagingEraseDuration = std::chrono::seconds(4); },
       "BlUpdateBegin 等响应超时（设备擦 staging 慢）。"},
      {"device leaves mid-upload", [](KivoV3Simulator& s) { s.Faults().DisconnectAtExchange = s.ExchangeCount() + 5; },
       ""},
      // The device checks the staged image on commit; a refusal there is not
      // the reboot the client waits for and must not read as success.
      {"commit refused",
       [](KivoV3Simulator& s) {
         SimFaults::BadAnswer bad;
         bad.Command = 0x15;
         bad.Code = 2;
         s.Faults().Bad = bad;
       },
       "设备对命令 0x15 返回 Bad (errorCode=0x02)。"},
  };
  // 600 bytes take eleven chunks, ten of 57 and one of 30, so a disconnect five exchanges in comes
  // before the image is complete.
  const Bytes image = device::BuildTestImageBin(TestImage(0xF00B, "Kivo V3 BL", {1, 7, 0}, 600));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh boot, so no fault or option outlives its case.
    rig.unit->PowerOff();
    rig.unit->PowerOn();
    ASSERT_TRUE(rig.unit->InApplication());
    // Has to follow the power cycle: the fault must land on the simulator of the current boot.
    c.arm(App());
    try {
      Upload(image);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
    // Gives a reboot that was wrongly started time to happen, so the checks below would see its
    // effect.
    rig.Settle();
    ASSERT_TRUE(rig.unit->InApplication());
    EXPECT_EQ(rig.unit->Config().BootloaderVersion, (device::FirmwareVersion{1, 2, 0}));
  }
  // No power cycle comes before this upload. It runs on the same boot as the refused commit, so a
  // retry has to work without restarting the device.
  Upload(image);
  rig.Settle();
  EXPECT_EQ(BootloaderVersion(), "1.7.0");
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

// A V3 application that never answers (it is busy resetting): the enter
// command's silence is logged, not thrown, and the command name is returned.
TEST(KivoV3FirmwareMaintenanceStrategy, SilenceAfterTheEnterCommandIsExpected) {
  UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF00B, "V3MUTE01"), ImageApplication::Factory);
  rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(0xF00C, "Kivo V3", {1, 0, 5})));
  rig.unit->PowerOn();
  auto app = rig.Open();
  // The strategy is used directly here, without the search for the bootloader, so the log and the
  // returned command name can be checked alone.
  device::KivoV3FirmwareMaintenanceStrategy strategy(&rig.log);
  const auto start = rig.ex.Now();
  // With no version given the strategy falls back to EraseFirmware and logs the version as
  // unknown.
  EXPECT_EQ(rig.Run(strategy.SendEnterBootloaderCommandAsync(*app, std::nullopt, {})), "EraseFirmware");
  // Virtual time makes this exact: the whole call lasts as long as the wait for the answer, 5
  // seconds.
  EXPECT_EQ(rig.ex.Now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(rig.log.Has("[BL-fw] 选定 enter-bootloader 命令：EraseFirmware（fw=(unknown)）"));
  EXPECT_TRUE(
      rig.log.Has("[BL-fw] enter-bootloader 命令 EraseFirmware ACK 未收到（设备 reset 中，正常）: TimeoutException"));

  // The caller's own cancellation is not swallowed.
  async::CancellationSource cancel;
  // One second is well inside the 5 second wait, so the cancellation arrives while the command is
  // still waiting and cannot be mistaken for its timeout.
  cancel.CancelAfter(rig.ex, std::chrono::seconds(1));
  EXPECT_THROW(rig.Run(strategy.SendEnterBootloaderCommandAsync(*app, std::string("v1.0.7"), cancel.Token())),
               async::OperationCancelled);
  // The choice is logged even though the call was cancelled, and it follows the version passed in,
  // not the 1.0.5 that is installed.
  EXPECT_TRUE(rig.log.Has("[BL-fw] 选定 enter-bootloader 命令：RebootToIapOnce（fw=v1.0.7）"));
}

// The enter command follows the version the caller read from the device: a
// stale newer version asks a 1.0.6 application for a command it does not
// know, it stays, and no bootloader shows up.
TEST(SwitchToBootloader, TheEnterCommandFollowsTheVersionTheCallerPasses) {
  struct Case {
    std::string version;
    const char* command;
    bool reachesBootloader;
  };
  // Both rows run against an installed 1.0.6; only the version told to the switch differs.
  const Case cases[] = {{"1.0.6", "EraseFirmware", true}, {"1.0.7", "RebootToIapOnce", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF00B, "V3OLD001"), V3OnUnit::Factory(SimModel::KivoV3));
    rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(0xF00C, "Kivo V3", {1, 0, 6})));
    rig.unit->PowerOn();
    try {
      const auto r = rig.Run(
          device::SwitchToBootloaderAsync(MaintenanceModel::KivoV3, rig.Open(), c.version, 0, rig.SwitchHost(), {}));
      // Checked here and, negated, in the handler, so a row that ends the wrong way fails on
      // either path.
      EXPECT_TRUE(c.reachesBootloader);
      EXPECT_EQ(r.EnterCommand, c.command);
      EXPECT_TRUE(rig.unit->InBootloader());
    } catch (const device::FatalDeviceErrorException&) {
      EXPECT_FALSE(c.reachesBootloader);
      // On the V3 a Bad answer to the enter command is logged like a missing one and the switch
      // goes on searching. The fatal error therefore comes from the search, and this log line is
      // the trace of the real cause.
      EXPECT_TRUE(rig.log.Has(std::string("[BL-fw] enter-bootloader 命令 ") + c.command +
                              " ACK 未收到（设备 reset 中，正常）: DeviceBadResponseException"));
      EXPECT_TRUE(rig.unit->InApplication());
    }
  }
}

// The device leaves the bus before answering and the page closes its session
// under the waiting exchange: that is the reset the command asked for, on
// every model, and the switch goes on to look for the bootloader.
TEST(SwitchToBootloader, ASessionClosedByTheResetIsExpected) {
  struct Case {
    MaintenanceModel model;
    std::uint16_t appPid;
    std::string firmware;
  };
  const Case cases[] = {
      {MaintenanceModel::KivoV3, 0xF00C, "1.0.7"},
      {MaintenanceModel::KivoV3, 0xF00C, "1.0.5"},
      {MaintenanceModel::KivoV2, 0xF004, ""},
      {MaintenanceModel::KivoV2SeGen2, 0xF008, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.firmware);
    // Each row uses the same bootloader id and passes it to the switch explicitly, so the result
    // does not depend on the default id of a model.
    UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF00B, "MUTE0002"), ImageApplication::Factory);
    rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(c.appPid, "Silent", {1, 0, 5})));
    rig.unit->PowerOn();
    auto app = rig.Open();
    // Closes the sessions 100 ms into the switch, while the enter command is still waiting for an
    // answer the silent unit will not send.
    rig.ex.SetTimer(std::chrono::milliseconds(100), [&rig] { rig.host.Dispose(); });
    rig.bridge.DeclineAuthorisation = true;  // the silent unit never shows a bootloader
    const auto start = rig.ex.Now();
    try {
      rig.Run(device::SwitchToBootloaderAsync(c.model, app, c.firmware, 0xF00B, rig.SwitchHost(), {}));
      ADD_FAILURE() << "a unit that never reboots cannot show its bootloader";
    } catch (const device::FatalDeviceErrorException& e) {
      // The switch went past the enter command straight away.
      EXPECT_STREQ(e.what(), "用户取消了 Bootloader 设备授权，无法继续升级。");
    }
    // Less than the 5 second answer wait of the V3, so the closed session must have ended the wait
    // early.
    EXPECT_LT(rig.ex.Now() - start, std::chrono::seconds(3));
    // The command name in the log line depends on the version: 1.0.7 is the first to get
    // RebootToIapOnce, and 1.0.5 gets EraseFirmware.
    if (c.model == MaintenanceModel::KivoV3) {
      const std::string command = c.firmware == "1.0.7" ? "RebootToIapOnce" : "EraseFirmware";
      EXPECT_TRUE(rig.log.Has("[BL-fw] enter-bootloader 命令 " + command +
                              " ACK 未收到（设备 reset 中，正常）: ExpectedDisconnectDuringResetException"));
    }
  }
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

// Compares whole strings, so key names, key order and value types are all fixed for the page. A
// missing version is written as null and not left out.
TEST(MaintenanceRecords, JsonForThePage) {
  device::KivoV3RebootToBootloaderResult r{7, "EraseFirmware", std::nullopt, false};
  EXPECT_EQ(Json(r).dump(), R"({"bootloaderSessionHandle":7,"enterCommand":"EraseFirmware","bootloaderVersion":null,)"
                            R"("bootloaderSupportsOnce":false})");
  r.BootloaderVersion = "1.2.0";
  r.BootloaderSupportsOnce = true;
  EXPECT_EQ(Json(r)["bootloaderVersion"], "1.2.0");
  // Stages are written by name, not number, and the message goes out as plain UTF-8 without
  // escapes.
  EXPECT_EQ(Json(device::HalvikIapProgress{device::HalvikIapStage::Verifying, 1, 4, "正在校验分区 2/4"}).dump(),
            R"({"stage":"Verifying","current":1,"total":4,"message":"正在校验分区 2/4"})");
  EXPECT_EQ(Json(device::BlOtaProgress{device::BlOtaStage::Committing, 8, 8}).dump(),
            R"({"stage":"Committing","sent":8,"total":8})");
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

// An application connection that answers every request with one scripted
// report and counts its disposals.
class ScriptedAppConnection final : public device::IHidConnection {
 public:
  // Keeps a reference to the executor, which must outlive the connection.
  ScriptedAppConnection(async::Executor& ex, Bytes answer) : ex_(ex), answer_(std::move(answer)) {}
  std::int32_t MaxInputReportLength() const override { return 65; }
  std::int32_t MaxOutputReportLength() const override { return 65; }
  // Ignores the bytes and just marks one answer as due. A cancelled token throws first, so a
  // cancelled write leaves no answer behind.
  async::Task<void> WriteAsync(ByteSpan, async::CancellationToken t) override {
    t.ThrowIfCancellationRequested();
    pending_ = true;
    co_return;
  }
  // Each write earns one answer; a read with none due returns 0. The answer is cut to the buffer
  // size, and the count returned is what was copied.
  async::Task<std::int32_t> ReadAsync(std::span<std::uint8_t> buffer, async::CancellationToken t) override {
    t.ThrowIfCancellationRequested();
    if (!pending_) co_return 0;
    pending_ = false;
    std::copy_n(answer_.begin(), std::min(answer_.size(), buffer.size()), buffer.begin());
    co_return static_cast<std::int32_t>(std::min(answer_.size(), buffer.size()));
  }
  async::Task<void> DrainStaleReadsAsync() override { co_return; }
  // Only counts, so a second disposal shows up as 2 and does not pass unnoticed.
  async::Task<void> DisposeAsync() override {
    ++disposals;
    co_return;
  }
  async::Executor& GetExecutor() const override { return ex_; }
  int disposals = 0;

 private:
  async::Executor& ex_;
  Bytes answer_;
  bool pending_ = false;
};

// The switch takes the application session out of the device API's table
// first, so it alone can close it: an enter command that fails early must
// not leave the session open.
TEST(SwitchToBootloader, DisposesTheApplicationConnectionWhenTheEnterCommandFails) {
  const Bytes bad{0x00, 0x02, 0x00, 0x01, 0x05};  // report ID, Bad, length 1, code 5
  const Bytes truncated{0x00};                    // nothing after the report ID: fatal
  enum class Want { Bad, Fatal, Cancelled };
  struct Case {
    const char* name;
    MaintenanceModel model;
    Bytes answer;
    bool callerCancelled;
    Want want;
  };
  // There is no V3 row with a Bad answer, because the V3 logs that answer and carries on with the
  // search.
  const Case cases[] = {
      {"V2 Bad answer", MaintenanceModel::KivoV2, bad, false, Want::Bad},
      {"V2 SE Bad answer", MaintenanceModel::KivoV2SeGen2, bad, false, Want::Bad},
      {"V2 fatal answer", MaintenanceModel::KivoV2, truncated, false, Want::Fatal},
      {"V3 fatal answer", MaintenanceModel::KivoV3, truncated, false, Want::Fatal},
      {"V3 caller cancelled", MaintenanceModel::KivoV3, bad, true, Want::Cancelled},
      {"V2 caller cancelled", MaintenanceModel::KivoV2, bad, true, Want::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unit gets no application and is not powered on: the switch talks to the scripted
    // connection, and the rig supplies only the executor, bridge and session table.
    UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF003, "V2SW0002"), KivoV2Simulator::Factory(V2Model::KivoV2));
    auto app = std::make_shared<ScriptedAppConnection>(rig.ex, c.answer);
    async::CancellationSource caller;
    // Cancelled before the switch starts. These rows also carry the Bad answer, so they show that
    // the cancellation is reported in its place.
    if (c.callerCancelled) caller.Cancel();
    Want got{};
    try {
      rig.Run(device::SwitchToBootloaderAsync(c.model, app, std::string("1.0.7"), 0, rig.SwitchHost(), caller.Token()));
      ADD_FAILURE() << "no error";
      // Skips the checks below, since got was not set by a handler and its initial value equals
      // Want::Bad.
      continue;
    } catch (const device::DeviceBadResponseException& e) {
      got = Want::Bad;
      EXPECT_EQ(e.ErrorCode, 5);
    } catch (const device::FatalDeviceErrorException&) {
      got = Want::Fatal;
    } catch (const async::OperationCancelled& e) {
      got = Want::Cancelled;
      EXPECT_TRUE(e.token == caller.Token() || caller.IsCancellationRequested());
    }
    EXPECT_EQ(got, c.want);
    // Exactly one: 0 would leave the application session open, and 2 would mean that it was closed
    // twice.
    EXPECT_EQ(app->disposals, 1);
    EXPECT_TRUE(rig.sessions.empty());
    EXPECT_EQ(rig.bridge.ListingCount, 0u) << "no bootloader search after a failed enter command";
  }
}

}  // namespace
}  // namespace veltrix::sim::testing
