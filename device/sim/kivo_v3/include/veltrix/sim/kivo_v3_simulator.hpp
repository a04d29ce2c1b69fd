#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "veltrix/async/executor.hpp"
#include "veltrix/common/bytes.hpp"
#include "veltrix/sim/sim_config.hpp"
#include "veltrix/sim/wire.hpp"

namespace veltrix::sim {

enum class SimModel { KivoV3, Orlo };

inline constexpr std::uint16_t kMakerVendorId = 0x5D3E;
inline constexpr std::uint16_t kKivoV3ProductId = 0xF00C;
inline constexpr std::uint16_t kOrloProductId = 0xF00A;

// One HID interface of the simulated device as a HID backend would list it.
struct SimHidInterface {
  std::uint16_t VendorId = kMakerVendorId;
  std::uint16_t ProductId = 0;
  std::string SerialNumber;
  std::string ProductString;
  std::uint16_t UsagePage = 0;
  std::uint16_t Usage = 0;
  std::int32_t InputReportLength = 0;
  std::int32_t OutputReportLength = 0;
  // 0: the command interface (64-byte packets); 1: the V3 stream interface (1024-byte packets).
  int InterfaceNumber = 0;
};

// Misbehaviour to inject. Ordinals are 1-based and count reports as they
// cross the wire: host-to-device and device-to-host share one count.
struct SimFaults {
  async::Duration AnswerLatency{0};
  std::set<std::uint64_t> LoseWireReports;
  // Ordinals (in the same wire count) of device-to-host reports sent twice.
  std::set<std::uint64_t> DuplicateWireReports;
  // The next N continuation ACKs are not sent.
  int SkipAcks = 0;
  struct BadAnswer {
    std::optional<std::uint8_t> Command;  // any command when absent
    std::uint8_t Code = 1;
    Bytes Extra;
    int Count = 1;
    // Written into the Bad packet's length field instead of 1 + extra length.
    std::optional<std::uint16_t> DeclaredLength;
  };
  // The next matching request is answered Bad and not carried out.
  std::optional<BadAnswer> Bad;
  // When the request of this exchange (1-based) arrives, the device drops off the bus unanswered.
  std::optional<std::uint64_t> DisconnectAtExchange;
  // The next answer's first report declares this DataLength and is cut to
  // ReportBytes bytes (whole report, report ID included).
  struct ShortAnswer {
    std::uint16_t DeclaredLength = 0;
    std::size_t ReportBytes = 0;
  };
  std::optional<ShortAnswer> Short;
  // SaveConfig fails with code 1 (pi=2: flash write) and changes nothing.
  bool FailSave = false;
  // The image information answers a valid image of this size, whatever is stored.
  std::optional<std::uint32_t> ReportedImageSize;
};

struct SimOptions {
  std::string SerialNumber = "SIM0001";
  // Reports carry report ID 0 in front (65-byte reports); false: bare 64-byte reports.
  bool ReportIdPrefix = true;
  bool StartCalibrated = true;
  // Debug record size: V3 6 or 4; Orlo 5, 6 or 7.
  int DebugRecordSize = 0;  // 0: model default (V3 6, Orlo 7)
  // Hall status record size, 7 (with middle point) or 5 (old firmware).
  int HallRecordSize = 7;
  // Old firmware leaves "cp" and "de" out of the ping answer.
  bool PingReportsProfileAndEnabled = true;
  std::string BootloaderVersion = "1.0.4";
  std::string FirmwareVersion = "1.2.3";
  async::Duration EraseDuration = std::chrono::milliseconds(600);
  async::Duration FlashWriteDuration = std::chrono::milliseconds(80);
  // Staging erase before a bootloader update's begin is answered.
  async::Duration StagingEraseDuration = std::chrono::milliseconds(400);
  async::Duration LeaveBusDelay = std::chrono::milliseconds(20);
  async::Duration ReenumerationDelay = std::chrono::milliseconds(1000);
};

// The application firmware of a Kivo V3 (7 keys + encoder, 284x76 screen) or
// an Orlo (64 keys), seen from USB: output reports in, input reports and
// bus-presence changes out. Single-threaded on its executor; answers are
// always delivered from executor callbacks, never inside WriteOutputReport.
class KivoV3Simulator {
 public:
  static constexpr int kMacroSlots = 8;
  static constexpr std::size_t kMaxMacroInstructions = 64;
  static constexpr std::size_t kImageCapacity = 32768;
  static constexpr std::size_t kBootloaderStagingCapacity = 32768;
  static constexpr std::size_t kBootloaderChunkMax = 57;
  static constexpr int kMaxProfiles = 4;
  static constexpr std::uint8_t kConfigVersion = 5;
  static constexpr std::uint8_t kProtocolVersion = 3;
  // Bad codes of SetDeviceEnabled.
  static constexpr std::uint8_t kErrUncalibrated = 1, kErrKeyHeld = 2, kErrMiddlePoint = 3;
  static constexpr std::uint8_t kErrBadArgument = 1, kErrChecksum = 2, kErrUnknownCommand = 0xFE;

