#pragma once
// Maintenance paths of a running keypad: which command sends it into its
// bootloader, the switch itself (the application leaves, the bootloader is
// found, authorised if need be, opened and asked its version), and the V3's
// bootloader update. The V2 models' bootloader updates live with their
// clients (KivoV2BlOtaClient, KivoV2SeGen2BlOtaClient).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix/device/host_bridge.hpp"
#include "veltrix/device/json_record.hpp"
#include "veltrix/device/logger.hpp"
#include "veltrix/firmware/bl_ota.hpp"

namespace veltrix::device {

class KivoV3FirmwareMaintenanceStrategy {
 public:
  static constexpr async::Duration EnterTimeout = std::chrono::seconds(5);
  explicit KivoV3FirmwareMaintenanceStrategy(ILogger* logger) : logger_(logger) {}

  // True when the version, without surrounding white space and leading v/V,
  // is a dotted version of 2 to 4 non-negative integers that compares >= 1.0.7.
  static bool SupportsRebootToIapOnce(std::optional<std::string_view> firmwareVersion);

  // Sends RebootToIapOnce (firmware 1.0.7 and newer) or EraseFirmware and
  // returns the command's name. The device resets instead of answering, so a
  // recoverable error, a Bad answer or the 5 s limit running out are logged,
  // not thrown; the caller's cancellation propagates.
  async::Task<std::string> SendEnterBootloaderCommandAsync(IHidConnection& appConnection,
                                                           std::optional<std::string> currentFirmwareVersion,
                                                           async::CancellationToken cancellation);

 private:
  ILogger* logger_;
};

struct KivoV3RebootToBootloaderResult {
  std::int32_t BootloaderSessionHandle = 0;
  std::string EnterCommand;
  std::optional<std::string> BootloaderVersion;  // major.minor.patch
  bool BootloaderSupportsOnce = false;
  bool operator==(const KivoV3RebootToBootloaderResult&) const = default;
};
VELTRIX_JSON_RECORD(KivoV3RebootToBootloaderResult, BootloaderSessionHandle, EnterCommand, BootloaderVersion,
                    BootloaderSupportsOnce)

enum class MaintenanceModel { KivoV3, KivoV2, KivoV2SeGen2 };

inline constexpr std::int32_t kMakerVendorId = 0x5D3E;
// Bootloader product id used when the caller passes 0.
std::uint16_t DefaultBootloaderProductId(MaintenanceModel model);

// What the device API lends the switch: its bridge and its session table.
struct BootloaderSwitchHost {
  HostBridge* Bridge = nullptr;
  // Stores the opened bootloader connection under a new device-API handle.
  std::function<std::int32_t(std::shared_ptr<IHidConnection>)> RegisterSession;
  ILogger* Logger = nullptr;
};

struct BootloaderSwitchTiming {
  async::Duration SettleDelay = std::chrono::milliseconds(600);
  int Looks = 5;
  async::Duration LookInterval = std::chrono::milliseconds(200);
  async::Duration VersionTimeout = std::chrono::seconds(2);
  async::Duration V2EnterTimeout = std::chrono::milliseconds(500);
};

// The application session must already be out of the device API's table.
// Sends the enter command (V3: by firmware version; V2 models:
// RebootToIapOnce under 500 ms, silence tolerated), disposes the application
// connection, waits, finds the bootloader (vendor 0x5D3E, `bootloaderProductId`
// or the model's default) in up to 5 listings, asks the user to authorise it
// when it is not listed, opens it, registers it and asks its version.
async::Task<KivoV3RebootToBootloaderResult> SwitchToBootloaderAsync(
    MaintenanceModel model, std::shared_ptr<IHidConnection> appConnection, std::optional<std::string> firmwareVersion,
    std::uint16_t bootloaderProductId, BootloaderSwitchHost host, async::CancellationToken cancellation,
    BootloaderSwitchTiming timing = {});

using KivoV3BlOtaStage = BlOtaStage;
using KivoV3BlOtaProgress = BlOtaProgress;

struct KivoV3BlOtaClient {
  static constexpr std::size_t kMaxImageBytes = 32768;
  static constexpr std::size_t kChunkBytes = 57;
  static const BlOtaRules& Rules();
  static async::Task<void> UploadBlAsync(IHidConnection& connection, Bytes image,
                                         std::function<void(const KivoV3BlOtaProgress&)> progress = {},
                                         async::CancellationToken cancellation = {});
};

}  // namespace veltrix::device
