/*
 * Drives the session and V3 operations by name against a simulated device and checks both the
 * returned JSON and the bytes the bridge recorded. Tests open a session through the table, pass
 * its handle to later calls and compare results or error texts. The executor's clock is virtual,
 * so waits of seconds or an hour are measured exactly without real delay. Tests of refused
 * arguments compare the bridge's write count before and after, to prove that nothing reached the
 * device.
 */
#include <gtest/gtest.h>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/sim/sim_host_bridge.hpp"
#include "veltrix/testing/api_calls.hpp"

namespace veltrix::exports {
namespace {

using namespace std::chrono_literals;

// The device API over one simulated V3 on virtual time.
struct DeviceApiTest : ::testing::Test, device_testing::ApiCalls<DeviceApiTest> {
  DeviceApiTest() {
    bridge.Attach(device);
    RegisterSessionExports(table, api);
    RegisterKivoV3Exports(table, api);
  }

  std::int32_t Open() { return Call("OpenSessionAsync", {device->StableId()}).get<std::int32_t>(); }

  // Members are built in this order: bridge, device and api take ex, and api also takes bridge, so
  // both must come before their users.
  async::ManualExecutor ex;
  sim::SimHostBridge bridge{ex};
  std::shared_ptr<sim::KivoV3Simulator> device = std::make_shared<sim::KivoV3Simulator>(ex, sim::SimModel::KivoV3);
  DeviceApi api{bridge, ex};
  OperationTable table;
};

TEST_F(DeviceApiTest, ListsOpensAndNeverReusesHandles) {
  const auto list = Json::parse(Call("ListDevicesAsync").get<std::string>());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["stableId"], device->StableId());
  // Pins the number of fields in a listed device; adding or dropping one in the JSON form fails
  // here.
  EXPECT_EQ(list[0].size(), 7u);