  KivoV3Simulator(async::Executor& executor, SimModel model, SimOptions options = {});
  KivoV3Simulator(const KivoV3Simulator&) = delete;
  KivoV3Simulator& operator=(const KivoV3Simulator&) = delete;
  ~KivoV3Simulator();

  // ---- transport side ----
  [[nodiscard]] std::vector<SimHidInterface> Interfaces() const;
  [[nodiscard]] std::string StableId() const;
  void SetInputReportHandler(std::function<void(const Bytes&)> handler) { on_input_ = std::move(handler); }
  void SetPresenceHandler(std::function<void(bool)> handler) { on_presence_ = std::move(handler); }
  [[nodiscard]] bool Present() const { return present_; }
  // One output report of the command interface; byte 0 is the report ID when ReportIdPrefix.
  void WriteOutputReport(ByteSpan report);
  // One 1024-byte packet of the stream interface (LED frame 0x4C or screen band 0x53).
  void WriteStreamPacket(ByteSpan packet);
  // Leaves the bus now; Reattach() brings it back.
  void Detach();
  void Reattach();

  // ---- what the device holds ----
  [[nodiscard]] SimModel Model() const { return model_; }
  [[nodiscard]] int KeyCount() const { return static_cast<int>(keys_.size()); }
  [[nodiscard]] const CborValue& WorkingConfig() const { return working_; }
  [[nodiscard]] const CborValue& StoredConfig() const { return stored_; }
  [[nodiscard]] static CborValue DefaultConfig(SimModel model);
  [[nodiscard]] const std::array<std::vector<std::array<std::uint8_t, 4>>, kMacroSlots>& Macros() const {
    return macros_;
  }
  [[nodiscard]] bool ImageValid() const { return image_valid_; }
  [[nodiscard]] Bytes StoredImage() const;
  [[nodiscard]] bool ScreenStreamOn() const { return screen_stream_; }
  [[nodiscard]] bool LedStreamOn() const { return led_stream_; }
  [[nodiscard]] const Bytes& LastLedFrame() const { return last_led_frame_; }
  [[nodiscard]] int StreamPacketCount() const { return stream_packets_; }
  [[nodiscard]] bool DeviceEnabled() const { return enabled_; }
  [[nodiscard]] int CurrentProfile() const;
  [[nodiscard]] const std::vector<std::pair<std::uint8_t, Bytes>>& InjectLog() const { return inject_log_; }
  // When each injected report left the keypad (steady clock, ms): the gaps a macro achieved.
  [[nodiscard]] const std::vector<double>& InjectTimesMs() const { return inject_at_ms_; }
  [[nodiscard]] int FlushAutoCalibrationCount() const { return flush_count_; }
  [[nodiscard]] int EnumerationCount() const { return enumerations_; }
  // Bootloader update: the last image installed by a commit.
  [[nodiscard]] const Bytes& InstalledBootloader() const { return installed_bootloader_; }
  struct KeyState {
    double travel = 0;  // percent, 0..100
    double peak = 0;
    std::uint16_t restAdc = 0, bottomAdc = 0;
    std::uint16_t adcMin = 0, adcMax = 0, middle = 0;
    std::uint16_t seenMin = 0, seenMax = 0;
    bool calibrated = false, calibrating = false;
  };
  [[nodiscard]] const KeyState& Key(int index) const { return keys_.at(static_cast<std::size_t>(index)); }
  // Commands the device received (complete requests), in order.
  [[nodiscard]] const std::vector<std::uint8_t>& ReceivedCommands() const { return received_; }

  // ---- the physical side ----
  void SetKeyTravel(int key, double percent);
  // Travel changes at the given offsets from now.
  void ScriptKeyTravel(int key, const std::vector<std::pair<async::Duration, double>>& steps);
  // Full press and release of `key` (down at +10 ms, up at +30 ms).
  void PressAndRelease(int key);
  void TurnEncoder(int steps);
  void SetEncoderButton(bool pressed);
  [[nodiscard]] std::uint16_t RawAdc(int key) const;

