/*
 * Checks that the two ways to reach a simulated keypad agree: the demo bus's control surface, and
 * the device layer's exports over the same HID backend. Models() supplies devices with fixed
 * serial numbers, which the session ids in the tests spell out. The tests plug a device in, act on
 * one side and read on the other, while the simulator runs on its own thread. DeviceLayer brings
 * an executor of its own, which runs during Call().
 */
#include "veltrix/demo/demo_bus.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/exports/kivo_v2_exports.hpp"
#include "veltrix/hid/echo_model.hpp"
#include "veltrix/hid/hid_service.hpp"
#include "veltrix/native_bridge/hid_service_bridge.hpp"

namespace veltrix::demo {
namespace {

using namespace std::chrono_literals;

// The serial numbers are fixed, so a model can be plugged in once at a time; a second Plug() of it
// is the duplicate case.
std::map<std::string, DemoBus::Factory> Models() {
  return {
      {"v3",
       [] {
         sim::SimOptions o;
         o.SerialNumber = "V3A";
         return MakeKivoV3Model(sim::SimModel::KivoV3, o);
       }},
      {"orlo",
       [] {
         sim::SimOptions o;
         o.SerialNumber = "ORLOA";
         return MakeKivoV3Model(sim::SimModel::Orlo, o);
       }},
      {"v2-se-gen1", [] { return MakeKivoV2Model(V2Demo::KivoV2SeGen1, "SE1A"); }},
      {"echo", [] { return std::make_shared<hid::EchoDeviceModel>(hid::EchoDeviceModel::DefaultDescriptor("E1")); }},
  };
}

// The page's path to a keypad: the device layer's exports over the host's
// HID service, as in the app.
class DeviceLayer {
 public:
  // ex_ is declared first because the bridge and the api take it when they are built; the table is
  // filled after both exist.
  explicit DeviceLayer(std::shared_ptr<hid::HidBackend> bus) : bridge_(std::move(bus), ex_), api_(bridge_, ex_) {
    exports::RegisterSessionExports(table_, api_);
    exports::RegisterKivoV3Exports(table_, api_);
    exports::RegisterKivoV2Exports(table_, api_);
  }
  // Runs the call to its end on the test's own thread. The callback may capture locals by
  // reference, since RunUntil() is left once done is set, and by then the outcome is in place for
  // Get().
  Json Call(const char* name, Json args) {
    async::Outcome<Json> out;
    bool done = false;
    async::Spawn(table_.CallAsync(name, std::move(args)), std::function<void(async::Outcome<Json>)>([&](auto o) {
                   out = std::move(o);
                   done = true;
                 }));
    ex_.RunUntil([&] { return done; });
    return out.Get();
  }

