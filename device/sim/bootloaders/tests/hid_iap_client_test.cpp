/*
 * Runs the HID IAP client against its simulated bootloader through erase, program, verify and
 * jump. The fixture starts a unit before each test, and Program opens a new connection for each
 * upload. Data travels in chunks of up to 60 bytes, so progress entries and fault positions in
 * these tests follow from the image size. The last test breaks each report in turn and checks that
 * a second upload recovers the unit.
 */
#include <gtest/gtest.h>

#include "unit_fixture.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::sim::testing {
namespace {

using device::HalvikIapProgress;
using device::HalvikIapStage;
using device::HidIapClient;

class HidIapDownload : public UnitFixture {
 protected:
  void SetUp() override { Start(BootloaderKind::HidIap); }
  void Program(ByteSpan firmware, std::vector<HalvikIapProgress>* progress = nullptr,
               async::CancellationToken token = {}) {
    auto conn = Connect();
    HidIapClient client(*conn);
    Run(client.ProgramAsync(
        firmware,
        [progress](const HalvikIapProgress& p) {
          if (progress) progress->push_back(p);
        },
        std::move(token)));
  }
  // Catches fatal device errors only; a recoverable error or a cancellation escapes and fails the
  // test.
  std::string FatalText(ByteSpan firmware) {
    try {
      Program(firmware);
    } catch (const device::FatalDeviceErrorException& e) {
      return e.what();
    }
    return "(no fatal error)";
  }
};

TEST_F(HidIapDownload, ProgramsVerifiesAndStartsTheApplication) {
  const Bytes image = device::BuildTestImageBin(ImageSpec({7, 0, 3}, 5000));
  std::vector<HalvikIapProgress> progress;
  Program(image, &progress);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), unit_->Flash().Contents().begin()));
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), (HalvikIapProgress{HalvikIapStage::Validating, 0, 5000, "正在擦除"}));
  // 84 chunks of 60 bytes and one of 20, once to program and once to verify.
  EXPECT_EQ(progress[1], (HalvikIapProgress{HalvikIapStage::Downloading, 60, 5000, "正在烧写"}));
  // Entry 0 is the erase, so entries 1 to 84 are the program steps: 83 chunks of 60 reach 4980 and
  // the 84th adds the last 20. Verification therefore begins at entry 85.
  EXPECT_EQ(progress[84], (HalvikIapProgress{HalvikIapStage::Downloading, 5000, 5000, "正在烧写"}));
  EXPECT_EQ(progress[85], (HalvikIapProgress{HalvikIapStage::Verifying, 60, 5000, "正在校验"}));
  EXPECT_EQ(progress[progress.size() - 2],
            (HalvikIapProgress{HalvikIapStage::Finishing, 5000, 5000, "正在跳转到应用程序"}));
  EXPECT_EQ(progress.back(), (HalvikIapProgress{HalvikIapStage::Finishing, 5000, 5000, "固件升级完成"}));
  Settle();
  EXPECT_EQ(RunningVersion(), "7.0.3");
}

TEST_F(HidIapDownload, SizeLimits) {
  EXPECT_EQ(FatalText({}), "固件镜像为空，无法烧写。");
  EXPECT_EQ(FatalText(Bytes(65537, 0)), "固件 65537 字节超过老 IAP 协议 64KB 上限，无法用此 bootloader 烧写。");
  // Both sizes are refused before a single report is sent, so flash is not erased for an image
  // that cannot be written.
  EXPECT_EQ(unit_->Bootloader().Faults.Received(), 0u);
  // Exactly 64 KB fits: the 16-bit address wraps to 0 only after the last chunk.
  Bytes full = device::BuildTestImageBin(ImageSpec({7, 1, 0}, 65536));
  Program(full);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), unit_->Flash().Contents().begin()));
}

TEST_F(HidIapDownload, RefusedChunkNamesCommandAndStatus) {
  // Report 0 erases; report 3 is the third program chunk.
  unit_->Bootloader().Faults.Arm(3, BootloaderFault::Nak);
  // 1000 bytes take 17 chunks, so report 3 falls well inside the programming phase.
  EXPECT_EQ(FatalText(device::BuildTestImageBin(ImageSpec({7, 2, 0}, 1000))), "IAP 命令 0x80 返回失败状态 [01 EE]。");
}

TEST_F(HidIapDownload, FaultAtAnyExchangeLeavesTheBootloaderAndASecondUploadSucceeds) {
  const Bytes image = device::BuildTestImageBin(ImageSpec({7, 3, 0}, 700));
  Program(image);
  const std::size_t reports = unit_->Bootloader().Faults.Received();  // 1 + 12 + 12 + 1
  // 700 bytes are 11 chunks of 60 and one of 40. Report 0 erases, 1 to 12 program, 13 to 24 verify
  // and 25 starts the application.
  ASSERT_EQ(reports, 26u);
  for (std::size_t k = 0; k < reports; ++k) {
    for (const BootloaderFault fault :
         {BootloaderFault::Nak, BootloaderFault::Silence, BootloaderFault::CorruptProgram}) {
      SCOPED_TRACE(::testing::Message() << "report " << k << " fault " << static_cast<int>(fault));
      // A new start brings the report count back to 0, so that k means the same step in each case.
      Start(BootloaderKind::HidIap);
      unit_->Bootloader().Faults.Arm(k, fault);
      async::CancellationSource limit;
      limit.CancelAfter(ex_, std::chrono::seconds(5));
      bool failed = false;
      try {
        Program(image, nullptr, limit.Token());
      } catch (const device::DeviceException&) {
        failed = true;
      } catch (const async::OperationCancelled&) {
        failed = true;
      }
      Settle();
      // Corrupting a report that programs nothing changes nothing; every
      // other fault fails the upload, or (lost end) never starts the application.
      const bool harmless = fault == BootloaderFault::CorruptProgram && (k == 0 || k > 12);
      if (harmless) {
        EXPECT_FALSE(failed);
        EXPECT_EQ(RunningVersion(), "7.3.0");
        // The application is already running here, so there is no bootloader left for the second
        // upload.
        continue;
      }
      // Report 25 is the jump: losing it may raise no error, but the unit then stays in its
      // bootloader, as the next check requires.
      EXPECT_TRUE(failed || k == reports - 1);
      ASSERT_TRUE(unit_->InBootloader());
      // The new upload begins with its own erase, so bytes left by the broken one do not matter.
      Program(image);
      Settle();
      EXPECT_EQ(RunningVersion(), "7.3.0");
    }
  }
}

}  // namespace
}  // namespace veltrix::sim::testing
