/*
 * Runs the Halvik download client against the simulated bootloader, mostly once per
 * acknowledgement variant. A typical test starts a unit, builds an image, downloads it over a
 * fresh connection, then settles the executor and checks which firmware is running. Fault tests
 * arm the bootloader's plan by report index, so they depend on the exact order of reports the
 * client sends. The last test checks the client's CRC and address arithmetic without a unit.
 */
#include <gtest/gtest.h>

#include "unit_fixture.hpp"
#include "veltrix/common/crc.hpp"
#include "veltrix/common/hex.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::sim::testing {
namespace {

using device::FirmwareImage;
using device::FirmwareImageParser;
using device::HalvikIapClient;
using device::HalvikIapProgress;
using device::HalvikIapStage;

// Returns the text of an E thrown by fn, or a marker that no expected message equals. An exception
// of another type is not caught here and fails the calling test.
template <typename E>
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error of that class)";
}

class HalvikDownload : public UnitFixture, public ::testing::WithParamInterface<BootloaderKind> {
 protected:
  // The client has to be told the variant, because the two bootloaders send different numbers of
  // data acknowledgements.
  bool Legacy() const { return GetParam() == BootloaderKind::HalvikLegacy; }
  void Download(const FirmwareImage& image, std::vector<HalvikIapProgress>* progress = nullptr,
                async::CancellationToken token = {}) {
    // The connection and client live only for this call, so a retry opens its own.
    auto conn = Connect();
    HalvikIapClient client(*conn, Legacy());
    Run(client.DownloadFirmwareAsync(
        image,
        [progress](const HalvikIapProgress& p) {
          if (progress) progress->push_back(p);
        },
        std::move(token)));
  }
};

INSTANTIATE_TEST_SUITE_P(Variants, HalvikDownload,
                         ::testing::Values(BootloaderKind::Halvik, BootloaderKind::HalvikLegacy), [](const auto& info) {
                           return info.param == BootloaderKind::Halvik ? "PerReportAck" : "PerBlockAck";
                         });

TEST_P(HalvikDownload, BinaryOf1024BytesIsTwoBlocksAtTheReportedAddress) {
  Start(GetParam());
  const Bytes file = device::BuildTestImageBin(ImageSpec({2, 0, 1}, 1024));
  Download(FirmwareImageParser::ParseBin(file));

  const auto* bl = &unit_->Bootloader();
  // 0x400 is 1024, so the second block begins just where the file's own bytes end.
  EXPECT_EQ(bl->ProgrammedBlocks, (std::vector<std::uint32_t>{0x08008000, 0x08008400}));
  // Address acknowledgements: one per block. Data: one per block (legacy) or
  // one per data report, 18 per block (17 x 60 + 4).
  EXPECT_EQ(bl->AcksSent(0xA2), 2u);
  EXPECT_EQ(bl->AcksSent(0xA3), Legacy() ? 2u : 36u);
  EXPECT_EQ(bl->AcksSent(0xA5), 1u);
  EXPECT_EQ(bl->AcksSent(0xA4), 1u);
  // Per block: 2 answers read in the per-block variant, 19 in the current one.
  const std::size_t perBlock = (bl->AcksSent(0xA2) + bl->AcksSent(0xA3)) / 2;
  EXPECT_EQ(perBlock, Legacy() ? 2u : 19u);
  // The second block is the part's 0xFF padding.
  Bytes expected = file;
  // The file is padded to 2048 bytes, the size of one part, which is sent as two blocks of 1024.
  expected.resize(2048, 0xFF);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), unit_->Flash().Contents().begin()));

  // The jump: the bootloader leaves, the new application comes up.
  Settle();
  EXPECT_EQ(RunningVersion(), "2.0.1");
  EXPECT_EQ(unit_->Identity().ProductId, 0xF00C);
}

TEST_P(HalvikDownload, HexAboveTheApplicationAddressIsRefusedBeforeAnyWrite) {
  Start(GetParam());
  auto spec = ImageSpec({2, 0, 0});
  // The top byte already matches the device's, so rebasing changes nothing and the start stays
  // 0x1000 too high.
  spec.BaseAddress = 0x08009000;
  const FirmwareImage image = FirmwareImageParser::ParseHex(device::BuildTestImageHex(spec));
  // A baseline is needed because installing an application erases flash as well.
  const std::size_t erasesBefore = unit_->Flash().EraseCount;
  EXPECT_EQ(ErrorText<device::FatalDeviceErrorException>([&] { Download(image); }),
            "固件起始地址不匹配：设备期望 0x08008000，文件为 0x08009000。请确认固件文件与目标设备型号匹配。");
  EXPECT_EQ(unit_->Flash().EraseCount, erasesBefore);
  EXPECT_EQ(unit_->Bootloader().AcksSent(0xA0), 0u);
  EXPECT_TRUE(unit_->InBootloader());
}