 private:
  async::AsioExecutor ex_;
  native_bridge::HidServiceBridge bridge_;
  exports::DeviceApi api_;
  exports::OperationTable table_;
};

TEST(DemoBus, PlugsListsAndUnplugsBySerialNumber) {
  DemoBus demo(Models());
  EXPECT_EQ(demo.Plug("v3"), (Json{{"serialNumber", "V3A"}, {"model", "v3"}}));
  demo.Plug("echo");
  EXPECT_EQ(demo.List(),
            (Json::array({{{"serialNumber", "V3A"}, {"model", "v3"}}, {{"serialNumber", "E1"}, {"model", "echo"}}})));
  // The V3 shows its command, stream and keyboard interfaces; the echo one.
  EXPECT_EQ(demo.Backend()->Enumerate().size(), 4u);

  EXPECT_THROW(demo.Plug("v3"), DemoError) << "a second device with the same serial number";
  try {
    demo.Plug("v9");
    ADD_FAILURE() << "v9 plugged";
  } catch (const DemoError& e) {
    // The models come from a std::map, so the message lists them by name and not in the order of
    // Models().
    EXPECT_STREQ(e.what(), "demo model `v9` is not available; available demo models: echo, orlo, v2-se-gen1, v3");
  }
  EXPECT_THROW(demo.Keypad("E1"), DemoError) << "the echo device is no keypad";

  demo.Unplug("V3A");
  // The V3 took all three of its interfaces with it; the echo device's one is left.
  EXPECT_EQ(demo.Backend()->Enumerate().size(), 1u);
  EXPECT_THROW(demo.Keypad("V3A"), DemoError);
  EXPECT_THROW(demo.Unplug("V3A"), DemoError);
  EXPECT_NO_THROW(demo.Plug("v3")) << "its serial number is free again";
}

// What the device layer writes is what the control surface reads back.
TEST(DemoBus, V3StateShowsWhatTheDeviceLayerWrote) {
  DemoBus demo(Models());
  demo.Plug("v3");
  auto keypad = demo.Keypad("V3A");
  const Json fresh = keypad->State();
  EXPECT_EQ(fresh["role"], "application");
  // The baseline: before an edit both configurations are equal, so a later difference comes from
  // the calls below.
  EXPECT_EQ(fresh["workingConfig"], fresh["storedConfig"]);
  EXPECT_EQ(fresh["lastLedFrame"], "");
  EXPECT_EQ(fresh["injectLog"], Json::array());
  ASSERT_EQ(fresh["macros"].size(), 8u);

  DeviceLayer page(demo.Backend());
  // The id names the running application by product id F00C, and its SN part is the serial number
  // the bus lists.
  const Json h = page.Call("OpenSessionAsync", {"VID_5D3E&PID_F00C&SN_V3A"});
  page.Call("SetKivoV3MacroAsync", {h, 2, R"([{"op":4,"arg1":30,"arg2":0}])"});
  page.Call("StartKivoV3LedStreamAsync", {h});
  page.Call("SendKivoV3LedFrameAsync", {h, base64::Encode(Bytes{255, 0, 0, 0, 255, 0})});
  page.Call("SetKivoV3ActiveProfileAsync", {h, 1});

  const Json after = keypad->State();
  // The macro went in as named fields and is held as plain numbers; the fourth, which the call
  // left out, reads 0.
  EXPECT_EQ(after["macros"][2], Json::parse("[[4,30,0,0]]"));
  EXPECT_EQ(after["macros"][1], Json::array());
  EXPECT_EQ(after["injectLog"], Json::array()) << "PC macros are off";
  EXPECT_EQ(after["lastLedFrame"], base64::Encode(Bytes{255, 0, 0, 0, 255, 0}));
  EXPECT_EQ(after["workingConfig"]["cp"], 1);
  // The edit is in the working configuration alone until the save call below stores it.
  EXPECT_EQ(after["storedConfig"]["cp"], 0) << "not saved yet";
  page.Call("SaveKivoV3ConfigAsync", {h});
  const Json saved = keypad->State();
  EXPECT_EQ(saved["storedConfig"], saved["workingConfig"]);
  EXPECT_EQ(saved["storedConfig"]["cp"], 1);
  page.Call("CloseSessionAsync", {h});
}

// A keypad that leaves the bus and comes back (a keyboard rebind, as after a
// mode switch) is listed again, still answers the control surface and, not
// having restarted, still holds its unsaved edits.
TEST(DemoBus, AReenumeratedKeypadComesBackAnswersAndKeepsUnsavedEdits) {
  DemoBus demo(Models());
  demo.Plug("v3");
  DeviceLayer page(demo.Backend());
  const Json h = page.Call("OpenSessionAsync", {"VID_5D3E&PID_F00C&SN_V3A"});
  page.Call("SetKivoV3ActiveProfileAsync", {h, 1});
  page.Call("RebindKivoV3KeyboardAsync", {h});
  const auto listed = [&] { return demo.Backend()->Enumerate().size(); };
  // Generous bounds: the simulated keypad is off the bus for about a second.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (listed() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Waiting for the keypad to go comes first. A wait for its return alone could end at once, as it
  // may still be listed right after the rebind call. Both loops share the ten seconds.
  ASSERT_EQ(listed(), 0u) << "the keypad never left the bus";
  while (listed() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Three again: two firmware interfaces and the keyboard.
  ASSERT_EQ(listed(), 3u) << "the keypad did not come back";
  const Json state = demo.Keypad("V3A")->State();
  EXPECT_EQ(state["role"], "application");
  EXPECT_EQ(state["workingConfig"]["cp"], 1);
  EXPECT_EQ(state["storedConfig"]["cp"], 0);
}

// Travel and encoder moved through the control surface are what the
// firmware reports to the device layer.
TEST(DemoBus, MovedKeysAndEncoderShowInTheDebugSnapshot) {
  DemoBus demo(Models());
  demo.Plug("v3");
  auto keypad = demo.Keypad("V3A");
  // Travel 40 of 100 reads back as 80 below, because the debug data counts in half percents.
  keypad->SetKeyTravel(3, 40);
  keypad->TurnEncoder(-2);
  keypad->SetEncoderButton(true);
  DeviceLayer page(demo.Backend());
  const Json h = page.Call("OpenSessionAsync", {"VID_5D3E&PID_F00C&SN_V3A"});
  const Json debug = Json::parse(page.Call("GetKivoV3DebugAsync", {h, 500}).get<std::string>());
  EXPECT_EQ(debug["hallKeys"][3]["pressPercentage"], 80);  // half-percent units
  EXPECT_EQ(debug["hallKeys"][2]["pressPercentage"], 0);
  // The count wraps in 16 bits: 65536 - 2 = 65534 = 0xFFFE. The negative turn also shows as a
  // counterclockwise press.
  EXPECT_EQ(debug["encoderCount"], 0xFFFE);
  EXPECT_EQ(debug["encoderCcwPressed"], true);
  EXPECT_EQ(debug["encoderButtonPressed"], true);
  page.Call("CloseSessionAsync", {h});

  // The refusals are raised on the simulator thread or before reaching it, and either way the text
  // has to arrive unchanged at the caller.
  struct Case {
    const char* model;
    const char* serial;
    std::function<void(DemoKeypad&)> act;
    const char* text;
  } cases[] = {
      {"v3", "V3A", [](DemoKeypad& k) { k.SetKeyTravel(7, 10); }, "no key 7"},
      {"v3", "V3A", [](DemoKeypad& k) { k.SetKeyTravel(0, 101); }, "travel is 0..100"},
      {"orlo", "ORLOA", [](DemoKeypad& k) { k.TurnEncoder(1); }, "this keypad has no encoder"},
      {"orlo", "ORLOA", [](DemoKeypad& k) { k.Screen(); }, "this keypad has no screen"},
      {"v2-se-gen1", "SE1A", [](DemoKeypad& k) { k.SetKeyTravel(4, 10); }, "no key 4"},  // 3 Hall + 1 side key
      {"v2-se-gen1", "SE1A", [](DemoKeypad& k) { k.SetKeyTravel(0, 201); }, "travel is 0..200"},
      {"v2-se-gen1", "SE1A", [](DemoKeypad& k) { k.SetEncoderButton(true); }, "this keypad has no encoder"},
  };
  // The V3 is still plugged in from above, so its cases need no Plug() here.
  demo.Plug("orlo");
  demo.Plug("v2-se-gen1");
  for (const auto& c : cases) {
    try {
      c.act(*demo.Keypad(c.serial));
      ADD_FAILURE() << c.model << ": no error, expected " << c.text;
    } catch (const DemoError& e) {
      EXPECT_STREQ(e.what(), c.text) << c.model;
    }
  }
  EXPECT_NO_THROW(demo.Keypad("SE1A")->SetKeyTravel(3, 1)) << "the side key";
}

// Screen bands written while the stream is on land in the framebuffer at
// their rows; a band sent while it is off changes nothing.
TEST(DemoBus, ScreenBandsBuildTheFramebuffer) {
  DemoBus demo(Models());
  demo.Plug("v3");
  auto keypad = demo.Keypad("V3A");
  // A fresh framebuffer is all black: 284 * 76 * 2 = 43168 zero bytes.
  ASSERT_EQ(keypad->Screen(), Bytes(std::size_t{kScreenWidth} * kScreenHeight * 2, 0));

  struct NoEvents final : hid::HidEventSink {
    void Emit(const std::string&, const Json&) override {}
  };
  // The page holds the command session; this second service writes raw stream packets, which lets
  // the test choose their bytes.
  auto service = std::make_shared<hid::HidService>(demo.Backend(), std::make_shared<NoEvents>());
  // The last band: rows 72..75, 2272 bytes in three packets of at most 1016.
  auto bandPackets = [](std::uint8_t value) {
    std::vector<Bytes> packets;
    const std::size_t total = std::size_t{4} * kScreenWidth * 2;
    // 2272 bytes give packets of 1016, 1016 and 240 bytes with flags 1, 0 and 2, for first, middle
    // and last.
    for (std::size_t at = 0, seq = 0; at < total; at += 1016, ++seq) {
      const std::size_t n = std::min<std::size_t>(1016, total - at);
      Bytes p(1024, 0);
      p[0] = 0x53;
      p[1] = static_cast<std::uint8_t>((at == 0 ? 1 : 0) | (at + n == total ? 2 : 0));
      p[2] = 72;
      p[4] = 4;
      // Numbers start at 0 on each call. The decoder accepts that, as starting the stream makes it
      // forget the number it expected.
      p[5] = static_cast<std::uint8_t>(seq);
      p[6] = static_cast<std::uint8_t>(n & 0xFF);
      p[7] = static_cast<std::uint8_t>(n >> 8);
      std::fill_n(p.begin() + 8, n, value);
      packets.push_back(p);
    }
    return packets;
  };
  DeviceLayer page(demo.Backend());
  const Json h = page.Call("OpenSessionAsync", {"VID_5D3E&PID_F00C&SN_V3A"});
  const auto stream = service->OpenStreamSession("VID_5D3E&PID_F00C&SN_V3A");
  auto send = [&](std::uint8_t value) {
    Bytes all;
    for (const auto& p : bandPackets(value)) all.insert(all.end(), p.begin(), p.end());
    service->StreamWritePackets(stream, base64::Encode(all), 1024);
  };
  send(0x11);  // stream still off
  page.Call("StartKivoV3ScreenStreamAsync", {h});
  send(0xAB);
  // Writes reach the simulator thread in order, so this read sees them all.
  const Bytes screen = keypad->Screen();
  // Rows 0 to 71 take 72 * 568 = 40896 bytes and stay zero; the 2272 after them are all 0xAB, so
  // nothing of the first send with 0x11 is left.
  const std::size_t lastBand = std::size_t{72} * kScreenWidth * 2;
  EXPECT_EQ(std::count(screen.begin(), screen.begin() + static_cast<std::ptrdiff_t>(lastBand), 0), lastBand);
  EXPECT_EQ(std::count(screen.begin() + static_cast<std::ptrdiff_t>(lastBand), screen.end(), 0xAB),
            static_cast<std::ptrdiff_t>(screen.size() - lastBand));
  // Only the packets of the stream count; a stray one is refused and counted.
  const Json clean = {{"packets", 3},
                      {"bands", 1},
                      {"errors", {{"magic", 0}, {"rows", 0}, {"sequence", 0}, {"length", 0}, {"flags", 0}}}};
  EXPECT_EQ(keypad->State()["screen"], clean);
  // The right length but a first byte of 0x01 where 0x53 belongs, so it fails on the magic before
  // its number or rows are read.
  service->StreamWritePackets(stream, base64::Encode(Bytes(1024, 0x01)), 1024);
  EXPECT_EQ(keypad->State()["screen"]["errors"]["magic"], 1);
  EXPECT_EQ(keypad->Screen(), screen);
  page.Call("CloseSessionAsync", {h});
}

}  // namespace
}  // namespace veltrix::demo
