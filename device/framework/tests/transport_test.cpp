/*
 * Tests the path from the host's text-based HID bridge up to device connections. The first tests
 * put canned texts behind HostBridge to check how it parses listings, builds filters and queues
 * reports for each session. The connection and provider tests run on a simulated rig, where a
 * device can be detached to provoke failures, and check which exception type and text come out.
 * The last part checks how the message for a Bad response is put together from command, code and
 * payload.
 */
#include <gtest/gtest.h>

#include "veltrix/common/base64.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/device/host_bridge.hpp"
#include "veltrix/sim/sim_rig.hpp"

namespace veltrix::device {
namespace {

using async::CancellationSource;
using async::OperationCancelled;
using async::Task;
using sim::SimRig;

// A bridge that only answers listings and requests with canned texts: the
// parsing rules of the adapter are what is under test here.
class TextBridge final : public IHostBridge {
 public:
  std::string list;
  // Tests set this to no value, to an empty text and to "null", which must all read as nothing
  // chosen.
  std::optional<std::string> chosen;
  // Keeps the text exactly as HostBridge built it, so that tests can compare it character by
  // character.
  std::string lastFilters;
  Task<std::string> get_hid_devices() override { co_return list; }
  Task<std::optional<std::string>> request_hid_device(std::string filters) override {
    lastFilters = filters;
    co_return chosen;
  }
  Task<std::int32_t> open_hid_session(std::string) override { co_return 7; }
  Task<void> close_hid_session(std::int32_t) override { co_return; }
  Task<void> write_hid_report(std::int32_t, std::string) override { co_return; }
  // HostBridge registers its callback here, and a test then calls handler itself to play an
  // incoming report.
  void register_global_read_handler(std::function<void(std::int32_t, std::string)> h) override {
    handler = std::move(h);
  }
  std::function<void(std::int32_t, std::string)> handler;
};

TEST(HostBridgeTest, ListingAndRequestTexts) {
  async::ManualExecutor ex;
  TextBridge raw;
  HostBridge host(raw, ex);
  // An empty text is not valid JSON, so it needs handling of its own and must not end in a parse
  // error.
  for (const char* empty : {"", "null", "[]"}) {
    raw.list = empty;
    EXPECT_TRUE(async::RunUntilComplete(ex, host.GetHidDevicesAsync()).empty()) << empty;
  }
  raw.list = R"([{"vendorId":23870,"productId":61452,"productName":"Kivo V3","serialNumber":null,)"
             R"("stableId":"VID_5D3E&PID_F00C&SN_A","maxInputReportLength":65,"maxOutputReportLength":65}])";
  auto list = async::RunUntilComplete(ex, host.GetHidDevicesAsync());
  ASSERT_EQ(list.size(), 1u);
  // The listing gives ids in decimal: 61452 is 0xF00C.
  EXPECT_EQ(list[0].ProductId, 0xF00C);
  // A null serial number becomes an empty string and does not make the whole entry fail.
  EXPECT_EQ(list[0].SerialNumber, "");
  EXPECT_EQ(list[0].MaxInputReportLength, 65);

  for (const std::optional<std::string>& nothing :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"null"}}) {
    raw.chosen = nothing;
    EXPECT_FALSE(async::RunUntilComplete(ex, host.RequestHidDeviceAsync({})).has_value());
  }
  // Has no product name, serial number or report lengths; a device must still be readable without
  // them.
  raw.chosen = R"({"vendorId":23870,"productId":61450,"stableId":"X"})";
  auto chosen = async::RunUntilComplete(ex, host.RequestHidDeviceAsync({BridgeDeviceFilter{0x5D3E, std::nullopt}}));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->StableId, "X");
  EXPECT_EQ(raw.lastFilters, R"([{"vendorId":23870}])");
}

// WebHID matches nothing against a null id, so an absent id is left out.
TEST(HostBridgeTest, FilterTextsOmitAbsentIds) {
  struct Case {
    BridgeDeviceFilter filter;
    const char* text;
  };
  const Case cases[] = {
      {{0x5D3E, 0xF00B}, R"([{"vendorId":23870,"productId":61451}])"},
      {{0x5D3E, std::nullopt}, R"([{"vendorId":23870}])"},
      {{std::nullopt, 0xF00B}, R"([{"productId":61451}])"},
      {{std::nullopt, std::nullopt}, R"([{}])"},
  };
  async::ManualExecutor ex;
  TextBridge raw;
  HostBridge host(raw, ex);
  for (const auto& c : cases) {
    async::RunUntilComplete(ex, host.RequestHidDeviceAsync({c.filter}));
    EXPECT_EQ(raw.lastFilters, c.text);
    // The text reads back into the same filter.
    const auto back = Json::parse(raw.lastFilters).at(0).get<BridgeDeviceFilter>();
    EXPECT_EQ(back.VendorId, c.filter.VendorId) << c.text;
    EXPECT_EQ(back.ProductId, c.filter.ProductId) << c.text;
  }
}

