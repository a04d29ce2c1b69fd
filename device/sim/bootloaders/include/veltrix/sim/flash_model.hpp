#pragma once
#include <cstdint>
#include <optional>

#include "veltrix/common/bytes.hpp"
#include "veltrix/firmware/test_image.hpp"

namespace veltrix::sim {

// The application area of a keypad's flash. Programming behaves like NOR
// flash: it can only clear bits, so writing over unerased bytes corrupts them
// (and the CRC checks catch it), just as on the device.
class FlashModel {
 public:
  FlashModel(std::uint32_t appAddress, std::size_t appSize);

  [[nodiscard]] std::uint32_t AppAddress() const { return app_address_; }
  [[nodiscard]] std::size_t AppSize() const { return bytes_.size(); }
  [[nodiscard]] ByteSpan Contents() const { return bytes_; }

  void EraseAll();
  // False when [address, address + size) leaves the application area.
  bool Program(std::uint32_t address, ByteSpan data);
  [[nodiscard]] std::optional<std::uint32_t> CrcMpeg2(std::uint32_t address, std::size_t length) const;
  [[nodiscard]] bool Matches(std::uint32_t address, ByteSpan data) const;

  // Set by a bootloader once a download has been checked end to end; cleared
  // by every erase. A bootloader jumps only to a valid application.
  [[nodiscard]] bool AppValid() const { return app_valid_; }
  void SetAppValid(bool valid) { app_valid_ = valid; }

  // Identity carried in the flashed image (model and version blocks).
  [[nodiscard]] std::optional<device::ModelBlock> AppModel() const { return device::FindModelBlock(bytes_); }
  [[nodiscard]] std::optional<device::FirmwareVersion> AppVersion() const { return device::FindVersionBlock(bytes_); }

  std::size_t EraseCount = 0;
  std::size_t ProgramCount = 0;

 private:
  [[nodiscard]] bool InRange(std::uint32_t address, std::size_t size) const;
  std::uint32_t app_address_;
  Bytes bytes_;
  bool app_valid_ = false;
};

}  // namespace veltrix::sim
