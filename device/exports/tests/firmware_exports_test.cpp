/*
 * Tests HEX conversion, the reboot into the bootloader, firmware uploads and bootloader updates on
 * a simulated unit that switches between bootloader and application. A V3 upgrade runs in a fixed
 * order: open the application, reboot, upload through the bootloader handle that the reboot
 * returns, close it, let virtual time pass, then open the application again. Progress lives
 * outside the sessions and is read by separate operations while an upload runs. A success keeps
 * its last record and a failure clears it, so several tests check the record after each outcome.
 */
#include <gtest/gtest.h>

#include <set>

#include "unit_rig.hpp"

namespace veltrix::exports {
namespace {

using namespace testing;

// The input covers offsets 0, 1 and 16, a span of 17 bytes. The gap at 2 to 15 and the rest up to
// 2048 bytes are filled with 0xFF.
TEST(FirmwareExports, ConvertHexToBinFillsGapsAndPadsToWholeParts) {
  Rig r;
  r.StartV3();
  // Two bytes at 0x08000000, one at 0x08000010.
  const std::string hex =
      ":020000040800F2\n"
      ":02000000AABB99\n"
      ":01001000CC23\n"
      ":00000001FF\n";
  const Bytes flat = base64::Decode(r.table.CallSync("ConvertHexToBin", {hex}).get<std::string>());
  ASSERT_EQ(flat.size(), 2048u);
  EXPECT_EQ(flat[0], 0xAA);
  EXPECT_EQ(flat[1], 0xBB);
  for (std::size_t i = 2; i < 16; ++i) EXPECT_EQ(flat[i], 0xFF) << i;
  EXPECT_EQ(flat[16], 0xCC);
  EXPECT_EQ(flat[17], 0xFF);
  EXPECT_EQ(flat.back(), 0xFF);

  try {
    // The second record's bytes before the checksum add up to 0x167. With 99 the sum is 0x200,
    // which is 0 mod 256; with 98 it is 0x1FF, hence the FF in the message. The error also counts
    // lines from 1.
    r.table.CallSync("ConvertHexToBin", {":020000040800F2\n:02000000AABB98\n"});
    FAIL() << "a bad checksum must fail";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "第 2 行：checksum 校验失败（sum mod 256 = FF，应为 0）。");
  }
}

TEST(FirmwareExports, RebootFlashAndTheNewApplicationRuns) {
  // The two versions lead to different enter commands: 1.0.7 is rebooted with RebootToIapOnce,
  // 1.0.6 with EraseFirmware. Both must end in the same bootloader and take the same upload.
  for (const char* running : {"1.0.7", "1.0.6"}) {
    SCOPED_TRACE(running);
    Rig r;
    r.StartV3(running);
    const auto app = r.Open();
    // A refused argument leaves the session open.
    EXPECT_NE(r.CallError("RebootKivoV3ToBootloaderAsync", {app, running, 70000}).find("bootloaderProductId"),
              std::string::npos);
    EXPECT_NO_THROW(r.Call("PingKivoV3Async", {app}));
    const auto reboot = Json::parse(r.Call("RebootKivoV3ToBootloaderAsync", {app, running, 0}).get<std::string>());
    EXPECT_EQ(reboot["enterCommand"], std::string(running) == "1.0.7" ? "RebootToIapOnce" : "EraseFirmware");
    EXPECT_EQ(reboot["bootloaderVersion"], "1.2.0");
    EXPECT_EQ(reboot["bootloaderSupportsOnce"], true);
    // From here on this handle is the one to use, because the reboot opens the bootloader session
    // itself and returns its number.
    const auto bl = reboot["bootloaderSessionHandle"].get<std::int32_t>();
    EXPECT_GT(bl, app);
    // The application handle was retired by the reboot.
    EXPECT_EQ(r.CallError("PingKivoV3Async", {app}), "session " + std::to_string(app) + " 未打开。");

    // Version 1.1.0 differs from both starting versions, so the ping at the end can tell the new
    // application from the old one.
    const std::string file = device::BuildTestImageHex(TestImage(0xF00C, "Kivo V3", {1, 1, 0}));
    const auto seen =
        r.RunPolling("UploadKivoV3FirmwareAsync", {bl, Base64Of(file), true}, "GetKivoV3FirmwareUploadProgress");
    // Polled while it runs: every stage shows up, in order, with the part count as total.
    EXPECT_EQ(Stages(seen), (std::vector<std::string>{"Validating", "Downloading", "Verifying", "Finishing"}))
        << Json(seen).dump();
    EXPECT_EQ(seen[1]["total"], 3);
    // Success keeps the last report.
    EXPECT_EQ(r.Progress("GetKivoV3FirmwareUploadProgress")["message"], "固件升级完成");

    r.Call("CloseSessionAsync", {bl});
    // Gives the unit virtual time to leave the bootloader and start the application before the
    // next Open.
    r.ex.AdvanceBy(3s);
    ASSERT_TRUE(r.unit->InApplication());
    const auto again = r.Open();
    EXPECT_EQ(Json::parse(r.Call("PingKivoV3Async", {again}).get<std::string>())["firmwareVersion"], "1.1.0");
  }
}

TEST(FirmwareExports, FailedUploadClearsTheProgressAndLeavesTheBootloader) {
  Rig r;
  r.StartV3();
  const auto app = r.Open();
  const auto bl =
      Json::parse(
          r.Call("RebootKivoV3ToBootloaderAsync", {app, "1.0.7", 0}).get<std::string>())["bootloaderSessionHandle"]
          .get<std::int32_t>();
  auto spec = TestImage(0xF00C, "Kivo V3", {1, 1, 0});
  // Moves the image 0x1000 past the expected start, from 0x08008000 to 0x08009000. Everything else
  // about it stays as in the successful upload, so the address is what gets refused.
  spec.BaseAddress = device::kDefaultAppAddress + 0x1000;
  const std::string file = device::BuildTestImageHex(spec);
  EXPECT_EQ(r.CallError("UploadKivoV3FirmwareAsync", {bl, Base64Of(file), true}),
            "固件起始地址不匹配：设备期望 0x08008000，文件为 0x08009000。请确认固件文件与目标设备型号匹配。");
  EXPECT_TRUE(r.Progress("GetKivoV3FirmwareUploadProgress").is_null());
  // A refused file must leave the unit where a second attempt is possible, not start an
  // application.
  EXPECT_TRUE(r.unit->InBootloader());
  // Not a HEX file at all: the reader's error, the slot cleared again.
  EXPECT_EQ(r.CallError("UploadKivoV3FirmwareAsync", {bl, "", false}), "固件文件为空。");
  EXPECT_TRUE(r.Progress("GetKivoV3FirmwareUploadProgress").is_null());
}

TEST(FirmwareExports, EraseRetiresTheHandleWhateverTheDeviceDoes) {
  Rig r;
  r.StartV3();
  const auto h = r.Open();
  r.Call("EraseKivoV3FirmwareAsync", {h});
  // Every later use of the handle must fail with this same text, including a second erase.
  const std::string dead = "session " + std::to_string(h) + " 未打开。";
  for (const char* op : {"PingKivoV3Async", "EraseKivoV3FirmwareAsync", "GetKivoV3ConfigAsync"}) {
    EXPECT_EQ(r.CallError(op, {h}), dead) << op;
  }
  // Kept out of the loop because this operation takes two more arguments than the others.
  EXPECT_EQ(r.CallError("RebootKivoV3ToBootloaderAsync", {h, "1.0.7", 0}), dead);
  r.ex.AdvanceBy(3s);
  EXPECT_TRUE(r.unit->InBootloader());
  // The unit stays in the bootloader because its flash no longer holds a valid application.
  EXPECT_FALSE(r.unit->Flash().AppValid());
}

TEST(FirmwareExports, BootloaderUpdateKeepsDoneAndFailuresClearTheProgress) {
  Rig r;
  r.StartV3();
  const auto h = r.Open();
  const Bytes bl = device::BuildTestImageBin(TestImage(0xF00B, "Kivo V3 BL", {1, 3, 0}));
  // The cast to a reference needs the unit to be running V3 application firmware at this moment,
  // since Simulator() is called on the result without a check.
  auto& app = dynamic_cast<sim::V3OnUnit*>(r.unit->Firmware())->Simulator();
  app.Faults().AnswerLatency = 2ms;  // so that polls land while chunks go out
  const auto seen = r.RunPolling("UploadKivoV3BlAsync", {h, base64::Encode(bl)}, "GetKivoV3BlOtaProgress");
  EXPECT_EQ(Stages(seen), (std::vector<std::string>{"Preparing", "Uploading", "Committing", "Done"}))
      << Json(seen).dump();
  // The final record counts bytes, so sent and total both equal the image size, unlike the part
  // count of a firmware upload.
  EXPECT_EQ(r.Progress("GetKivoV3BlOtaProgress").dump(),
            Json({{"stage", "Done"}, {"sent", bl.size()}, {"total", bl.size()}}).dump());
  r.ex.AdvanceBy(3s);
  const auto again = r.Open();
  // The bootloader version comes from a ping to the application, which shows that the image was
  // taken over and the unit still starts.
  EXPECT_EQ(Json::parse(r.Call("PingKivoV3Async", {again}).get<std::string>())["bootloaderVersion"], "1.3.0");

  // A device refusal replaces the kept record with null.
  sim::SimFaults::BadAnswer refuse;
  refuse.Command = 0x13;
  // The simulator is looked up again here; the app reference above was taken before the update and
  // the restart time.
  dynamic_cast<sim::V3OnUnit*>(r.unit->Firmware())->Simulator().Faults().Bad = refuse;
  EXPECT_EQ(r.CallError("UploadKivoV3BlAsync", {again, base64::Encode(bl)}),
            "设备对命令 0x13 返回 Bad (errorCode=0x01)。");
  EXPECT_TRUE(r.Progress("GetKivoV3BlOtaProgress").is_null());
  EXPECT_EQ(r.CallError("UploadKivoV3BlAsync", {again, ""}), "BL 镜像为空。");
  EXPECT_TRUE(r.Progress("GetKivoV3BlOtaProgress").is_null());
  // 32KB is 32768 bytes, so 32769 is the smallest size that breaks the limit.
  EXPECT_EQ(r.CallError("UploadKivoV3BlAsync", {again, base64::Encode(Bytes(32769, 0))}),
            "BL 镜像 32769 字节超过 32KB 上限。");
  // The handle after the newest one has not been given out. Ten bytes are neither empty nor too
  // many, which leaves the session as the reason to fail.
  EXPECT_EQ(r.CallError("UploadKivoV3BlAsync", {again + 1, base64::Encode(Bytes(10, 0))}),
            "session " + std::to_string(again + 1) + " 未打开。");
}

TEST(FirmwareExports, LegacyBootloadersTakeTheirOwnProtocols) {
  struct Case {
    sim::BootloaderKind kind;
    std::uint16_t bootloaderPid;
    const char* op;
    std::uint16_t appPid;
    std::vector<std::string> stages;
  };
  // Both bootloaders receive this same V2 image; they differ in the operation that uploads it.
  const auto appImage = device::BuildTestImageHex(TestImage(0xF004, "Kivo V2", {2, 1, 0}));
  for (const Case& c : {Case{sim::BootloaderKind::HalvikLegacy,
                             0xFA00,
                             "UploadLegacyIapFirmwareAsync",
                             0xF004,
                             {"Validating", "Downloading", "Verifying", "Finishing"}},
                        Case{sim::BootloaderKind::HidIap,
                             0xFE08,
                             "UploadKivoV2IapFirmwareAsync",
                             0xF004,
                             {"Validating", "Downloading", "Verifying", "Finishing"}}}) {
    SCOPED_TRACE(c.op);
    sim::UnitConfig config;
    config.Bootloader = c.kind;
    config.BootloaderProductId = c.bootloaderPid;
    // These units report no bootloader version.
    config.BootloaderVersion.reset();
    config.SerialNumber = "LEGACY01";
    config.BootloaderLatency = 1ms;
    // Only the HidIap unit gets this application size, 65536 bytes; the other keeps the
    // configuration's default.
    if (c.kind == sim::BootloaderKind::HidIap) config.AppSize = 0x10000;
    Rig r;
    r.Start(config, sim::KivoV2Simulator::Factory(sim::V2Model::KivoV2));
    r.unit->PowerOn();
    // The unit powers up in its bootloader, so Open below yields a bootloader session directly and
    // no reboot operation is needed.
    ASSERT_TRUE(r.unit->InBootloader());
    const auto bl = r.Open();
    // Both legacy uploads report through the V3 progress getter; there is no separate one in this
    // test for each protocol.
    const auto seen = r.RunPolling(c.op, {bl, Base64Of(appImage), true}, "GetKivoV3FirmwareUploadProgress");
    EXPECT_EQ(Stages(seen), c.stages) << Json(seen).dump();
    EXPECT_EQ(seen.back()["message"], "固件升级完成");
    r.ex.AdvanceBy(3s);
    EXPECT_TRUE(r.unit->InApplication());
    // The product ID changes from the bootloader's to the application's, which confirms that the
    // uploaded firmware is what now answers.
    EXPECT_EQ(r.unit->Identity().ProductId, c.appPid);
  }
}

}  // namespace
}  // namespace veltrix::exports
