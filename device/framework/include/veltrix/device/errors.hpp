#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "veltrix/common/bytes.hpp"

namespace veltrix::device {

// Base of every failure the device layer raises on purpose. Caller
// cancellation is not one of them: it stays async::OperationCancelled.
class DeviceException : public std::runtime_error {
 public:
  explicit DeviceException(const std::string& message, std::exception_ptr inner = nullptr)
      : std::runtime_error(message), inner_(std::move(inner)) {}
  [[nodiscard]] std::exception_ptr Inner() const { return inner_; }

 private:
  std::exception_ptr inner_;
};

// Time-outs, zero-byte reads, missing ACKs, bridge read/write failures: a retry can cure them.
class RecoverableDeviceErrorException : public DeviceException {
 public:
  explicit RecoverableDeviceErrorException(const std::string& message, std::exception_ptr inner = nullptr,
                                           std::int32_t attemptCount = 1)
      : DeviceException(message, std::move(inner)), AttemptCount(attemptCount) {}
  std::int32_t AttemptCount;
};

// Framing buffer too small, truncated response, device cannot be opened: retrying cannot help.
class FatalDeviceErrorException : public DeviceException {
 public:
  using DeviceException::DeviceException;
};

// The device answered with a packet of type 2. The message names the command
// and error code and decodes the extra bytes (see BadResponseDetails).
class DeviceBadResponseException : public DeviceException {
 public:
  DeviceBadResponseException(std::uint8_t command, std::uint8_t errorCode, std::optional<Bytes> extraPayload);
  std::uint8_t Command;
  std::uint8_t ErrorCode;
  std::optional<Bytes> ExtraPayload;
};

// The device dropped off the bus while resetting after a reset command; callers treat it as success.
class ExpectedDisconnectDuringResetException : public DeviceException {
 public:
  using DeviceException::DeviceException;
};

// The part of the Bad-response message between the error code and ")。".
//
// Firmware reports its extra bytes in three fixed layouts, chosen by command:
// - SaveConfig (0x16) with >= 3 bytes: pi (step), i and j (CBOR length low and
//   high byte), decimal: ", pi=1, i=4, j=2".
// - SetConfig (0x66) with >= 5 bytes: qcbor_err (1 byte), offset and total
//   (uint16 little-endian each) of the failed decode; with >= 8 bytes also the
//   ly, kn and ln the device read from "kmap".
// - Flash-writing commands (image 0x78, firmware erase 0x0A, bootloader update
//   0x13..0x15) with >= 20 bytes: the flash controller registers OBR, WRP,
//   STATR, CTLR and the failing address, uint32 little-endian each, as eight
//   hex digits.
// Any other non-empty extra payload is shown only by its length: ", [len=N]".
std::string BadResponseDetails(std::uint8_t command, const std::optional<Bytes>& extra);

}  // namespace veltrix::device