TEST(HostBridgeTest, QueuesReportsPerSessionAndClosingEndsAWaitingRead) {
  async::ManualExecutor ex;
  TextBridge raw;
  HostBridge host(raw, ex);
  const auto h = async::RunUntilComplete(ex, host.OpenHidSessionAsync("X"));
  raw.handler(h, base64::Encode(Bytes{1, 2, 3}));
  raw.handler(h + 1, base64::Encode(Bytes{9}));  // no such session: dropped
  raw.handler(h, "not base64!");                 // undecodable: dropped
  // Of the three reports above only the first was queued, and it comes back decoded from base64.
  EXPECT_EQ(async::RunUntilComplete(ex, host.ReadHidReportAsync(h, {})), (Bytes{1, 2, 3}));

  raw.handler(h, base64::Encode(Bytes{4}));
  // Throws away the queued report {4}. Otherwise the read below would return it at once and not
  // wait.
  host.ResetReadChannel(h);
  // Nothing queued now: the read waits until the session closes.
  bool cancelled = false;
  std::string what;
  // Get rethrows whatever ended the read, so the callback can tell a cancellation from a delivered
  // report.
  async::Spawn(host.ReadHidReportAsync(h, {}), std::function<void(async::Outcome<Bytes>)>([&](auto o) {
                 try {
                   o.Get();
                 } catch (const OperationCancelled& e) {
                   cancelled = true;
                   what = e.what();
                 }
               }));
  ex.RunUntilIdle();
  // All posted work has run and the read has still not been cancelled, so it is closing the
  // session that ends it below.
  EXPECT_FALSE(cancelled);
  async::RunUntilComplete(ex, host.CloseHidSessionAsync(h));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(what, "HID session 已关闭。");

  // A read begun after closing is treated differently from one caught waiting: it is refused with
  // an error that names the session.
  try {
    async::RunUntilComplete(ex, host.ReadHidReportAsync(h, {}));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "会话 " + std::to_string(h) + " 未打开或已关闭，不能 ReadHidReport。");
  }
}

TEST(BridgeConnectionTest, DisposingTwiceClosesTheSessionOnce) {
  SimRig rig;
  // A static_cast does no check at run time, so this relies on the rig having opened a
  // BridgeHidConnection.
  auto* conn = static_cast<BridgeHidConnection*>(rig.connection.get());
  // Read before disposing, because the close count is asked for by this handle afterwards.
  const auto handle = conn->Handle();
  // Two disposals in flight at once, then a third later.
  async::Spawn(conn->DisposeAsync());
  async::Spawn(conn->DisposeAsync());
  rig.ex.RunUntilIdle();
  rig.Run(conn->DisposeAsync());
  // Three disposals must add up to one close, and neither the bridge nor the host may keep
  // anything for the session.
  EXPECT_EQ(rig.bridge.CloseCount(handle), 1);
  EXPECT_EQ(rig.bridge.OpenSessionCount(), 0u);
  EXPECT_EQ(rig.host.OpenQueueCount(), 0u);
  // A disposed connection refuses work at once.
  EXPECT_THROW(rig.Run(conn->WriteAsync(Bytes(65, 0), {})), FatalDeviceErrorException);
}

TEST(BridgeConnectionTest, ReadsCopyAtMostTheBufferAndEmptyReportsReadAsZero) {
  SimRig rig;
  auto* conn = static_cast<BridgeHidConnection*>(rig.connection.get());
  // An empty text decodes to a report of no bytes. It is queued like others and not dropped, so
  // the first read below returns 0.
  rig.host.OnHidReportReceived(conn->Handle(), "");
  rig.host.OnHidReportReceived(conn->Handle(), base64::Encode(Bytes{1, 2, 3, 4}));
  // One byte shorter than the second report, so the read may copy just 1, 2, 3 and must return 3,
  // not 4. The 0xEE filling would show any byte that was not written.
  Bytes buffer(3, 0xEE);
  EXPECT_EQ(rig.Run(rig.connection->ReadAsync(buffer, {})), 0);
  EXPECT_EQ(rig.Run(rig.connection->ReadAsync(buffer, {})), 3);
  EXPECT_EQ(buffer, (Bytes{1, 2, 3}));
}