  const auto h1 = Open();
  EXPECT_GT(h1, 0);
  Call("CloseSessionAsync", {h1});
  Call("CloseSessionAsync", {h1});  // unknown handles are ignored
  const auto h2 = Open();
  // The first session is closed by now, yet its number isn't handed out again, so a stale handle
  // can't reach the newer session.
  EXPECT_GT(h2, h1);
  EXPECT_EQ(CallError("OpenSessionAsync", {"VID_0000&PID_0000&SN_X"}),
            "找不到 stableId=VID_0000&PID_0000&SN_X 的设备。");
}

TEST_F(DeviceApiTest, UnknownHandleFailsBeforeAnyTraffic) {
  const auto h = Open();
  Call("CloseSessionAsync", {h});
  // Taken after opening and closing, so traffic from those steps doesn't count against the four
  // failing calls.
  const auto writes = bridge.WriteCount();
  for (const char* op :
       {"PingKivoV3Async", "GetKivoV3ConfigAsync", "SaveKivoV3ConfigAsync", "GetKivoV3HallStatusAsync"}) {
    EXPECT_EQ(CallError(op, {h}), "session " + std::to_string(h) + " 未打开。") << op;
  }
  EXPECT_EQ(bridge.WriteCount(), writes);
}

TEST_F(DeviceApiTest, ArgumentRangesAreCheckedBeforeTraffic) {
  const auto h = Open();
  const auto writes = bridge.WriteCount();
  // 256 is the first value that doesn't fit in a byte. The search for the argument's name shows
  // which check refused the call, without pinning the whole message.
  EXPECT_NE(CallError("DeleteKivoV3MacroAsync", {h, 256}).find("macroIndex"), std::string::npos);
  EXPECT_NE(CallError("SetKivoV3ActiveProfileAsync", {h, -1}).find("profile"), std::string::npos);
  EXPECT_NE(CallError("InjectKivoV3HidReportAsync", {h, 300, ""}).find("reportId"), std::string::npos);
  EXPECT_EQ(CallError("SetKivoV3ConfigAsync", {h, "null"}), "configJson 反序列化得到 null。");
  EXPECT_EQ(CallError("SetKivoV3MacroAsync", {h, 0, "null"}), "instructionsJson 反序列化得到 null。");
  EXPECT_EQ(bridge.WriteCount(), writes);
}

TEST_F(DeviceApiTest, ResetMiddlePointTargetIsOmittedOrClamped) {
  const auto h = Open();
  // The target goes out low byte first: 300 is 0x012C, sent as 2C 01, and 70000 is clamped to
  // 65535, sent as FF FF. The closing 02 is the key from "[2]". With -1 the payload is empty, so
  // the key list is left out along with the target.
  const struct {
    int target;
    Bytes payload;  // after report ID, command and length
  } cases[] = {{-1, {}}, {70000, {0xFF, 0xFF, 0x02}}, {300, {0x2C, 0x01, 0x02}}};
  for (const auto& c : cases) {
    Call("ResetKivoV3MiddlePointAsync", {h, c.target, "[2]"});
    const Bytes& w = bridge.Writes().back();
    // The length sits in bytes 2 and 3, high byte first, unlike the target inside the payload. For
    // 300 these bytes are 00 03, so the comparison takes bytes 4 to 6 and ignores whatever follows
    // in the report.
    const std::size_t len = (w[2] << 8) | w[3];
    EXPECT_EQ(Bytes(w.begin() + 4, w.begin() + 4 + static_cast<long>(len)), c.payload) << c.target;
  }
}

TEST_F(DeviceApiTest, KeyIdListsReachTheDevice) {
  const auto h = Open();
  const struct {
    const char* json;
    Bytes payload;
  } cases[] = {{"[0, 1]", {0, 1}}, {"[]", {0xFF}}, {"", {0xFF}}, {"null", {0xFF}}};
  for (const auto& c : cases) {
    Call("SetKivoV3MiddlePointAsync", {h, c.json});
    const Bytes& w = bridge.Writes().back();
    const std::size_t len = (w[2] << 8) | w[3];
    EXPECT_EQ(Bytes(w.begin() + 4, w.begin() + 4 + static_cast<long>(len)), c.payload) << c.json;
  }
  Call("CalibrateKivoV3KeysAsync", {h, "[3]"});
  // 300 doesn't fit in a key's byte, and the error must name the argument that held it.
  EXPECT_NE(CallError("CalibrateKivoV3KeysAsync", {h, "[300]"}).find("keyIdsJson"), std::string::npos);
}

// A time limit beyond what nanoseconds hold must not overflow on its way in:
// it is cut to the longest a JS timer keeps and the call answers as usual.
TEST_F(DeviceApiTest, HugeTimeLimitsAreCutNotOverflowed) {
  const auto h = Open();
  const Json huge = std::int64_t{9'000'000'000'000'000};  // ms; x 10^6 overflows int64 nanoseconds
  EXPECT_TRUE(Json::parse(Call("GetKivoV3DebugAsync", {h, huge}).get<std::string>()).is_object());

  // Index 0 is the report ID, left at zero, which puts the command at index 1 of the 65 bytes.
  Bytes ping(65, 0);
  ping[1] = 0x03;  // Ping
  Call("WriteReportAsync", {h, base64::Encode(ping)});
  const auto t0 = ex.Now();
  EXPECT_FALSE(Call("ReadReportAsync", {h, huge}).get<std::string>().empty());
  // The read must end when the answer arrives; waiting for the cut limit would move the virtual
  // clock far past one second.
  EXPECT_LT(ex.Now() - t0, 1s);
}

// A command sent once ends in the model's time-out on a silent device
// instead of holding the page's command queue for good.
TEST_F(DeviceApiTest, CommandsSentOnceEndOnASilentDevice) {
  const auto h = Open();
  // An hour is far beyond the ten-second limit, so the limit has to be what ends the call.
  device->Faults().AnswerLatency = 1h;
  const auto t0 = ex.Now();
  EXPECT_EQ(CallError("SetKivoV3ActiveProfileAsync", {h, 1}), "SetActiveProfile 等响应超时 (10000ms)，设备未回包。");
  EXPECT_EQ(ex.Now() - t0, 10s);
}

TEST_F(DeviceApiTest, ReadReportWaitsWithoutLimitOnlyForZero) {
  const auto h = Open();
  // Nothing is queued: 100 ms gives the empty text at virtual 100 ms.
  const auto t0 = ex.Now();
  EXPECT_EQ(Call("ReadReportAsync", {h, 100}), "");
  EXPECT_EQ(ex.Now() - t0, 100ms);

  // With 0 the read waits until a report arrives: the answer to a ping written raw.
  Bytes ping(65, 0);
  ping[1] = 0x03;  // Ping
  Call("WriteReportAsync", {h, base64::Encode(ping)});
  const auto report = base64::Decode(Call("ReadReportAsync", {h, 0}).get<std::string>());
  // Guards the two index reads below; a shorter report stops the test here.
  ASSERT_GE(report.size(), 4u);
  EXPECT_EQ(report[0], 0);     // report ID first
  EXPECT_NE(report[1], 0x02);  // an answer, not Bad
}

TEST_F(DeviceApiTest, ImageUploadProgressAndDownload) {
  const auto h = Open();
  EXPECT_EQ(Call("DownloadKivoV3ImageAsync", {h, 0}), "");
  // Before the first upload there is no progress record, and the getter returns JSON null, not
  // text to parse.
  EXPECT_TRUE(table.CallSync("GetKivoV3ImageUploadProgress", Json::array()).is_null());

  Bytes jpeg(1000);
  // The cast keeps the low byte, so i = 37 gives 259 and stores 3. Neighbouring bytes differ by 7,
  // which makes a lost or shifted byte visible in the comparisons below.
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<std::uint8_t>(i * 7);
  Call("UploadKivoV3ImageAsync", {h, base64::Encode(jpeg)});
  const auto done = Json::parse(table.CallSync("GetKivoV3ImageUploadProgress", Json::array()).get<std::string>());
  EXPECT_EQ(done["stage"], "Done");
  EXPECT_EQ(done["total"], 1000);
  EXPECT_EQ(base64::Decode(Call("DownloadKivoV3ImageAsync", {h, 0}).get<std::string>()), jpeg);
  EXPECT_EQ(device->StoredImage(), jpeg);

  // A failing upload leaves no progress record behind.
  device->Detach();
  EXPECT_NE(CallError("UploadKivoV3ImageAsync", {h, base64::Encode(jpeg)}), "no error");
  EXPECT_TRUE(table.CallSync("GetKivoV3ImageUploadProgress", Json::array()).is_null());
}

TEST_F(DeviceApiTest, ConfigurationRoundTripThroughJson) {
  const auto h = Open();
  auto config = Json::parse(Call("GetKivoV3ConfigAsync", {h}).get<std::string>());
  ASSERT_FALSE(config["layers"].empty());
  // One value is changed at each depth: the top level, a layer, and a key inside that layer. A
  // conversion that drops nested data would pass the first check and fail a later one.
  config["sleepTimeout"] = 1234;
  config["layers"][0]["ledBrightness"] = 77;
  config["layers"][0]["keyRtConfigs"][1]["deadZone"] = 9;
  Call("SetKivoV3ConfigAsync", {h, config.dump()});
  Call("SaveKivoV3ConfigAsync", {h});
  const auto again = Json::parse(Call("GetKivoV3ConfigAsync", {h}).get<std::string>());
  EXPECT_EQ(again["sleepTimeout"], 1234);
  EXPECT_EQ(again["layers"][0]["ledBrightness"], 77);
  EXPECT_EQ(again["layers"][0]["keyRtConfigs"][1]["deadZone"], 9);
  // A field the test didn't touch must come back unchanged as well.
  EXPECT_EQ(again["deviceName"], config["deviceName"]);
}

}  // namespace
}  // namespace veltrix::exports
