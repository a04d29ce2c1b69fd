#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/async/executor.hpp"
#include "veltrix/common/bytes.hpp"
#include "veltrix/sim/flash_model.hpp"

namespace veltrix::sim {

inline constexpr std::uint16_t kVendorId = 0x5D3E;

// One HID interface a firmware shows while it runs.
struct SimInterface {
  std::uint16_t UsagePage = 0xFF00;
  std::uint16_t Usage = 0x0001;
  std::int32_t InputReportLength = 65;  // report ID + 64
  std::int32_t OutputReportLength = 65;
};

struct SimIdentity {
  std::uint16_t VendorId = kVendorId;
  std::uint16_t ProductId = 0;
  std::string SerialNumber;
  std::string ProductName;
  std::vector<SimInterface> Interfaces{SimInterface{}};
};

// A firmware running on a simulated unit: an application or a bootloader.
// Reports carry the report ID in byte 0 in both directions.
class SimFirmware {
 public:
  virtual ~SimFirmware() = default;
  [[nodiscard]] virtual SimIdentity Identity() const = 0;
  virtual void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) = 0;
};

enum class BootloaderKind {
  Halvik,        // per-model bootloader: an ACK after every data report
  HalvikLegacy,  // shared 0xFA00 bootloader: one ACK per 1024-byte block
  HidIap,        // the old V2 bootloader 0xFE08
};

struct UnitConfig {
  std::string SerialNumber = "SIM0001";
  BootloaderKind Bootloader = BootloaderKind::Halvik;
  std::uint16_t BootloaderProductId = 0xF00B;
  std::string BootloaderName = "Bootloader";
  // nullopt: the bootloader answers a ping without a version block.
  std::optional<device::FirmwareVersion> BootloaderVersion = device::FirmwareVersion{1, 2, 0};
  std::uint32_t AppAddress = device::kDefaultAppAddress;
  std::size_t AppSize = 0x38000;
  // Time between leaving the bus and showing up in the next role.
  async::Duration ReenumerateDelay = std::chrono::milliseconds(300);
  // Time a bootloader takes to answer one report (0: as soon as the executor runs).
  async::Duration BootloaderLatency{0};
};

// What a test can make a bootloader do wrong at one received report.
enum class BootloaderFault {
  Nak,             // answer with a failure status instead of the ACK
  Silence,         // drop the report: no effect, no answer
  CorruptProgram,  // take the report but program one byte wrong
};

// Reports received by the unit's bootloaders (every boot of them counts on),
// with faults armed by report index.
class FaultPlan {
 public:
  void Arm(std::size_t reportIndex, BootloaderFault fault) { faults_[reportIndex] = fault; }
  // Counts one report; the fault armed for it, if any.
  std::optional<BootloaderFault> Next();
  [[nodiscard]] std::size_t Received() const { return received_; }

 private:
  std::map<std::size_t, BootloaderFault> faults_;
  std::size_t received_ = 0;
};

// What the unit's bootloaders did, kept across their boots so that a test can
// look after the bootloader has jumped away.
struct BootloaderLog {
  FaultPlan Faults;
  std::map<std::uint8_t, std::size_t> Acks;  // acknowledgements sent, per command code
  // Blocks programmed since the last begin (Halvik), in order.
  std::vector<std::uint32_t> ProgrammedBlocks;
  [[nodiscard]] std::size_t AcksSent(std::uint8_t code) const {
    auto it = Acks.find(code);
    return it == Acks.end() ? 0 : it->second;
  }
};

class HalvikBootloader;
class HidIapBootloader;

// One physical keypad: its flash and whichever firmware runs now. A reboot
// makes it leave the bus and come back in the new role after ReenumerateDelay;
// it boots the application when the flash holds a valid one (and no reboot
// into the bootloader was asked for), else its bootloader.
class KeypadUnit {
 public:
  // Builds the application for what the flash holds; nullptr when the image
  // is not one this unit can run (the unit then stays in its bootloader).
  using AppFactory = std::function<std::unique_ptr<SimFirmware>(KeypadUnit&)>;