TEST_P(HalvikDownload, HexLinkedWithoutTheFlashBaseIsRebased) {
  Start(GetParam());
  auto spec = ImageSpec({3, 1, 4});
  spec.BaseAddress = 0x00008000;  // same low 24 bits, no 0x08 top byte
  Download(FirmwareImageParser::ParseHex(device::BuildTestImageHex(spec)));
  // Putting the device's top byte on 0x00008000 gives 0x08008000, which equals the reported
  // address and passes the start check.
  EXPECT_EQ(unit_->Bootloader().ProgrammedBlocks.front(), 0x08008000u);
  Settle();
  EXPECT_EQ(RunningVersion(), "3.1.4");
}

TEST_P(HalvikDownload, ReportsTheStagesInOrder) {
  Start(GetParam());
  std::vector<HalvikIapProgress> progress;
  // 3000 bytes need two parts of 2048, hence the total of 2 in the steps below.
  Download(FirmwareImageParser::ParseBin(device::BuildTestImageBin(ImageSpec({1, 1, 0}, 3000))), &progress);
  // The first number counts parts already finished, so it is 0 while part 1 is being sent, and it
  // starts again from 0 for verification.
  const std::vector<HalvikIapProgress> expected{
      {HalvikIapStage::Validating, 0, 2, "正在获取设备引导地址"},
      {HalvikIapStage::Downloading, 0, 2, "正在发起下载"},
      {HalvikIapStage::Downloading, 0, 2, "正在传输分区 1/2"},
      {HalvikIapStage::Downloading, 1, 2, "正在传输分区 2/2"},
      {HalvikIapStage::Verifying, 0, 2, "正在进行 CRC 校验"},
      {HalvikIapStage::Verifying, 0, 2, "正在校验分区 1/2"},
      {HalvikIapStage::Verifying, 1, 2, "正在校验分区 2/2"},
      {HalvikIapStage::Finishing, 2, 2, "正在跳转到应用程序"},
      {HalvikIapStage::Finishing, 2, 2, "固件升级完成"},
  };
  EXPECT_EQ(progress, expected);
}

TEST_P(HalvikDownload, CorruptedBlockFailsTheCrcCheckAndARetrySucceeds) {
  Start(GetParam());
  const FirmwareImage image = FirmwareImageParser::ParseBin(device::BuildTestImageBin(ImageSpec({4, 0, 0}, 4096)));
  // Report 0 asks the address, 1 IAP mode, 2 begin, 3 the first block's
  // address; 4 is its first data report.
  unit_->Bootloader().Faults.Arm(4, BootloaderFault::CorruptProgram);
  const std::string error = ErrorText<device::FatalDeviceErrorException>([&] { Download(image); });
  // The host side of the message is the CRC of the whole first part, recomputed here.
  const std::string host = hex::Word(crc::Crc32Mpeg2(image.Parts[0].Data), 8);
  // A result of 0 from rfind means the text starts with this prefix. The device CRC after it is
  // left open because it depends on the corrupted bytes.
  EXPECT_EQ(error.rfind("CRC 校验失败：分区 1（地址 0x08008000）主机 CRC = 0x" + host + "，设备 CRC = 0x", 0), 0u)
      << error;
  Settle();
  EXPECT_TRUE(unit_->InBootloader());

  // The bootloader has already counted past report 4, so the armed fault does not strike the
  // retry.
  Download(image);
  Settle();
  EXPECT_EQ(RunningVersion(), "4.0.0");
}

TEST_P(HalvikDownload, EmptyImageIsRefused) {
  Start(GetParam());
  EXPECT_EQ(ErrorText<device::FatalDeviceErrorException>([&] { Download(FirmwareImage{}); }),
            "固件镜像为空，无法下载。");
}

TEST_P(HalvikDownload, CallerCancellationStopsBetweenBlocksAndLeavesTheBootloader) {
  Start(GetParam());
  // 8192 bytes make four parts of 2048, or eight blocks of 1024.
  const FirmwareImage image = FirmwareImageParser::ParseBin(device::BuildTestImageBin(ImageSpec({5, 0, 0}, 8192)));
  async::CancellationSource cancel;
  std::vector<HalvikIapProgress> progress;
  auto conn = Connect();
  HalvikIapClient client(*conn, Legacy());
  bool cancelled = false;
  try {
    Run(client.DownloadFirmwareAsync(
        image,
        [&](const HalvikIapProgress& p) {
          // Cancelling from the progress callback fixes the moment exactly: parts 1 and 2 are done
          // and part 3 has been announced but not sent.
          if (p.Message == "正在传输分区 3/4") cancel.Cancel();
        },
        cancel.Token()));
  } catch (const async::OperationCancelled& e) {
    // Comparing tokens proves that the caller's own cancellation came through, not one from some
    // other source.
    cancelled = e.token == cancel.Token();
  }
  EXPECT_TRUE(cancelled);
  // Two parts of two blocks each; a fifth entry would mean that part 3 had begun.
  EXPECT_EQ(unit_->Bootloader().ProgrammedBlocks.size(), 4u);  // parts 1 and 2
  Settle();
  EXPECT_TRUE(unit_->InBootloader());
}