TEST(BridgeConnectionTest, BridgeFailuresBecomeRecoverableErrorsWithTheBridgeText) {
  SimRig rig;
  rig.device->Detach();  // the node is gone; the session is dead
  try {
    rig.Run(rig.connection->WriteAsync(Bytes(65, 0), {}));
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    const std::string what = e.what();
    // The message joins the connection's own prefix with the bridge's text, so the cause stays
    // visible to whoever catches it.
    EXPECT_NE(what.find("HID write 失败：hid_write: device disconnected (Broken pipe)"), std::string::npos) << what;
    EXPECT_TRUE(e.Inner());
    EXPECT_EQ(e.AttemptCount, 1);
  }
  CancellationSource cancelled;
  cancelled.Cancel();
  // The device is still detached here, yet a token cancelled beforehand must give
  // OperationCancelled and not a device error.
  EXPECT_THROW(rig.Run(rig.connection->ReadAsync(std::span<std::uint8_t>(), cancelled.Token())), OperationCancelled);
}

TEST(BridgeProviderTest, KeepsOneDeviceObjectPerStableIdAndOpenFailuresAreFatal) {
  SimRig rig;
  auto first = rig.Run(rig.provider.GetDevicesAsync());
  auto second = rig.Run(rig.provider.GetDevicesAsync());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // Compares addresses, not contents: a second listing must return the same object for the same
  // stable id.
  EXPECT_EQ(first[0].get(), second[0].get());
  EXPECT_EQ(first[0]->Descriptor().MaxOutputReportLength, 65);
  EXPECT_EQ(first[0]->Descriptor().Manufacturer, "");

  // The device object from the listing is still held, but what it refers to is gone by the time it
  // is opened.
  rig.device->Detach();
  try {
    rig.Run(first[0]->OpenAsync({}));
    FAIL();
  } catch (const FatalDeviceErrorException& e) {
    // A failed open is fatal, unlike the failed write above, which is recoverable.
    const std::string id = rig.device->StableId();
    EXPECT_EQ(std::string(e.what()), "无法打开 HID 设备 " + id + "：找不到 stableId=" + id + " 的协议 collection");
  }
  CancellationSource cancelled;
  cancelled.Cancel();
  // The device is still missing, but the cancelled token takes precedence over the failure to
  // open.
  EXPECT_THROW(rig.Run(first[0]->OpenAsync(cancelled.Token())), OperationCancelled);
}

// One Bad response and the exact message expected for it. An empty extra means the response had no
// payload, and the message then shows the code alone.
struct BadCase {
  std::uint8_t command;
  std::uint8_t code;
  std::optional<Bytes> extra;
  const char* message;
};

class BadResponseMessageTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadResponseMessageTest, NamesCommandCodeAndDetails) {
  const auto& c = GetParam();
  DeviceBadResponseException e(c.command, c.code, c.extra);
  EXPECT_EQ(std::string(e.what()), c.message);
  EXPECT_EQ(e.Command, c.command);
  EXPECT_EQ(e.ErrorCode, c.code);
  EXPECT_EQ(e.ExtraPayload, c.extra);
}

// Command and payload length together pick the layout: for 0x66, five bytes end at total and eight
// add ly, kn and ln. Numbers of several bytes have the low byte first, so 0x10 0x00 is offset=16
// and 0x00 0x08 is total=2048. A payload that fits no layout, such as a single byte for 0x16, is
// shown by its length only.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BadResponseMessageTest,
    ::testing::Values(
        BadCase{0x03, 0x00, std::nullopt, "设备对命令 0x03 返回 Bad (errorCode=0x00)。"},
        BadCase{0x16, 0x01, Bytes{1, 0x34, 0x02}, "设备对命令 0x16 返回 Bad (errorCode=0x01, pi=1, i=52, j=2)。"},
        BadCase{0x66, 0x01, Bytes{7, 0x10, 0x00, 0x00, 0x08},
                "设备对命令 0x66 返回 Bad (errorCode=0x01, qcbor_err=7, offset=16, total=2048)。"},
        BadCase{0x66, 0x01, Bytes{0, 0, 0, 0x80, 0, 2, 10, 4},
                "设备对命令 0x66 返回 Bad (errorCode=0x01, qcbor_err=0, offset=0, total=128, ly=2, kn=10, ln=4)。"},
        BadCase{0x78, 0x03, Bytes{0xAA, 0x55, 0, 0, 0xFF, 0, 0, 0, 0x20, 0, 0, 0, 0x80, 0, 0, 0, 0, 0x40, 0x03, 0x08},
                "设备对命令 0x78 返回 Bad (errorCode=0x03, OBR=0x000055AA, WRP=0x000000FF, STATR=0x00000020, "
                "CTLR=0x00000080, addr=0x08034000)。"},
        BadCase{0x8C, 0x02, Bytes{1, 2}, "设备对命令 0x8C 返回 Bad (errorCode=0x02, [len=2])。"},
        BadCase{0x16, 0x01, Bytes{1}, "设备对命令 0x16 返回 Bad (errorCode=0x01, [len=1])。"}));

}  // namespace
}  // namespace veltrix::device