  KeypadUnit(async::Executor& executor, UnitConfig config, AppFactory appFactory);
  ~KeypadUnit();
  KeypadUnit(const KeypadUnit&) = delete;
  KeypadUnit& operator=(const KeypadUnit&) = delete;

  // Writes `image` at the application address and marks it valid (factory state).
  void InstallApplication(ByteSpan image);
  // Comes onto the bus (at once) in the role the flash decides.
  void PowerOn();
  void PowerOff();

  // --- transport side ---
  [[nodiscard]] bool Present() const { return firmware_ != nullptr && !off_bus_in_place_; }
  [[nodiscard]] SimIdentity Identity() const;
  void OnOutputReport(std::size_t interfaceIndex, ByteSpan report);
  std::function<void(std::size_t interfaceIndex, ByteSpan report)> OnInputReport;
  std::function<void(bool present)> OnPresenceChanged;

  // --- firmware side ---
  [[nodiscard]] async::Executor& Executor() const { return executor_; }
  [[nodiscard]] const UnitConfig& Config() const { return config_; }
  // A bootloader update from the application changes the bootloader version.
  void SetBootloaderVersion(std::optional<device::FirmwareVersion> v) { config_.BootloaderVersion = v; }
  // What survives reboots besides the flash image (stored configuration, macros).
  std::map<std::string, Bytes> Storage;
  // The running firmware drops off the bus and comes back as itself (a
  // restore or a mode change), after ReenumerateDelay.
  void Reenumerate();
  // The same, `delay` from now (after an answer already on its way), unless
  // the unit has changed role meanwhile.
  void ReenumerateAfter(async::Duration delay);
  // A USB re-enumeration without a restart (a keyboard-mode or report-rate
  // change): the same firmware leaves the bus and comes back when it says so,
  // its working memory intact.
  void LeaveBusInPlace();
  void ReturnToBus();
  // Stable identity as the bridges build it: "VID_..&PID_..&SN_..".
  [[nodiscard]] std::string StableId() const;
  FlashModel& Flash() { return flash_; }
  // Sends an input report now; dropped when the unit has left the bus meanwhile.
  void SendInput(std::size_t interfaceIndex, ByteSpan report);
  // Sends after `delay` (0: on the executor's next turn), only if the same
  // firmware still runs then.
  void SendInputLater(async::Duration delay, std::size_t interfaceIndex, Bytes report);
  // The application asks to start its bootloader once (the "reboot to IAP" flag).
  void RebootToBootloader();
  // Plain reset: boots the application if valid, else the bootloader.
  void Reset();

  [[nodiscard]] bool InBootloader() const { return Present() && in_bootloader_; }
  [[nodiscard]] bool InApplication() const { return Present() && !in_bootloader_; }
  // The running firmware (nullptr while off the bus).
  [[nodiscard]] SimFirmware* Firmware() const { return firmware_.get(); }
  [[nodiscard]] HalvikBootloader* Halvik() const;
  [[nodiscard]] HidIapBootloader* HidIap() const;
  BootloaderLog& Bootloader() { return bootloader_log_; }
  // How often the unit came onto the bus as an application / as a bootloader.
  std::size_t ApplicationBoots = 0;
  std::size_t BootloaderBoots = 0;

 private:
  void LeaveBus();
  void BootLater(bool forceBootloader);
  void Boot(bool forceBootloader);
  void CancelTimers();

  async::Executor& executor_;
  UnitConfig config_;
  AppFactory app_factory_;
  FlashModel flash_;
  std::unique_ptr<SimFirmware> firmware_;
  BootloaderLog bootloader_log_;
  bool in_bootloader_ = false;
  bool off_bus_in_place_ = false;  // firmware kept, off the bus (LeaveBusInPlace)
  std::uint64_t generation_ = 0;   // bumps on every change of role
  std::vector<async::Executor::TimerId> timers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrix::sim
