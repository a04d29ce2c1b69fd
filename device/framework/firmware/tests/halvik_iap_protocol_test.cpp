/*
 * Checks the byte layouts of both protocols against literal values, so that a change in field
 * order, width or byte order fails here without a device. Builders run on a report that still
 * holds older bytes, which also proves that they clear it. Parsers and ack checks get valid
 * answers as well as ones that are too short or carry wrong bytes.
 */
#include <gtest/gtest.h>

#include <array>

#include "veltrix/device/errors.hpp"
#include "veltrix/firmware/halvik_iap_protocol.hpp"

namespace veltrix::device {
namespace {

using P = HalvikIapProtocol;
using Report = std::array<std::uint8_t, 64>;

TEST(HalvikIapProtocol, CommandLayouts) {
  Report r;
  r.fill(0xEE);  // builders must clear what they do not set
  P::WriteAddress(r, 0x08008400);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 7), (Bytes{0x5A, 0xA2, 0x08, 0x00, 0x84, 0x00, 0x00}));
  EXPECT_EQ(r[63], 0);

  P::WriteSendEnd(r, 0x00010000, 0xDEADBEEF);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 11),
            (Bytes{0x5A, 0xA4, 0x00, 0x01, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x00}));

  // The report is reused without a refill: byte 8 held 0xBE from the CRC above, so the expected 0
  // shows that it was cleared.
  P::WriteCrcVerify(r, 0x08009000, 2);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 9), (Bytes{0x5A, 0xA5, 0x08, 0x00, 0x90, 0x00, 0x00, 0x02, 0x00}));

  struct Simple {
    void (*write)(P::Report);
    std::uint8_t code;
  };
  // These commands have no parameters, so everything after the code must be zero.
  for (const Simple s : {Simple{P::WriteGetAppAddr, 0xA7}, Simple{P::WritePing, 0xA9}, Simple{P::WriteIapMode, 0xA0},
                         Simple{P::WriteBeginDownload, 0xA1}, Simple{P::WriteJumpApp, 0xA6}}) {
    r.fill(0xEE);
    s.write(r);
    EXPECT_EQ(r[0], 0x5A);
    EXPECT_EQ(r[1], s.code);
    EXPECT_TRUE(std::all_of(r.begin() + 2, r.end(), [](auto b) { return b == 0; }));
  }
}

TEST(HalvikIapProtocol, SendDataTakesAtMost60Bytes) {
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  Report r;
  // Of 100 bytes 60 fit, and the result of 64 includes the 4-byte header. Byte 63 holds the 60th
  // data byte.
  EXPECT_EQ(P::WriteSendData(r, data), 64u);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 60);
  EXPECT_EQ(r[4], 1);
  EXPECT_EQ(r[63], 60);
  // The four bytes from index 60 have the values 61 to 64, so the last lands in r[7]. r[8] held 5
  // from the first call and must be 0 again.
  EXPECT_EQ(P::WriteSendData(r, ByteSpan(data).subspan(60, 4)), 8u);
  EXPECT_EQ(r[3], 4);
  EXPECT_EQ(r[7], 64);
  EXPECT_EQ(r[8], 0);
}

TEST(HalvikIapProtocol, AckRecognitionAndMessage) {
  const Bytes ack{0x5A, 0xA3, 0xFF, 0x00};
  EXPECT_TRUE(P::IsAckSuccess(ack, 0xA3));
  // The refused cases are a different code, an answer one byte too short and a status other than
  // FF 00.
  EXPECT_FALSE(P::IsAckSuccess(ack, 0xA2));
  EXPECT_FALSE(P::IsAckSuccess(Bytes{0x5A, 0xA3, 0xFF}, 0xA3));
  EXPECT_FALSE(P::IsAckSuccess(Bytes{0x5A, 0xA3, 0x00, 0x01}, 0xA3));
  EXPECT_NO_THROW(P::EnsureAck(ack, 0xA3));
  try {
    P::EnsureAck(Bytes{0x5A, 0xA4, 0x00, 0x01, 0x0b}, 0xA4);
    FAIL() << "no error";
  } catch (const FatalDeviceErrorException& e) {
    // The exact text is compared, including the byte count and the dump in upper case.
    EXPECT_STREQ(e.what(), "IAP 命令 0xA4 未收到有效 ACK （实际收到 5B: [5A A4 00 01 0B]）。");
  }
}

TEST(HalvikIapProtocol, AnswerParsers) {
  const Bytes addr{0x5A, 0xA7, 0xFF, 0x00, 0x08, 0x00, 0x80, 0x00};
  EXPECT_EQ(P::ParseAppAddress(addr), 0x08008000u);
  // The ninth byte is ignored: an answer may be longer than the 8 bytes the parser needs.
  EXPECT_EQ(P::ParseCrcValue(Bytes{0x5A, 0xA5, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00}), 0x12345678u);
  EXPECT_THROW((void)P::ParseAppAddress(Bytes(7, 0)), std::invalid_argument);

  const Bytes ping{0x5A, 0xA9, 0xFF, 0x00, 'V', 'L', 'T', 'X', 2, 10, 7};
  ASSERT_TRUE(P::ParseBlVersion(ping).has_value());
  EXPECT_EQ(*P::ParseBlVersion(ping), P::Version(2, 10, 7));
  // Dropping the last byte leaves 10, so the third version number is missing and no partial
  // version comes back.
  EXPECT_FALSE(P::ParseBlVersion(Bytes(ping.begin(), ping.end() - 1)).has_value());
  Bytes wrongTag = ping;
  wrongTag[7] = 'Y';
  EXPECT_FALSE(P::ParseBlVersion(wrongTag).has_value());
}

TEST(HidIapProtocol, CommandLayout) {
  const Bytes data{1, 2, 3};
  const auto r = HidIapProtocol::BuildCommand(0x80, 3, 0x1234, data);
  // The address 0x1234 goes out as 34 12, low byte first, unlike in the Halvik commands.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0x80, 0x03, 0x34, 0x12, 1, 2, 3, 0}));
  const auto end = HidIapProtocol::BuildCommand(0x83, 2, 0, {});
  EXPECT_EQ(end[0], 0x83);
  EXPECT_EQ(end[1], 2);
  // 61 is one byte more than a report can carry.
  EXPECT_THROW((void)HidIapProtocol::BuildCommand(0x80, 61, 0, Bytes(61, 0)), std::invalid_argument);
  // Bytes after the two status bytes do not matter, but a single zero is not enough.
  EXPECT_TRUE(HidIapProtocol::IsOk(Bytes{0, 0, 9}));
  EXPECT_FALSE(HidIapProtocol::IsOk(Bytes{0, 1}));
  EXPECT_FALSE(HidIapProtocol::IsOk(Bytes{0}));
}

}  // namespace
}  // namespace veltrix::device
