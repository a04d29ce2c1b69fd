#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "veltrix/common/bytes.hpp"

namespace veltrix::device {

// The 64-byte frame of every model command: type, big-endian length of the
// whole message, 61 payload bytes.
struct TumiPacket {
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kHeaderSize = 3;
  static constexpr std::size_t kPayloadSize = 61;
  static constexpr std::uint8_t kTypeBad = 2;
  static constexpr std::uint8_t kTypeAck = 4;
  static constexpr std::uint8_t kContinuationMarker = 0xFE;

  std::uint8_t PacketType = 0;
  std::uint16_t DataLength = 0;
  std::array<std::uint8_t, kPayloadSize> Data{};

  std::span<std::uint8_t> Payload() { return Data; }
  [[nodiscard]] std::span<const std::uint8_t> Payload() const { return Data; }
  // Copies the 64 bytes into `destination`; false when it is shorter.
  bool TryWriteTo(std::span<std::uint8_t> destination) const;
};

class IRequest {
 public:
  virtual ~IRequest() = default;
  [[nodiscard]] virtual std::uint8_t Command() const = 0;
  // Writes the payload; returns its length. Throws std::out_of_range when it does not fit.
  virtual std::int32_t WriteTo(std::span<std::uint8_t> buffer) const = 0;
};

class IResponse {
 public:
  virtual ~IResponse() = default;
  // Called with the response payload (possibly empty).
  virtual void ReadFrom(ByteSpan payload) = 0;
};

// Reply of every command whose answer carries nothing of interest.
struct OkResponse final : IResponse {
  void ReadFrom(ByteSpan) override {}
};

// Helper for request WriteTo implementations: refuses payloads that do not fit.
void RequirePayloadFits(std::size_t needed, std::span<std::uint8_t> buffer);

}  // namespace veltrix::device
