// The packet engine through DeviceClientV3 against the simulated firmware.
#include <gtest/gtest.h>

#include "veltrix/kivo_v3/clients.hpp"
#include "veltrix/sim/sim_rig.hpp"
#include "veltrix/testing/recording_logger.hpp"

namespace veltrix::kivo_v3 {
namespace {

using async::CancellationSource;
using async::OperationCancelled;
using device::DeviceBadResponseException;
using device::FatalDeviceErrorException;
using device::RecoverableDeviceErrorException;
using device_testing::RecordingLogger;
using sim::SimModel;
using sim::SimOptions;
using sim::SimRig;
using std::chrono::milliseconds;

// Steps of 7 wrap at 256 and do not repeat a value within 256 bytes, so lost, doubled or reordered
// packet data changes the frame. Byte 60, for example, is 421 - 256 = 165.
Bytes Rgb(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Run returns once the task has ended, so a temporary request passed by reference stays alive for
// as long as the coroutine reads it.
template <typename TResponse>
TResponse Send(SimRig& rig, DeviceClientV3& client, const IRequest& request, async::CancellationToken t = {}) {
  return rig.Run(client.SendAsync<TResponse>(request, t));
}

// One combination of report lengths and the write expected from it. Without a listed pair the rig
// keeps the lengths that follow from the prefix option; a listed pair replaces them.
struct FramingCase {
  const char* name;
  bool prefix;
  std::optional<std::pair<int, int>> listed;
  std::size_t expectedWrite;
  bool leadingZero;
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, ReportIdOffsetFollowsTheOutputLength) {
  const auto& c = GetParam();
  SimOptions o;
  o.ReportIdPrefix = c.prefix;
  SimRig rig(SimModel::KivoV3, o);
  if (c.listed) {
    rig.bridge.OverrideReportLengths(c.listed->first, c.listed->second);
    // The connection is opened again so that it sees the replaced lengths; the one made by the rig
    // was opened before the override.
    rig.connection = rig.Open();
  }
  const auto ping = rig.Run(KivoV3Pinger::PingAsync(*rig.connection, milliseconds(500)));
  EXPECT_EQ(ping.DeviceName, "Kivo V3");
  ASSERT_FALSE(rig.bridge.Writes().empty());
  const Bytes& w = rig.bridge.Writes().back();
  EXPECT_EQ(w.size(), c.expectedWrite);
  // With a 65-byte write, byte 0 is the report ID and the packet starts at 1. With 64 bytes there
  // is no ID and the packet starts at 0.
  const std::size_t at = c.leadingZero ? 1 : 0;
  if (c.leadingZero) {
    EXPECT_EQ(w[0], 0);
  }
  EXPECT_EQ(w[at], 0x03);  // PacketType = Ping
  // The two bytes after the type are the payload length, zero because a ping carries no payload.
  EXPECT_EQ(w[at + 1], 0);
  EXPECT_EQ(w[at + 2], 0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, FramingTest,
                         ::testing::Values(FramingCase{"65", true, std::nullopt, 65, true},
                                           FramingCase{"64", false, std::nullopt, 64, false},
                                           FramingCase{"unknown", false, std::make_pair(0, 0), 64, false}),
                         [](const auto& info) { return std::string("len") + info.param.name; });

// A 64-byte packet has a 3-byte header, which leaves 61 bytes for payload. The two frames sit on
// either side of that limit.
TEST(ExchangeTest, SixtyOneBytesGoInOnePacketSixtyTwoInTwo) {
  SimRig rig;
  DeviceClientV3 client(*rig.connection);
  Send<OkResponse>(rig, client, LedStreamStartRequest{});
  // Counting starts after the stream start request, so that its own write is not included.
  const auto before = rig.bridge.WriteCount();
  Send<OkResponse>(rig, client, LedStreamFrameRequest(Rgb(60)));  // payload: sub byte + 60 = 61
  EXPECT_EQ(rig.bridge.WriteCount() - before, 1u);
  EXPECT_EQ(rig.device->LastLedFrame(), Rgb(60));

  const auto mid = rig.bridge.WriteCount();
  Send<OkResponse>(rig, client, LedStreamFrameRequest(Rgb(61)));  // 62
  ASSERT_EQ(rig.bridge.WriteCount() - mid, 2u);
  EXPECT_EQ(rig.device->LastLedFrame(), Rgb(61));
  const Bytes& first = rig.bridge.Writes()[mid];
  EXPECT_EQ(first[1], 0x7B);
  // The header length is sent with the high byte first and covers the whole payload of 62 bytes,
  // not just the 61 in this packet. The integers inside the payloads use the opposite byte order.
  EXPECT_EQ(first[2] << 8 | first[3], 62);
  const Bytes& cont = rig.bridge.Writes()[mid + 1];
  EXPECT_EQ(cont.size(), 65u);
  // A continuation has a single marker byte and no length, so its data begins right after it. Here
  // that is the one byte that did not fit, and the rest of the report is zero padding.
  EXPECT_EQ(cont[1], 0xFE);
  EXPECT_EQ(cont[2], Rgb(61).back());
  EXPECT_TRUE(std::all_of(cont.begin() + 3, cont.end(), [](auto b) { return b == 0; }));
}

// A device that keeps sending cannot hold a drain (and so an exchange):
// it stops after 128 reports or 1 s, whichever comes first.
TEST(ExchangeTest, DrainStopsOnAChatteringDevice) {
  struct Case {
    milliseconds every;
    milliseconds atMost;
  };
  // At 10 ms apart, about 100 reports arrive in one second, so the time limit ends the drain. At 1
  // ms apart, the 128th report arrives after 128 ms, well before the second is over, so the count
  // ends it.
  for (const auto& c : {Case{milliseconds(10), milliseconds(1050)}, Case{milliseconds(1), milliseconds(200)}}) {
    SimRig rig;
    Bytes report(65, 0);
    report[1] = 0x7F;
    // The reports cover ten seconds of simulated time, so the drain cannot end just because the
    // device went quiet.
    for (int i = 1; i <= 10000 / c.every.count(); ++i) {
      rig.ex.SetTimer(c.every * i, [&rig, report] { rig.device->EmitUnsolicitedReport(report); });
    }
    DeviceClientV3 client(*rig.connection);
    const auto start = rig.ex.Now();
    rig.Run(client.DrainPendingReportsAsync({}));
    EXPECT_LE(rig.ex.Now() - start, c.atMost) << c.every.count() << " ms apart";
  }
}

TEST(ExchangeTest, StaleReportIsDrainedNotTakenAsTheAnswer) {
  SimRig rig;
  // A ping answer from some earlier exchange, naming another device.
  Bytes stale(65, 0);
  const Bytes cbor{0xA1, 0x61, 'n', 0x65, 'S', 'T', 'A', 'L', 'E'};
  // Builds a well-formed one-packet ping answer: type at 1, length 9 at 2 and 3, CBOR from 4.
  // Nothing in it marks it as old, so an exchange that skipped the drain would return the name
  // "STALE".
  stale[1] = 0x03;
  stale[3] = static_cast<std::uint8_t>(cbor.size());
  std::copy(cbor.begin(), cbor.end(), stale.begin() + 4);
  rig.device->EmitUnsolicitedReport(stale);
  rig.ex.AdvanceBy(milliseconds(1));  // it arrives and waits in the session's queue
  const auto ping = rig.Run(KivoV3Pinger::PingAsync(*rig.connection, milliseconds(500)));
  EXPECT_EQ(ping.DeviceName, "Kivo V3");
  EXPECT_EQ(ping.FirmwareVersion, "1.2.3");
}

// A frame of 200 colour bytes needs several packets and so has to wait for an ACK. Each missing
// ACK is a recoverable error, which the client handles itself with a drain and a new attempt.
TEST(ExchangeTest, RecoverableErrorsInAttemptsOneAndTwoThenSuccess) {
  SimRig rig;
  RecordingLogger log;
  DeviceClientV3 client(*rig.connection, &log);
  Send<OkResponse>(rig, client, LedStreamStartRequest{});
  // Removes the lines logged for the start request, so the counts below concern the frame alone.
  log.lines.clear();
  rig.device->Faults().SkipAcks = 2;
  const auto start = rig.ex.Now();
  Send<OkResponse>(rig, client, LedStreamFrameRequest(Rgb(200)));
  EXPECT_EQ(rig.device->LastLedFrame(), Rgb(200));
  EXPECT_EQ(log.Count("命令 0x7B 第 1 次失败，drain + 重试..."), 1);
  EXPECT_EQ(log.Count("命令 0x7B 第 2 次失败，drain + 重试..."), 1);
  EXPECT_EQ(log.Count("命令 0x7B 用 "), 1);
  // Two ACK limits and two 50 ms drains.
  EXPECT_EQ(rig.ex.Now() - start, milliseconds(2 * (200 + 50)));
}

TEST(ExchangeTest, ThirdRecoverableErrorReachesTheCaller) {
  SimRig rig;
  RecordingLogger log;
  DeviceClientV3 client(*rig.connection, &log);
  // Three missing ACKs use up the client's three attempts, so the last error reaches the caller
  // unchanged.
  rig.device->Faults().SkipAcks = 3;
  try {
    Send<OkResponse>(rig, client, LedStreamFrameRequest(Rgb(200)));
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    EXPECT_STREQ(e.what(), "多包传输 ACK 等待超时 (200ms)，设备未在期限内回 ACK。");
  }
  // The retry line is written just when another attempt follows, so the third failure does not log
  // one.
  EXPECT_EQ(log.Count("第 3 次失败"), 0);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().first, device::LogLevel::Warning);
  // Three ACK limits and two drains make 3 * 200 + 2 * 50 = 700 ms; no drain follows the last
  // attempt.
  EXPECT_EQ(log.lines.back().second, "命令 0x7B 在 700ms 后失败");
}

// Losing a middle piece of a long answer makes the client request the whole config again. Parsing
// the result shows that no bytes from the broken first attempt were mixed in.
TEST(ExchangeTest, LostPushedContinuationIsRetriedAfterItsLimit) {
  SimRig rig;
  RecordingLogger log;
  DeviceClientV3 client(*rig.connection, &log);
  // Wire reports: 1 request, 2 first answer packet, 3 first continuation.
  rig.device->Faults().LoseWireReports = {3};
  const auto r = Send<GetConfigResponse>(rig, client, GetConfigRequest{});
  EXPECT_GT(r.CborData.size(), 2000u);
  EXPECT_EQ(log.Count("命令 0x64 第 1 次失败"), 1);
  EXPECT_NO_THROW(KivoV3DeviceConfig::Parse(r.CborData));
}

// Describes a refusal sent by the simulated device and what the client should make of it. A
// missing declared length leaves the header length to the simulator, while a missing expected
// extra means that no extra payload is reported at all, as opposed to an empty one.
struct BadWire {
  std::uint8_t code;
  Bytes extra;
  std::optional<std::uint16_t> declared;
  std::uint8_t expectedCode;
  std::optional<Bytes> expectedExtra;
};

class BadWireTest : public ::testing::TestWithParam<BadWire> {};

// A refusal is an answer, so asking again is pointless: the exception passes straight through the
// retry loop, and the device sees one command. The header's length, not the report size, decides
// how much of the answer is code and extra bytes.
TEST_P(BadWireTest, DecodesAndIsNeverRetried) {
  const auto& c = GetParam();
  SimRig rig;
  DeviceClientV3 client(*rig.connection);
  rig.device->Faults().Bad = sim::SimFaults::BadAnswer{std::nullopt, c.code, c.extra, 3, c.declared};
  try {
    Send<OkResponse>(rig, client, SaveConfigRequest{});
    FAIL();
  } catch (const DeviceBadResponseException& e) {
    EXPECT_EQ(e.Command, 0x16);
    EXPECT_EQ(e.ErrorCode, c.expectedCode);
    EXPECT_EQ(e.ExtraPayload, c.expectedExtra);
  }
  EXPECT_EQ(rig.device->ReceivedCommands().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadWireTest,
                         ::testing::Values(BadWire{5, {}, std::nullopt, 5, std::nullopt},
                                           BadWire{1, {1, 0x20, 0x03}, std::nullopt, 1, Bytes{1, 0x20, 0x03}},
                                           // Declared length 0: no code, no extra, whatever follows.
                                           BadWire{9, {1, 2}, std::uint16_t{0}, 0, std::nullopt},
                                           // Declared 2: the code and one extra byte only.
                                           BadWire{7, {1, 2, 3}, std::uint16_t{2}, 7, Bytes{1}},
                                           // Declared longer than the report: cut at the report's end.
                                           BadWire{3, {4, 5}, std::uint16_t{500}, 3, [] {
                                                     // A report has room for 61 payload bytes. The code
                                                     // takes one, leaving 60 extra bytes, which include
                                                     // the zero padding after 4 and 5.
                                                     Bytes b(60, 0);
                                                     b[0] = 4, b[1] = 5;
                                                     return b;
                                                   }()}));

// An answer too short for its own header or declared length is a fatal error, not a recoverable
// one, and so is not retried. Of the 20 bytes in the first case, one is the report ID and three
// are the header, which leaves 16. The 2-byte case does not even hold a full header.
TEST(ExchangeTest, TruncatedResponsesFailFatallyWithoutRetry) {
  struct Case {
    std::uint16_t declared;
    std::size_t bytes;
    const char* message;
  };
  for (const auto& c : {Case{200, 20, "多包首包 payload 太短：期望 61 字节，实际 16。"},
                        Case{5, 2, "响应字节数少于 TumiPacket header。"}}) {
    SimRig rig;
    DeviceClientV3 client(*rig.connection);
    rig.device->Faults().Short = sim::SimFaults::ShortAnswer{c.declared, c.bytes};
    try {
      Send<OkResponse>(rig, client, SaveConfigRequest{});
      FAIL() << c.message;
    } catch (const FatalDeviceErrorException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(rig.device->ReceivedCommands().size(), 1u);
  }
}

// The limit is 16384 bytes and this payload is one over it. The check must come ahead of the first
// write, or the device would be left with a partial transfer.
TEST(ExchangeTest, OversizedPayloadIsRefusedBeforeSending) {
  SimRig rig;
  DeviceClientV3 client(*rig.connection);
  const auto before = rig.bridge.WriteCount();
  EXPECT_THROW(Send<OkResponse>(rig, client, SetConfigRequest(Bytes(16385, 0))), std::out_of_range);
  EXPECT_EQ(rig.bridge.WriteCount(), before);
}

// ---- the per-command wrapper ----------------------------------------------------

TEST(RetryWrapperTest, FirstTimeOutIsNotedAndRetried) {
  // A time-out of the whole command is handled by the wrapper, not by the client's own loop, and
  // it allows two attempts. The device receives the save twice, because just the answer was lost
  // and not the request.
  SimRig rig;
  RecordingLogger log;
  DeviceClientV3 client(*rig.connection, &log);
  rig.device->Faults().LoseWireReports = {2};  // the first answer
  const auto start = rig.ex.Now();
  auto r =
      rig.Run(KivoV3Retry::SendAsync<OkResponse>(client, SaveConfigRequest{}, milliseconds(300), "SaveConfig", {}));
  (void)r;
  EXPECT_EQ(log.Count("SaveConfig 等响应超时 (attempt 1/2, 300ms)"), 1);
  EXPECT_EQ(rig.device->ReceivedCommands(), (std::vector<std::uint8_t>{0x16, 0x16}));
  EXPECT_EQ(rig.ex.Now() - start, milliseconds(300 + 50 + 80));  // limit, RetryDelay, flash write
}

TEST(RetryWrapperTest, SecondTimeOutSurfacesAsCancellationOfTheLimit) {
  SimRig rig;
  DeviceClientV3 client(*rig.connection);
  // Ten seconds is far beyond the 300 ms limit, so both attempts run out of time.
  rig.device->Faults().AnswerLatency = std::chrono::seconds(10);
  CancellationSource mine;
  try {
    rig.Run(KivoV3Retry::SendAsync<OkResponse>(client, PingRequest{}, milliseconds(300), "Ping", mine.Token()));
    FAIL();
  } catch (const OperationCancelled& e) {
    // The exception must not carry the caller's token. That is how a caller can tell an expired
    // limit from its own cancellation.
    EXPECT_FALSE(e.token == mine.Token());
    EXPECT_FALSE(mine.IsCancellationRequested());
  }
  EXPECT_EQ(rig.device->ReceivedCommands().size(), 2u);
}

// The wrapper must tell the caller's cancellation from its own limit, since both arrive as
// OperationCancelled. Cancelling at 100 ms, far ahead of the 5 s limit, has to end the call at
// that moment with one command sent.
TEST(RetryWrapperTest, NeverRetriesAfterTheCallerCancelled) {
  SimRig rig;
  DeviceClientV3 client(*rig.connection);
  rig.device->Faults().AnswerLatency = std::chrono::seconds(10);
  CancellationSource mine;
  rig.ex.SetTimer(milliseconds(100), [&] { mine.Cancel(); });
  const auto start = rig.ex.Now();
  try {
    rig.Run(KivoV3Retry::SendAsync<OkResponse>(client, PingRequest{}, std::chrono::seconds(5), "Ping", mine.Token()));
    FAIL();
  } catch (const OperationCancelled& e) {
    EXPECT_TRUE(e.token == mine.Token() || mine.IsCancellationRequested());
  }
  EXPECT_EQ(rig.ex.Now() - start, milliseconds(100));
  EXPECT_EQ(rig.device->ReceivedCommands().size(), 1u);
}

TEST(RetryWrapperTest, CancellationDuringARecoverableRetryIsNotRetried) {
  SimRig rig;
  DeviceClientV3 client(*rig.connection);
  rig.device->Faults().SkipAcks = 10;
  CancellationSource mine;
  // Cancel while the model loop drains after the first missing ACK.
  rig.ex.SetTimer(milliseconds(220), [&] { mine.Cancel(); });
  EXPECT_THROW(rig.Run(KivoV3Retry::SendAsync<OkResponse>(client, LedStreamFrameRequest(Rgb(100)),
                                                          std::chrono::seconds(5), "LedFrame", mine.Token())),
               OperationCancelled);
  // The rig's clock starts at zero, so this shows that the call ended at the moment of cancelling,
  // without finishing the drain or starting another attempt.
  EXPECT_EQ(rig.ex.Now(), milliseconds(220));
}

}  // namespace
}  // namespace veltrix::kivo_v3
