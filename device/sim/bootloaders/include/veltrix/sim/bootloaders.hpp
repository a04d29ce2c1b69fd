#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "veltrix/sim/keypad_unit.hpp"

namespace veltrix::sim {

// The Halvik IAP bootloader (per-model, or the shared legacy one with one ACK
// per 1024-byte block). Download: IAP mode, begin (erases the application
// area), then per block an address and 1024 data bytes; CRC queries per part;
// end with size and CRC of the whole image (checked against the flash: only
// then is the application valid); jump.
class HalvikBootloader final : public SimFirmware {
 public:
  explicit HalvikBootloader(KeypadUnit& unit);

  [[nodiscard]] SimIdentity Identity() const override;
  void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) override;

  [[nodiscard]] bool PerBlockAck() const { return per_block_ack_; }

 private:
  void Answer(Bytes answer);
  void Ack(std::uint8_t code, std::optional<std::uint32_t> value = std::nullopt);
  void Nak(std::uint8_t code, std::uint8_t error);
  void OnData(ByteSpan cmd, bool corrupt);

  KeypadUnit& unit_;
  bool per_block_ack_;
  bool iap_mode_ = false;
  bool downloading_ = false;
  std::optional<std::uint32_t> block_address_;
  Bytes block_;
};

// The old V2 bootloader: erase, program and verify in chunks at 16-bit
// offsets from the application address, end to start the application.
class HidIapBootloader final : public SimFirmware {
 public:
  explicit HidIapBootloader(KeypadUnit& unit);

  [[nodiscard]] SimIdentity Identity() const override;
  void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) override;

 private:
  void Answer(std::uint8_t status0, std::uint8_t status1);

  KeypadUnit& unit_;
  bool erased_ = false;
  bool failed_ = false;  // a refused or mismatching chunk since the erase
  std::size_t programmed_bytes_ = 0;
};

}  // namespace veltrix::sim
