/*
 * Puts simulated keypads on an in-memory bus and drives them through the host's own layers, at
 * first with raw HID reports and then with operations called by name. A named call goes from the
 * operation table to the device API, over the bridge to the HID service and on to the simulated
 * unit. The helpers spawn it and run the executor until its outcome is in, so the tests read as
 * plain sequential steps. The firmware tests also keep a pointer to the unit and compare its own
 * state with what the device layer reports.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/demo/keypad_models.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/exports/firmware_exports.hpp"
#include "veltrix/exports/kivo_v2_exports.hpp"
#include "veltrix/hid/hid_service.hpp"
#include "veltrix/hid/simulated_backend.hpp"
#include "veltrix/native_bridge/hid_service_bridge.hpp"

namespace veltrix::demo {
namespace {

using namespace std::chrono_literals;

// Hands events from the thread that emits them to the test thread. The mutex guards the queue, and
// events come out in the order they were emitted.
class CollectingSink final : public hid::HidEventSink {
 public:
  void Emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu_);
    // The payload has to be a JSON string, since Next decodes it as base64.
    events_.emplace_back(event, payload.get<std::string>());
    cv_.notify_all();
  }
  std::optional<std::pair<std::string, Bytes>> Next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so an event queued before Next was called is
    // not missed, and a spurious wakeup does not end the wait. An empty result means the time ran
    // out.
    if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
    // The binding copies the pair, so name and text stay valid after the pop.
    auto [name, text] = events_.front();
    events_.pop_front();
    return std::make_pair(name, base64::Decode(text));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> events_;
};

// The firmware simulator answering through the host's real HID service
// threads, as it does behind `veltrix --demo`.
TEST(KeypadModels, SimulatedV3AnswersThroughTheHidService) {
  auto bus = std::make_shared<hid::SimulatedBackend>();
  sim::SimOptions options;
  options.SerialNumber = "DEMO0001";
  // The fixed serial number makes the stable id below predictable. The Orlo keeps the default
  // options and is recognised by its product id alone.
  bus->AddDevice(MakeKivoV3Model(sim::SimModel::KivoV3, options));
  bus->AddDevice(MakeKivoV3Model(sim::SimModel::Orlo));
  auto sink = std::make_shared<CollectingSink>();
  hid::HidService service(bus, sink);

  const Json list = service.ListDevices();
  std::string v3;
  int orlo = 0;
  for (const auto& d : list) {
    if (d["productId"] == sim::kKivoV3ProductId) v3 = d["stableId"].get<std::string>();
    if (d["productId"] == sim::kOrloProductId) ++orlo;
  }
  ASSERT_EQ(v3, "VID_5D3E&PID_F00C&SN_DEMO0001");
  EXPECT_EQ(orlo, 1);

  const auto h = service.OpenSession(v3);
  // The listener starts before the write, so even an immediate answer finds a reader.
  service.StartInputListener(h);
  // Byte 0 is the report ID and stays 0, which leaves 64 bytes for the report. The command is
  // therefore at index 1.
  Bytes ping(65, 0);
  ping[1] = 0x03;  // Ping, no payload
  service.WriteReport(h, base64::Encode(ping));
  auto answer = sink->Next(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "hid-input:" + std::to_string(h));
  // The checks below read up to index 3, so a shorter answer has to end the test here.
  ASSERT_GE(answer->second.size(), 4u);
  EXPECT_EQ(answer->second[0], 0);     // report ID
  EXPECT_NE(answer->second[1], 0x02);  // not a Bad answer
  // The length is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300.
  const std::size_t declared = (answer->second[2] << 8) | answer->second[3];
  EXPECT_GT(declared, 0u);
  service.CloseSession(h);
}

// The V2 family runs as keypad units; the device layer pings each through
// the host service, as the page does behind `veltrix --demo=v2,...`.
TEST(KeypadModels, SimulatedV2FamilyAnswersTheDeviceLayer) {
  auto bus = std::make_shared<hid::SimulatedBackend>();
  bus->AddDevice(MakeKivoV2Model(V2Demo::KivoV2, "DEMOV2"));
  bus->AddDevice(MakeKivoV2Model(V2Demo::KivoV2SeGen2, "DEMOSE2"));
  async::AsioExecutor ex;
  native_bridge::HidServiceBridge bridge(bus, ex);
  exports::DeviceApi api(bridge, ex);
  exports::OperationTable table;
  exports::RegisterSessionExports(table, api);
  exports::RegisterKivoV2Exports(table, api);
  exports::RegisterKivoV2SeGen2Exports(table, api);
  // Makes an asynchronous operation look like a blocking call. The callback writes to locals of
  // this call by reference, so the executor must run until it has fired before the lambda may
  // return.
  auto call = [&](const char* name, Json args) {
    async::Outcome<Json> out;
    bool done = false;
    async::Spawn(table.CallAsync(name, std::move(args)), std::function<void(async::Outcome<Json>)>([&](auto o) {
                   out = std::move(o);
                   done = true;
                 }));
    ex.RunUntil([&] { return done; });
    return out.Get();
  };
  const struct {
    const char* stableId;
    const char* ping;
  } cases[] = {{"VID_5D3E&PID_F004&SN_DEMOV2", "PingKivoV2Async"},
               {"VID_5D3E&PID_F008&SN_DEMOSE2", "PingKivoV2SeGen2Async"}};
  for (const auto& c : cases) {
    const auto h = call("OpenSessionAsync", {c.stableId});
    // The operation returns a JSON string that itself holds JSON text, hence the second parse.
    const auto ping = Json::parse(call(c.ping, {h}).get<std::string>());
    EXPECT_FALSE(ping.empty()) << c.stableId;
    call("CloseSessionAsync", {h});
  }
}

// The device API over the host's HID service on a bus of demo keypads, as the
// page has it behind `veltrix --demo`.
class DemoDeviceApi {
 public:
  explicit DemoDeviceApi(std::shared_ptr<hid::SimulatedBackend> bus)
      : bridge_(std::move(bus), ex_), api_(bridge_, ex_) {
    exports::RegisterSessionExports(table_, api_);
    exports::RegisterKivoV3Exports(table_, api_);
    exports::RegisterFirmwareExports(table_, api_);
  }
  // Blocks until the named operation has finished, running the executor on the calling thread. A
  // name works only if one of the three registrations in the constructor put it in the table.
  Json Call(const std::string& name, Json args) {
    async::Outcome<Json> out;
    bool done = false;
    async::Spawn(table_.CallAsync(name, std::move(args)), std::function<void(async::Outcome<Json>)>([&](auto o) {
                   out = std::move(o);
                   done = true;
                 }));
    ex_.RunUntil([&] { return done; });
    return out.Get();
  }
  // The stable id of the one listed device with `productId`.
  std::string StableId(std::uint16_t productId) {
    // Asks for a new list on each attempt, because a unit that changes role comes back under
    // another product id. The pauses add up to 3 seconds (60 x 50 ms), after which the empty
    // string tells the caller that nothing was found.
    for (int attempt = 0; attempt < 60; ++attempt) {
      for (const auto& d : Json::parse(Call("ListDevicesAsync", Json::array()).get<std::string>())) {
        if (d["productId"] == productId) return d["stableId"].get<std::string>();
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

 private:
  // The order of these members matters: bridge_ is built from ex_, and api_ from both. Destruction
  // runs in reverse, so the executor outlives everything that refers to it.
  async::AsioExecutor ex_;
  native_bridge::HidServiceBridge bridge_;
  exports::DeviceApi api_;
  exports::OperationTable table_;
};

// Waits until the unit's state satisfies `done`; the last state read.
Json WaitForState(DemoKeypad& keypad, const std::function<bool(const Json&)>& done) {
  // Gives up after about 5 seconds (100 x 50 ms) and still returns the last state, so callers must
  // check the result themselves.
  Json state;
  for (int attempt = 0; attempt < 100; ++attempt) {
    state = keypad.State();
    if (done(state)) break;
    std::this_thread::sleep_for(50ms);
  }
  return state;
}

// Every bootloader kind the demo offers lists under its bootloader id, takes
// an image through the device layer's upload for that kind, and then runs
// what was flashed: its model's application, or nothing for another model's.
TEST(KeypadModels, BootloaderDemosRunWhatTheirBootloaderWasGiven) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table read once, in reading order
    BootloaderDemo kind;
    const char* serial;
    std::uint16_t bootloaderId;
    const char* upload;
    std::uint16_t imageId;
    const char* imageName;
    bool hex;
    const char* role;  // after the download
  } cases[] = {
      {BootloaderDemo::KivoV3, "BLV3", 0xF00B, "UploadKivoV3FirmwareAsync", 0xF00C, "Kivo V3", false, "application"},
      {BootloaderDemo::Orlo, "BLOR", 0xF009, "UploadKivoV3FirmwareAsync", 0xF00A, "Orlo", true, "application"},
      {BootloaderDemo::KivoV2, "BLV2", 0xF003, "UploadKivoV3FirmwareAsync", 0xF004, "Kivo V2", false, "application"},
      {BootloaderDemo::KivoV2SeGen1, "BLS1", 0xF005, "UploadKivoV3FirmwareAsync", 0xF006, "Kivo V2 SE", false,
       "application"},
      {BootloaderDemo::KivoV2SeGen2, "BLS2", 0xF007, "UploadKivoV3FirmwareAsync", 0xF008, "Kivo V2 SE", false,
       "application"},
      {BootloaderDemo::LegacyKivoV3, "LGV3", 0xFA00, "UploadLegacyIapFirmwareAsync", 0xF00C, "Kivo V3", true,
       "application"},
      {BootloaderDemo::LegacyOrlo, "LGOR", 0xFA00, "UploadLegacyIapFirmwareAsync", 0xF00A, "Orlo", false,
       "application"},
      {BootloaderDemo::LegacyKivoV2, "LGV2", 0xFE08, "UploadKivoV2IapFirmwareAsync", 0xF004, "Kivo V2", false,
       "application"},
      // A V3 image on the Orlo's legacy bootloader is written, but the unit cannot run it.
      {BootloaderDemo::LegacyOrlo, "LGOX", 0xFA00, "UploadLegacyIapFirmwareAsync", 0xF00C, "Kivo V3", false,
       "bootloader"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    // A new bus for each case keeps the lookup by product id unambiguous, as two of the kinds
    // share 0xFA00.
    auto bus = std::make_shared<hid::SimulatedBackend>();
    auto keypad = MakeBootloaderModel(c.kind, c.serial);
    bus->AddDevice(keypad);
    DemoDeviceApi api(bus);
    // The flash starts out invalid, so a valid one later can only come from the upload.
    const Json before = keypad->State();
    EXPECT_EQ(before["role"], "bootloader");
    EXPECT_EQ(before["productId"], c.bootloaderId);
    EXPECT_EQ(before["flash"]["valid"], false);

    const std::string stableId = api.StableId(c.bootloaderId);
    ASSERT_FALSE(stableId.empty());
    if (c.bootloaderId == 0xFA00) {
      // The legacy application id closes the serial number, as the page reads it.
      const char* tail = c.kind == BootloaderDemo::LegacyKivoV3 ? "FB02" : "FB01";
      EXPECT_EQ(stableId.substr(stableId.size() - 4), tail);
    }
    const Bytes image = DemoFirmwareImage(c.imageId, c.imageName, "2.0.1", std::size_t{64} * 1024, c.hex);
    const auto h = api.Call("OpenSessionAsync", {stableId});
    api.Call(c.upload, {h, base64::Encode(image), c.hex});
    api.Call("CloseSessionAsync", {h});

    // The role alone is not enough to wait for: the last case begins and ends as "bootloader" and
    // would match at once. Valid flash shows that the image has been written.
    const Json after = WaitForState(*keypad, [&](const Json& s) { return s["role"] == c.role && s["flash"]["valid"]; });
    EXPECT_EQ(after["role"], c.role);
    EXPECT_EQ(after["flash"]["productId"], c.imageId);
    EXPECT_EQ(after["flash"]["version"], "2.0.1");
    // The flash names the model the image was built for, while the top-level id is what the unit
    // runs as now. In the last case these are 0xF00C and 0xFA00. The std::string makes the
    // comparison look at the text and not at pointers.
    EXPECT_EQ(after["productId"], std::string(c.role) == "application" ? c.imageId : c.bootloaderId);
  }
}

// The old-firmware V3 reports 1.0.6, so the device layer enters its
// bootloader by erasing; a new image brings it back with the new version.
TEST(KeypadModels, OldFirmwareV3IsUpgradedThroughItsBootloader) {
  auto bus = std::make_shared<hid::SimulatedBackend>();
  sim::SimOptions options;
  options.SerialNumber = "OLD1";
  options.FirmwareVersion = "1.0.6";
  auto keypad = MakeKivoV3Model(sim::SimModel::KivoV3, options);
  bus->AddDevice(keypad);
  DemoDeviceApi api(bus);

  const auto h = api.Call("OpenSessionAsync", {api.StableId(sim::kKivoV3ProductId)});
  const Json ping = Json::parse(api.Call("PingKivoV3Async", {h}).get<std::string>());
  EXPECT_EQ(ping["firmwareVersion"], "1.0.6");
  const Json reboot = Json::parse(api.Call("RebootKivoV3ToBootloaderAsync", {h, "1.0.6", 0}).get<std::string>());
  EXPECT_EQ(reboot["enterCommand"], "EraseFirmware");
  EXPECT_EQ(keypad->State()["flash"]["valid"], false);
  // The reboot already opened a session on the bootloader, so the upload uses this handle and not
  // h.
  const auto bl = reboot["bootloaderSessionHandle"].get<std::int32_t>();
  api.Call("UploadKivoV3FirmwareAsync",
           {bl, base64::Encode(DemoFirmwareImage(0xF00C, "Kivo V3", "1.0.7", 65536, false)), false});
  api.Call("CloseSessionAsync", {bl});

  const Json after = WaitForState(*keypad, [](const Json& s) { return s["role"] == "application"; });
  EXPECT_EQ(after["flash"]["version"], "1.0.7");
  // The new ping reads the version through the device layer, so it confirms that the flashed image
  // is running and not merely stored.
  const auto app = api.Call("OpenSessionAsync", {api.StableId(sim::kKivoV3ProductId)});
  EXPECT_EQ(Json::parse(api.Call("PingKivoV3Async", {app}).get<std::string>())["firmwareVersion"], "1.0.7");
}

TEST(KeypadModels, DemoFirmwareImageRefusesWhatTheBuilderCannotMake) {
  // The sizes and the name miss their limits by one: 0x12F is 303, 1024 * 1024 + 1 is 1048577, and
  // the name has 25 characters.
  const struct {
    std::string version;
    std::size_t size;
    std::string name;
    const char* error;
  } cases[] = {
      {"1.0", 4096, "Kivo V3", "version is major.minor.patch, each 0..255"},
      {"1.0.256", 4096, "Kivo V3", "version is major.minor.patch, each 0..255"},
      {"1.0.7", 0x12F, "Kivo V3", "size is 304..1048576 bytes"},
      {"1.0.7", 1024 * 1024 + 1, "Kivo V3", "size is 304..1048576 bytes"},
      {"1.0.7", 4096, std::string(25, 'x'), "name is at most 24 bytes"},
  };
  for (const auto& c : cases) {
    try {
      DemoFirmwareImage(0xF00C, c.name, c.version, c.size, false);
      // Reached only when the builder accepted the bad input.
      ADD_FAILURE() << c.error;
    } catch (const DemoError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  const Bytes hex = DemoFirmwareImage(0xF00C, "Kivo V3", "1.0.7", 4096, true);
  // The first Intel HEX record sets the upper address half to 0x0800, so data starts at
  // 0x08000000. Its checksum is the two's complement of the byte sum: 02 + 04 + 08 = 0x0E, which
  // gives F2.
  EXPECT_EQ(std::string(hex.begin(), hex.begin() + 15), ":020000040800F2");
}

}  // namespace
}  // namespace veltrix::demo
