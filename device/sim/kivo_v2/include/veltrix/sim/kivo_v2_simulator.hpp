#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "veltrix/sim/keypad_unit.hpp"
#include "veltrix/sim/sim_config.hpp"
#include "veltrix/sim/wire.hpp"

namespace veltrix::sim {

enum class V2Model { KivoV2, KivoV2SeGen1, KivoV2SeGen2 };

struct V2SimOptions {
  async::Duration AnswerLatency{0};
  // Staging erase before BlUpdateBegin is answered.
  async::Duration StagingEraseDuration = std::chrono::milliseconds(400);
  // The device pushes the continuation reports of long answers; false: it
  // stops after the first report (a stalled firmware).
  bool PushContinuations = true;
  // The next N answers are not sent (lost on the wire).
  int DropAnswers = 0;
  // The next N continuation ACKs of multi-packet requests are not sent.
  int SkipAcks = 0;
  // The next N long answers each lose their first continuation report on the wire.
  int LoseContinuations = 0;
};

// The application firmware of a Kivo V2 (4 Hall keys, macros, profiles) or a
// Kivo V2 SE (3 Hall keys and 1 (Gen 1) or 3 (Gen 2) side keys), seen from
// USB: 64-byte packets with report ID 0 in front. Multi-packet requests are
// acknowledged packet by packet (type 4); long answers are pushed as 0xFE
// continuation reports. Its stored configuration, macros and profile live in
// the unit's storage, its version comes from the flashed image, and its
// reboot, erase and bootloader-update commands act on the unit.
class KivoV2Simulator final : public SimFirmware {
 public:
  static constexpr int kMacroSlots = 8;
  static constexpr std::uint8_t kErrBadArgument = 1, kErrChecksum = 2, kErrUnknownCommand = 0xFE;

  KivoV2Simulator(KeypadUnit& unit, V2Model model, V2SimOptions options = {});

  // A factory for KeypadUnit.
  static KeypadUnit::AppFactory Factory(V2Model model, V2SimOptions options = {});
  static std::uint16_t ApplicationProductId(V2Model model);

  [[nodiscard]] SimIdentity Identity() const override;
  void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) override;

  // ---- what the device holds ----
  [[nodiscard]] const CborValue& WorkingConfig() const { return working_; }
  [[nodiscard]] CborValue StoredConfig() const;
  [[nodiscard]] std::vector<std::array<std::uint8_t, 4>> Macro(int slot) const;
  [[nodiscard]] int ActiveProfile() const { return active_profile_; }
  [[nodiscard]] bool LedStreamOn() const { return led_stream_; }
  [[nodiscard]] const Bytes& LastLedFrame() const { return last_led_frame_; }
  [[nodiscard]] const std::vector<std::pair<std::uint8_t, Bytes>>& InjectLog() const { return inject_log_; }
  // When each injected report left the keypad (steady clock, ms): the gaps a macro achieved.
  [[nodiscard]] const std::vector<double>& InjectTimesMs() const { return inject_at_ms_; }
  [[nodiscard]] const std::vector<std::uint8_t>& ReceivedCommands() const { return received_; }
  [[nodiscard]] int HallKeys() const;
  [[nodiscard]] int SideKeys() const;
  // Keys of the configuration's per-key tables: Hall keys, then side keys.
  [[nodiscard]] int KeyCount() const { return HallKeys() + SideKeys(); }
  [[nodiscard]] std::optional<std::uint16_t> LastMiddleTarget() const { return last_middle_target_; }
  [[nodiscard]] const std::vector<std::uint8_t>& CalibratedKeys() const { return calibrated_; }
  // Bootloader staging: bytes received so far.
  [[nodiscard]] std::size_t StagedBytes() const { return staging_.size(); }

  // ---- the physical side ----
  void SetKeyTravel(int key, std::uint8_t percent);  // 0..200
  void SetSideKey(int index, bool pressed);
  V2SimOptions& Options() { return options_; }

  static CborValue DefaultConfig(V2Model model);

 private:
  void HandleRequest(std::uint8_t id, ByteSpan payload);
  void Answer(std::uint8_t command, ByteSpan payload, async::Duration work = {});
  void AnswerBad(std::uint8_t command, std::uint8_t code);
  void Emit(const wire::Packet& packet, async::Duration delay);
  void SendAck();
  [[nodiscard]] bool IsSe() const { return model_ != V2Model::KivoV2; }
  bool ValidateConfig(const CborValue& config) const;
  bool ValidKeyIds(ByteSpan ids) const;
  Bytes PingPayload() const;
  Bytes ConfigPayload() const;
  void SaveStorage();

  KeypadUnit& unit_;
  V2Model model_;
  V2SimOptions options_;
  CborValue working_;
  std::array<std::vector<std::array<std::uint8_t, 4>>, kMacroSlots> macros_{};
  int active_profile_ = 0;
  bool led_stream_ = false;
  Bytes last_led_frame_;
  bool enabled_ = true;
  std::vector<std::pair<std::uint8_t, Bytes>> inject_log_;
  std::vector<double> inject_at_ms_;
  std::vector<std::uint8_t> received_;
  std::vector<std::uint8_t> travel_;
  std::vector<bool> side_;
  std::vector<std::uint8_t> calibrated_;
  std::optional<std::uint16_t> last_middle_target_;
  // A stray continuation is taken as a first packet (and answered as an unknown command).
  wire::RequestAssembler assembler_{wire::RequestAssembler::Stray::AsFirstPacket};
  // Bootloader update staging.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> staging_header_;  // size, CRC-32
  Bytes staging_;
};

}  // namespace veltrix::sim