  // ---- faults and counters ----
  SimFaults& Faults() { return faults_; }
  SimOptions& Options() { return options_; }
  [[nodiscard]] std::uint64_t WireReportCount() const { return wire_count_; }
  [[nodiscard]] std::uint64_t ExchangeCount() const { return exchanges_; }
  // Emits `report` (a whole input report) now, as a stray device report.
  void EmitUnsolicitedReport(const Bytes& report);

 private:
  void HandleRequest(std::uint8_t id, ByteSpan payload);
  void Answer(std::uint8_t command, ByteSpan payload, async::Duration work = {});
  void AnswerBad(std::uint8_t command, std::uint8_t code, ByteSpan extra = {}, async::Duration work = {},
                 std::optional<std::uint16_t> declared = {});
  void SendAck();
  void EmitPacket(const wire::Packet& packet, async::Duration extraDelay);
  void EmitReport(const Bytes& report, async::Duration delay);
  void ScheduleReenumeration(async::Duration after);
  void SetPresent(bool present);
  void OnTravelChanged(int key);
  Bytes PingPayload() const;
  Bytes ConfigPayload() const;
  Bytes HallPayload() const;
  Bytes DebugPayload();
  bool ApplyConfig(ByteSpan cbor, Bytes& extra);
  const CborValue* CurrentProfileMap() const;

  // One handler per command (the few without a payload check answer inline).
  bool ReadKeyIds(std::uint8_t id, ByteSpan payload, std::vector<int>& ids);
  void OnCalibrationKey(ByteSpan payload);
  void OnSetMiddlePoint(ByteSpan payload);
  void OnResetMiddlePoint(ByteSpan payload);
  void OnSaveConfig();
  void OnInjectHidReport(ByteSpan payload);
  void OnSetActiveProfile(ByteSpan payload);
  void OnSetConfig(ByteSpan payload);
  void OnClearConfig();
  void OnImageWrite(ByteSpan payload);
  void OnImageRead(ByteSpan payload);
  void OnStream(std::uint8_t id, ByteSpan payload, bool& on, std::uint8_t lastSub);
  void OnGetMacro(ByteSpan payload);
  void OnSetMacro(ByteSpan payload);
  void OnDeleteMacro(ByteSpan payload);
  void OnSetDeviceEnabled(ByteSpan payload);
  void OnLeaveForBootloader(std::uint8_t id);
  void OnBlUpdateBegin(ByteSpan payload);
  void OnBlUpdateData(ByteSpan payload);
  void OnBlUpdateCommit();

  async::Executor& ex_;
  SimModel model_;
  SimOptions options_;
  std::function<void(const Bytes&)> on_input_;
  std::function<void(bool)> on_presence_;
  bool present_ = true;
  int enumerations_ = 1;
  // Incremented on every detach, so timers armed before it do nothing after.
  std::uint64_t epoch_ = 0;
  std::shared_ptr<bool> alive_;

  wire::RequestAssembler assembler_{wire::RequestAssembler::Stray::Ignore};

  std::vector<KeyState> keys_;
  CborValue working_;
  CborValue stored_;
  std::uint8_t live_keyboard_mode_ = 0;
  bool live_high_rate_ = false;
  bool enabled_ = true;
  std::array<std::vector<std::array<std::uint8_t, 4>>, kMacroSlots> macros_{};
  Bytes image_;
  std::uint32_t image_expected_ = 0;
  bool image_receiving_ = false;
  bool image_valid_ = false;
  std::uint32_t image_size_ = 0;
  bool screen_stream_ = false;
  bool led_stream_ = false;
  Bytes last_led_frame_;
  int stream_packets_ = 0;
  std::vector<std::pair<std::uint8_t, Bytes>> inject_log_;
  std::vector<double> inject_at_ms_;
  int flush_count_ = 0;
  std::uint16_t encoder_count_ = 0;
  bool encoder_button_ = false;
  bool encoder_cw_ = false;
  bool encoder_ccw_ = false;
  std::vector<std::uint8_t> received_;
  // Bootloader update staging: size and CRC-32 announced by the begin.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> bl_header_;
  Bytes bl_staging_;
  Bytes installed_bootloader_;

  SimFaults faults_;
  std::uint64_t wire_count_ = 0;
  std::uint64_t exchanges_ = 0;
  async::Duration next_emit_{0};
};

}  // namespace veltrix::sim
