/*
 * Checks how requests are put together from packets and how answers are cut into them, with no
 * device or executor involved. Trace turns the assembler's two callbacks into one ordered list of
 * strings, so a test can compare acknowledgements and finished requests, and their order, in a
 * single assertion. The answer tests collect the emitted packets and look at single bytes at the
 * edges between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrix/sim/wire.hpp"

namespace veltrix::sim::wire {
namespace {

// What the assembler did, in order: "ack" or "req <command> <payload size>".
struct Trace {
  void Feed(RequestAssembler& a, const Bytes& packet) {
    a.Feed(
        packet, [&] { steps.push_back("ack"); },
        [&](std::uint8_t command, ByteSpan payload) {
          steps.push_back("req " + std::to_string(command) + " " + std::to_string(payload.size()));
        });
  }
  std::vector<std::string> steps;
};

// Builds a first packet: command, then the payload length as two bytes, high byte first. That
// leaves 61 of the 64 bytes for payload, while a continuation spends one byte on its marker and
// carries 63.
Bytes First(std::uint8_t command, std::size_t length) {
  Bytes p(kPacket, 0xAA);
  p[0] = command;
  p[1] = static_cast<std::uint8_t>(length >> 8);
  p[2] = static_cast<std::uint8_t>(length);
  return p;
}
Bytes Continuation() {
  Bytes p(kPacket, 0xBB);
  p[0] = kContinuation;
  return p;
}

// The 134 bytes arrive as 61 + 63 + 10. The first two packets are acked; the last one completes
// the request and yields the request instead of an ack. A zero-length request completes on its
// first packet.
TEST(RequestAssemblerTest, AcksEachPacketOfALongRequestAndHandsOverTheWhole) {
  RequestAssembler a(RequestAssembler::Stray::Ignore);
  Trace t;
  t.Feed(a, First(0x66, 61 + 63 + 10));  // three packets
  t.Feed(a, Continuation());
  t.Feed(a, Continuation());
  t.Feed(a, First(0x03, 0));
  EXPECT_EQ(t.steps, (std::vector<std::string>{"ack", "ack", "req 102 134", "req 3 0"}));
}

TEST(RequestAssemblerTest, AFirstPacketAbandonsAHalfReceivedRequest) {
  RequestAssembler a(RequestAssembler::Stray::Ignore);
  Trace t;
  t.Feed(a, First(0x66, 200));
  t.Feed(a, First(0x64, 0));
  t.Feed(a, Continuation());  // belongs to nothing now
  EXPECT_EQ(t.steps, (std::vector<std::string>{"ack", "req 100 0"}));
}

// The V3 ignores a continuation nobody asked for; the V2 family reads it as
// a first packet of command 0xFE (and answers it as unknown).
TEST(RequestAssemblerTest, StrayContinuationIsIgnoredOrTakenAsAFirstPacket) {
  for (auto [stray, want] :
       {std::pair{RequestAssembler::Stray::Ignore, std::vector<std::string>{}},
        std::pair{RequestAssembler::Stray::AsFirstPacket, std::vector<std::string>{"req 254 0"}}}) {
    RequestAssembler a(stray);
    Trace t;
    // Zero filled on purpose: read as a first packet, bytes 1 and 2 are then a length of 0, so the
    // request completes at once.
    Bytes stray_packet(kPacket, 0);
    stray_packet[0] = kContinuation;
    t.Feed(a, stray_packet);
    EXPECT_EQ(t.steps, want);
  }
}

TEST(FrameAnswerTest, SplitsIntoAFirstPacketAndPushedContinuations) {
  Bytes payload(61 + 63 + 1);
  // Each byte holds its own offset, so a packet byte shows directly which payload position it came
  // from.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  std::vector<Packet> packets;
  FrameAnswer(0x64, payload, false, [&](const Packet& p) { packets.push_back(p); });
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0][0], 0x64);
  EXPECT_EQ(packets[0][1] << 8 | packets[0][2], 125);
  EXPECT_EQ(packets[0][63], 60);
  EXPECT_EQ(packets[1][0], kContinuation);
  EXPECT_EQ(packets[1][1], 61);
  EXPECT_EQ(packets[2][1], 124);
  EXPECT_EQ(packets[2][2], 0);  // zero fill after the last byte

  packets.clear();
  // With the flag set, only the first packet is emitted, although the payload needs three.
  FrameAnswer(0x64, payload, true, [&](const Packet& p) { packets.push_back(p); });
  EXPECT_EQ(packets.size(), 1u);
}

TEST(FrameAnswerTest, BadPacketCarriesCodeExtraAndItsLength) {
  const Bytes extra{1, 2, 3};
  const Packet bad = BadPacket(7, extra);
  EXPECT_EQ(bad[0], kBad);
  // The length counts the code plus the three extra bytes.
  EXPECT_EQ(bad[1] << 8 | bad[2], 4);
  EXPECT_EQ(bad[3], 7);
  EXPECT_EQ(bad[6], 3);
  // An explicit length replaces the computed one; its low byte is 231.
  EXPECT_EQ(BadPacket(7, extra, 999)[2], 999 & 0xFF);
}

}  // namespace
}  // namespace veltrix::sim::wire