// Breaks one report at a time, for each position in a download, and checks that the unit stays in
// its bootloader and accepts a full upload afterwards.
TEST_P(HalvikDownload, FaultAtAnyExchangeLeavesTheBootloaderAndASecondUploadSucceeds) {
  const FirmwareImage image = FirmwareImageParser::ParseBin(device::BuildTestImageBin(ImageSpec({6, 2, 0}, 3000)));
  // Count the reports of one clean download.
  Start(GetParam());
  Download(image);
  // Measured instead of fixed because the variants may differ. It is read before settling, since
  // the jump then replaces the bootloader that holds the count.
  const std::size_t reports = unit_->Bootloader().Faults.Received();
  ASSERT_GT(reports, 10u);

  for (std::size_t k = 0; k < reports; ++k) {
    for (const BootloaderFault fault : {BootloaderFault::Nak, BootloaderFault::Silence}) {
      SCOPED_TRACE(::testing::Message() << "report " << k << (fault == BootloaderFault::Nak ? " nak" : " silence"));
      // Starting over makes index k name the same exchange as in the counted download.
      Start(GetParam());
      unit_->Bootloader().Faults.Arm(k, fault);
      async::CancellationSource limit;
      // Ends the wait for an answer that a silenced report will never bring; the cancellation it
      // causes counts as a failed download below.
      limit.CancelAfter(ex_, std::chrono::seconds(5));
      bool failed = false;
      try {
        Download(image, nullptr, limit.Token());
      } catch (const device::DeviceException&) {
        failed = true;
      } catch (const async::OperationCancelled&) {
        failed = true;
      }
      Settle();
      // Only the jump itself can be lost without an error; the device then
      // simply stays where it is.
      EXPECT_TRUE(failed || k == reports - 1);
      // An assertion that stops the test, because the second download needs a bootloader to talk
      // to.
      ASSERT_TRUE(unit_->InBootloader());

      Download(image);
      Settle();
      EXPECT_EQ(RunningVersion(), "6.2.0");
    }
  }
}

TEST_P(HalvikDownload, BootloaderVersionQuery) {
  Start(GetParam());
  auto conn = Connect();
  HalvikIapClient client(*conn, Legacy());
  const auto version = Run(client.GetBootloaderVersionAsync({}));
  // The legacy variant reports no version, which the client returns as nullopt and not as an
  // error.
  if (Legacy()) {
    EXPECT_FALSE(version.has_value());
  } else {
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, device::HalvikIapProtocol::Version(1, 2, 0));
  }
}

// When the caller's limit expires, the query gives nullopt instead of throwing. The legacy variant
// is left out because it gives no version in any case.
TEST_F(UnitFixture, SilentBootloaderGivesNoVersionWhenTheLimitRunsOut) {
  Start(BootloaderKind::Halvik);
  unit_->Bootloader().Faults.Arm(0, BootloaderFault::Silence);
  auto conn = Connect();
  HalvikIapClient client(*conn, false);
  async::CancellationSource limit;
  limit.CancelAfter(ex_, std::chrono::seconds(2));
  EXPECT_FALSE(Run(client.GetBootloaderVersionAsync(limit.Token())).has_value());
}

TEST(HalvikIapClient, ContiguousCrcCoversGapsAsErased) {
  FirmwareImage image;
  // The parts cover 0 to 2047 and 4096 to 6143, so the CRC runs over 6144 bytes, with the 2048
  // between them taken as 0xFF.
  image.Parts.push_back({Bytes(2048, 0x11), 0});
  image.Parts.push_back({Bytes(2048, 0x22), 4096});
  Bytes flat(6144, 0xFF);
  std::fill(flat.begin(), flat.begin() + 2048, 0x11);
  std::fill(flat.begin() + 4096, flat.end(), 0x22);
  const auto [size, value] = HalvikIapClient::ComputeContiguousImageCrc(image);
  EXPECT_EQ(size, 6144u);
  EXPECT_EQ(value, crc::Crc32Mpeg2(flat));
  EXPECT_EQ(HalvikIapClient::RebaseAddress(0x00009000, 0x08000000), 0x08009000u);
  // Only the low 24 bits survive, so a top byte of 0x20 is replaced just as 0x00 is: both give
  // 0x08009000.
  EXPECT_EQ(HalvikIapClient::RebaseAddress(0x20009000, 0x08000000), 0x08009000u);
}

}  // namespace
}  // namespace veltrix::sim::testing
