#pragma once
// The packet framing every simulated application firmware shares: 64-byte
// packets, answers as a first packet (command, big-endian length, 61 payload
// bytes) and pushed 0xFE continuations of 63, Bad and ACK packets, and the
// assembly of multi-packet requests.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "veltrix/common/bytes.hpp"

namespace veltrix::sim::wire {

inline constexpr std::size_t kPacket = 64;
inline constexpr std::size_t kFirstPayload = 61;
inline constexpr std::size_t kContinuationPayload = 63;
inline constexpr std::uint8_t kBad = 0x02, kAck = 0x04, kContinuation = 0xFE;

using Packet = std::array<std::uint8_t, kPacket>;

// Calls emit(const Packet&) for the first packet of the answer and, unless
// `firstOnly`, for each continuation after it.
template <typename Emit>
void FrameAnswer(std::uint8_t command, ByteSpan payload, bool firstOnly, Emit&& emit) {
  Packet p{};
  p[0] = command;
  p[1] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[2] = static_cast<std::uint8_t>(payload.size());
  const std::size_t first = std::min(payload.size(), kFirstPayload);
  std::copy_n(payload.begin(), first, p.begin() + 3);
  emit(p);
  if (firstOnly) return;
  for (std::size_t at = first; at < payload.size(); at += kContinuationPayload) {
    Packet c{};
    c[0] = kContinuation;
    const std::size_t n = std::min(kContinuationPayload, payload.size() - at);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), n, c.begin() + 1);
    emit(c);
  }
}

// A refusal: code, then as much of `extra` as fits; `declared` replaces the
// length field (1 + extra bytes) to frame a malformed one.
inline Packet BadPacket(std::uint8_t code, ByteSpan extra = {}, std::optional<std::uint16_t> declared = {}) {
  Packet p{};
  const std::size_t n = std::min(extra.size(), kFirstPayload - 1);
  const std::uint16_t length = declared.value_or(static_cast<std::uint16_t>(1 + n));
  p[0] = kBad;
  p[1] = static_cast<std::uint8_t>(length >> 8);
  p[2] = static_cast<std::uint8_t>(length);
  p[3] = code;
  std::copy_n(extra.begin(), n, p.begin() + 4);
  return p;
}

// The acknowledgement of one packet of a multi-packet request.
inline Packet AckPacket() {
  Packet p{};
  p[0] = kAck;
  return p;
}

// Collects the packets of one request. Any first packet abandons a
// half-received request.
class RequestAssembler {
 public:
  // What a continuation does while no request is being received: ignored, or
  // taken as a first packet (as some firmwares do, answering it as unknown).
  enum class Stray { Ignore, AsFirstPacket };
  explicit RequestAssembler(Stray stray) : stray_(stray) {}

  // `packet`: one output report without its report ID, 3 to 64 bytes. Calls
  // ack() when the request wants its next packet and request(command,
  // payload) when it is whole.
  template <typename Ack, typename Request>
  void Feed(ByteSpan packet, Ack&& ack, Request&& request) {
    if (packet[0] == kContinuation && (assembling_ || stray_ == Stray::Ignore)) {
      if (!assembling_) return;
      const std::size_t n = std::min({length_ - assembly_.size(), packet.size() - 1, kContinuationPayload});
      assembly_.insert(assembly_.end(), packet.begin() + 1, packet.begin() + 1 + static_cast<std::ptrdiff_t>(n));
      if (assembly_.size() < length_) {
        ack();
        return;
      }
      assembling_ = false;
      Bytes whole = std::move(assembly_);
      assembly_.clear();
      request(command_, ByteSpan(whole));
      return;
    }
    Reset();
    const std::size_t length = static_cast<std::size_t>(packet[1] << 8 | packet[2]);
    const ByteSpan first = packet.subspan(3);
    if (length <= kFirstPayload) {
      request(packet[0], first.first(std::min(length, first.size())));
      return;
    }
    assembling_ = true;
    command_ = packet[0];
    length_ = length;
    assembly_.assign(first.begin(), first.end());
    ack();
  }

  void Reset() {
    assembling_ = false;
    assembly_.clear();
  }

 private:
  Stray stray_;
  bool assembling_ = false;
  std::uint8_t command_ = 0;
  std::size_t length_ = 0;
  Bytes assembly_;
};

}  // namespace veltrix::sim::wire
