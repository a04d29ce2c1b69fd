#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/task.hpp"
#include "veltrix/device/hid.hpp"
#include "veltrix/firmware/firmware_image.hpp"
#include "veltrix/firmware/halvik_iap_protocol.hpp"

namespace veltrix::device {

enum class HalvikIapStage : std::int32_t {
  Connecting = 0,
  Validating = 1,
  Downloading = 2,
  Verifying = 3,
  Finishing = 4,
};
const char* ToString(HalvikIapStage stage);

// Progress of a firmware download (also used by the old HID IAP path).
struct HalvikIapProgress {
  HalvikIapStage Stage = HalvikIapStage::Connecting;
  std::int32_t Current = 0;
  std::int32_t Total = 0;
  std::string Message;
  friend bool operator==(const HalvikIapProgress&, const HalvikIapProgress&) = default;
};
void to_json(Json& j, const HalvikIapProgress& p);

using HalvikIapProgressSink = std::function<void(const HalvikIapProgress&)>;

// Bootloader report I/O shared by the Halvik and the HID IAP clients: 64-byte
// commands (65 with a leading report ID when the interface's output reports
// are longer), answers without their report-ID byte, at most 64 bytes.
class IapReportChannel {
 public:
  explicit IapReportChannel(IHidConnection& connection) : connection_(connection) {}
  async::Task<void> WriteAsync(ByteSpan command64, async::CancellationToken cancellation);
  // Throws RecoverableDeviceErrorException on a zero-byte read.
  async::Task<Bytes> ReadAsync(async::CancellationToken cancellation);
  [[nodiscard]] IHidConnection& Connection() const { return connection_; }

 private:
  IHidConnection& connection_;
};

// Application download through a Halvik IAP bootloader. `legacyPerBlockAck`
// selects the shared legacy bootloader's variant: one acknowledgement per
// 1024-byte block instead of one per data report.
class HalvikIapClient {
 public:
  HalvikIapClient(IHidConnection& connection, bool legacyPerBlockAck)
      : channel_(connection), legacy_per_block_ack_(legacyPerBlockAck) {}

  async::Task<void> DownloadFirmwareAsync(const FirmwareImage& image, HalvikIapProgressSink progress,
                                          async::CancellationToken cancellation);
  // (major, minor, patch), or nullopt when the bootloader does not say.
  async::Task<std::optional<HalvikIapProtocol::Version>> GetBootloaderVersionAsync(
      async::CancellationToken cancellation);

  // The steps, each one command and its acknowledgement.
  async::Task<std::uint32_t> GetAppAddressAsync(async::CancellationToken cancellation);
  async::Task<void> EnterIapModeAsync(async::CancellationToken cancellation);
  async::Task<void> BeginDownloadAsync(async::CancellationToken cancellation);
  // Whole 1024-byte blocks of `data` from `address`.
  async::Task<void> DownloadPartAsync(std::uint32_t address, ByteSpan data, async::CancellationToken cancellation);
  async::Task<std::uint32_t> CrcVerifyAsync(std::uint32_t address, async::CancellationToken cancellation);
  async::Task<void> SendEndAsync(std::uint32_t totalSize, std::uint32_t totalCrc,
                                 async::CancellationToken cancellation);
  // Not answered: the bootloader starts the application.
  async::Task<void> JumpToAppAsync(async::CancellationToken cancellation);

  // Size and CRC-32/MPEG-2 of the image laid out from offset 0, gaps 0xFF.
  static std::pair<std::uint32_t, std::uint32_t> ComputeContiguousImageCrc(const FirmwareImage& image);
  static std::uint32_t RebaseAddress(std::uint32_t address, std::uint32_t deviceBase) {
    return (address & 0x00FFFFFFu) | deviceBase;
  }

 private:
  async::Task<Bytes> ExchangeAsync(std::span<const std::uint8_t> command, std::uint8_t code,
                                   async::CancellationToken cancellation);

  IapReportChannel channel_;
  bool legacy_per_block_ack_;
};

// The old V2 bootloader's download: erase, program, verify, end.
class HidIapClient {
 public:
  static constexpr std::size_t kMaxFirmwareSize = 65536;
  explicit HidIapClient(IHidConnection& connection) : channel_(connection) {}

  async::Task<void> ProgramAsync(ByteSpan firmware, HalvikIapProgressSink progress,
                                 async::CancellationToken cancellation);

  async::Task<void> EraseAsync(async::CancellationToken cancellation);
  async::Task<void> TransferAsync(std::uint8_t command, ByteSpan firmware, HalvikIapStage stage,
                                  const std::string& label, const HalvikIapProgressSink& progress,
                                  async::CancellationToken cancellation);
  async::Task<void> EndAsync(async::CancellationToken cancellation);
  async::Task<void> ExpectOkAsync(std::uint8_t command, async::CancellationToken cancellation);

 private:
  IapReportChannel channel_;
};

}  // namespace veltrix::device
