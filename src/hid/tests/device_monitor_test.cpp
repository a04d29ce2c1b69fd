/*
 * Tests the parsing of HID_ID and the device changes raised by the simulated bus. The bus calls
 * its watchers on the thread that plugs or unplugs, so the tests compare events right after each
 * call without waiting. Events are checked per hidraw node, in order, including what is filtered
 * out and what happens once the monitor is destroyed.
 */
#include "veltrix/hid/device_monitor.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "veltrix/hid/echo_model.hpp"
#include "veltrix/hid/hid_service.hpp"
#include "veltrix/hid/simulated_backend.hpp"

namespace veltrix::hid {
namespace {

class JsonSink final : public HidEventSink {
 public:
  void Emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(m_);
    events_.push_back({{"event", event}, {"payload", payload}});
  }
  // Empties the list as it returns it, so each check sees just the events since the previous one.
  std::vector<Json> Take() {
    std::lock_guard lock(m_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex m_;
  std::vector<Json> events_;
};

// Builds a descriptor with the wanted number of default interfaces, and so that many nodes. The
// serial follows the product id: 0xF00C gives "M61452".
SimulatedDescriptor Device(std::uint16_t vendorId, std::uint16_t productId, std::size_t interfaces) {
  // Appended rather than "M" + …: g++ 12 at -O3 reports a false overlap (-Wrestrict) for the latter.
  std::string serial = "M";
  serial += std::to_string(productId);
  auto d = EchoDeviceModel::DefaultDescriptor(serial);
  d.vendorId = vendorId;
  d.productId = productId;
  d.interfaces.assign(interfaces, SimulatedInterface{});
  return d;
}

// The expected event names no node, so the two nodes of one keypad yield two equal entries.
Json Change(bool added, std::uint16_t productId) {
  return {{"event", "hid-device-change"},
          {"payload", {{"added", added}, {"vendorId", kKeypadVendorId}, {"productId", productId}}}};
}

TEST(DeviceMonitor, ParsesTheKernelsHidIdProperty) {
  struct Case {
    const char* text;
    std::optional<HidIds> ids;
  } cases[] = {
      {"0003:00005D3E:0000F00C", HidIds{0x5D3E, 0xF00C}},
      {"0005:00005d3e:0000f00a", HidIds{0x5D3E, 0xF00A}},  // Bluetooth, lower case
      {"3:5D3E:F00C", HidIds{0x5D3E, 0xF00C}},
      {"0003:00015D3E:0000F00C", std::nullopt},  // vendor beyond 16 bits
      {"0003:00005D3E", std::nullopt},
      {"0003:00005D3E:0000F00C:1", std::nullopt},
      {"0003::0000F00C", std::nullopt},
      {"0003:5D3G:F00C", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHidId(c.text), c.ids) << c.text;
}

// Every node of a keypad that comes or goes is one event; other vendors are
// not the page's business, and a monitor that is gone reports nothing.
TEST(DeviceMonitor, SimulatedBusRaisesKeypadChangesPerNodeUntilTheMonitorGoes) {
  auto bus = std::make_shared<SimulatedBackend>();
  auto early = bus->AddDevice(std::make_shared<EchoDeviceModel>(Device(kKeypadVendorId, 0xF00A, 1)));
  auto sink = std::make_shared<JsonSink>();
  auto monitor = MakeSimulatedMonitor(bus);
  ForwardKeypadChanges(*monitor, sink);
  EXPECT_TRUE(sink->Take().empty()) << "devices present before the start are not news";

  bus->AddDevice(std::make_shared<EchoDeviceModel>(Device(0x046D, 0xC52B, 1)));
  const auto keypad = bus->AddDevice(std::make_shared<EchoDeviceModel>(Device(kKeypadVendorId, 0xF00C, 2)));
  // Two interfaces give two events, while the device of the other vendor added just before leaves
  // no trace.
  EXPECT_EQ(sink->Take(), (std::vector<Json>{Change(true, 0xF00C), Change(true, 0xF00C)}));

  bus->Unplug(keypad);
  bus->Unplug(keypad);  // already gone: nothing new
  bus->Unplug(early);
  // The second Unplug finds the device absent and returns early, so there are two events for the
  // keypad and one for the single-node device.
  EXPECT_EQ(sink->Take(), (std::vector<Json>{Change(false, 0xF00C), Change(false, 0xF00C), Change(false, 0xF00A)}));

  bus->Plug(keypad);
  EXPECT_EQ(sink->Take(), (std::vector<Json>{Change(true, 0xF00C), Change(true, 0xF00C)}));

  monitor.reset();
  bus->Unplug(keypad);
  EXPECT_TRUE(sink->Take().empty());
}

// A device that reboots into another identity (application to bootloader)
// leaves with its old ids and comes back with its new ones.
TEST(DeviceMonitor, RebootIntoAnotherIdentityReportsBothIds) {
  auto bus = std::make_shared<SimulatedBackend>();
  auto model = std::make_shared<EchoDeviceModel>(Device(kKeypadVendorId, 0xF00C, 1));
  bus->AddDevice(model);
  std::vector<DeviceChange> seen;
  std::mutex m;
  auto monitor = MakeSimulatedMonitor(bus);
  // The first device is already attached here, so it does not count among the events below.
  monitor->Start([&](const DeviceChange& c) {
    std::lock_guard lock(m);
    seen.push_back(c);
  });
  // A model that keeps its link and returns whatever d holds, so the test can change identity
  // between two SetPresent calls.
  struct Relink final : SimulatedDeviceModel {
    SimulatedDescriptor d;
    SimulatedDeviceLink* link = nullptr;
    SimulatedDescriptor Describe() const override { return d; }
    void Attach(SimulatedDeviceLink* l) override { link = l; }
    void Detach() override { link = nullptr; }
    void OnOutputReport(std::size_t, ByteSpan) override {}
  };
  auto unit = std::make_shared<Relink>();
  unit->d = Device(kKeypadVendorId, 0xF00C, 1);
  bus->AddDevice(unit);
  unit->link->SetPresent(false);
  // Changed while absent: SetPresent(true) calls Describe again, whereas the removal before it
  // still used the stored old descriptor.
  unit->d = Device(kKeypadVendorId, 0xF00B, 1);
  unit->link->SetPresent(true);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].added);
  // The echo device attached first holds hidraw0, so this unit gets number 1.
  EXPECT_EQ(seen[0].node, "/dev/hidraw1");
  EXPECT_FALSE(seen[1].added);
  EXPECT_EQ(seen[1].productId, 0xF00C);
  EXPECT_EQ(seen[1].node, "/dev/hidraw1");
  EXPECT_TRUE(seen[2].added);
  EXPECT_EQ(seen[2].productId, 0xF00B);
}

}  // namespace
}  // namespace veltrix::hid
