/*
 * Exercises an in-memory HID bus: device models are added to a SimulatedBackend, enumerated as
 * interfaces with hidraw paths, and opened by path for reads and writes. Models answer writes or
 * push reports themselves, and the reports reach the open handles. The later tests arm faults and
 * stalls on the bus before making the call they should affect. Each test builds its own bus, so
 * node numbers start again from 0.
 */
#include "veltrix/hid/simulated_backend.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "veltrix/hid/echo_model.hpp"

namespace veltrix::hid {
namespace {

using namespace std::chrono_literals;

std::string PathOf(const HidInterfaceInfo& i) { return std::string(i.path.begin(), i.path.end()); }

// Two interfaces per device means each plug-in takes two hidraw nodes, which the node numbers in
// the tests rely on.
SimulatedDescriptor TwoInterfaces(std::string serial) {
  auto d = EchoDeviceModel::DefaultDescriptor(std::move(serial));
  d.interfaces = {{0xFF00, 1}, {0xFF02, 1}};
  return d;
}

TEST(SimulatedBackend, ReappearingDeviceTakesLowestFreeNodesAndOldHandlesStayDead) {
  SimulatedBackend bus;
  auto a = bus.AddDevice(std::make_shared<EchoDeviceModel>(TwoInterfaces("A")));
  bus.AddDevice(std::make_shared<EchoDeviceModel>(TwoInterfaces("B")));
  auto list = bus.Enumerate();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(PathOf(list[0]), "/dev/hidraw0");
  EXPECT_EQ(PathOf(list[3]), "/dev/hidraw3");

  // This handle is kept across the unplug and replug below to show that it does not come back to
  // life.
  auto dev = bus.Open(list[0].path);
  bus.Unplug(a);
  EXPECT_EQ(bus.Enumerate().size(), 2u);
  std::uint8_t buf[65];
  // With a zero timeout a quiet device would give 0 bytes; a missing one throws instead.
  EXPECT_THROW(dev->Read(buf, 0ms), HidError);
  const Bytes report{0, 1};
  EXPECT_THROW(dev->Write(report), HidError);
  EXPECT_THROW(bus.Open(list[0].path), HidError);

  bus.AddDevice(std::make_shared<EchoDeviceModel>(TwoInterfaces("C")));  // takes the freed nodes 0 and 1
  // Nodes 0 to 3 are taken by C and B, so A returns on 4 and 5. The list follows the order in
  // which devices were added, which is why A is still first.
  bus.Plug(a);
  list = bus.Enumerate();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].serialNumber, "A");
  EXPECT_EQ(PathOf(list[0]), "/dev/hidraw4");
  EXPECT_EQ(list[4].serialNumber, "C");
  EXPECT_EQ(PathOf(list[4]), "/dev/hidraw0");
  EXPECT_THROW(dev->Read(buf, 0ms), HidError);  // the old handle belongs to the old plug-in
}

TEST(SimulatedBackend, EchoAnswersOnTheWrittenInterfaceToEveryOpenHandle) {
  SimulatedBackend bus;
  auto id = bus.AddDevice(std::make_shared<EchoDeviceModel>(TwoInterfaces("A")));
  auto list = bus.Enumerate();
  auto h1 = bus.Open(list[0].path);
  auto h2 = bus.Open(list[0].path);
  auto screen = bus.Open(list[1].path);
  const Bytes report{0x00, 0x11, 0x22};
  h1->Write(report);
  std::uint8_t buf[65];
  ASSERT_EQ(h1->Read(buf, 0ms), 3u);
  EXPECT_EQ(Bytes(buf, buf + 3), report);
  // Reading on h1 did not use up the report for h2: each handle receives its own copy.
  ASSERT_EQ(h2->Read(buf, 100ms), 3u);
  EXPECT_EQ(screen->Read(buf, 0ms), 0u);
  EXPECT_EQ(bus.WrittenReports(id, 0), std::vector<Bytes>{report});
  // The count covers the whole device: two handles on the first interface and one on the second.
  // Destroying a handle closes it.
  EXPECT_EQ(bus.OpenHandleCount(id), 3u);
  h2.reset();
  EXPECT_EQ(bus.OpenHandleCount(id), 2u);
}

TEST(SimulatedBackend, ReadWithTimeoutWakesOnLateReport) {
  SimulatedBackend bus;
  auto model = std::make_shared<EchoDeviceModel>(EchoDeviceModel::DefaultDescriptor());
  bus.AddDevice(model);
  auto dev = bus.Open(bus.Enumerate()[0].path);
  // The 50 ms delay lets the main thread normally be waiting in Read before the report arrives.
  std::thread pusher([&] {
    std::this_thread::sleep_for(50ms);
    const Bytes r{0x8D, 0, 0, 7};
    model->Push(0, r);
  });
  std::uint8_t buf[65];
  // The 5000 ms are only an upper limit, as the report should end the wait early. A non-fatal
  // check is used so that join still runs; destroying a joinable thread would end the process.
  EXPECT_EQ(dev->Read(buf, 5000ms), 4u);
  pusher.join();
}

TEST(SimulatedBackend, OneShotFaultsApplyToTheNextCallOnly) {
  SimulatedBackend bus;
  auto id = bus.AddDevice(std::make_shared<EchoDeviceModel>(EchoDeviceModel::DefaultDescriptor()));
  bus.FailNextEnumeration("enumeration failed");
  EXPECT_THROW(bus.Enumerate(), HidError);
  auto list = bus.Enumerate();
  bus.FailNextOpen("Permission denied");
  try {
    bus.Open(list[0].path);
    ADD_FAILURE();
  } catch (const HidError& e) {
    EXPECT_STREQ(e.what(), "Permission denied");
  }
  auto dev = bus.Open(list[0].path);
  // The 1 is the number of writes that still succeed. Unlike the faults above, this one lasts
  // until FailWrites clears it with nullopt.
  bus.FailWriteAfter(id, 1, "broken pipe");
  const Bytes r{0, 1};
  dev->Write(r);
  EXPECT_THROW(dev->Write(r), HidError);
  EXPECT_THROW(dev->Write(r), HidError);
  bus.FailWrites(id, std::nullopt);
  dev->Write(r);
  // Only the first and last of the four writes are recorded; failed ones leave no trace.
  EXPECT_EQ(bus.WrittenReports(id, 0).size(), 2u);
  bus.CrashNextEnumeration();
  EXPECT_THROW(bus.Enumerate(), SimulatedCrash);
}

TEST(SimulatedBackend, StallEndsAfterItsLengthOrOnRelease) {
  SimulatedBackend bus;
  bus.StallNextEnumeration(150ms);
  auto t0 = std::chrono::steady_clock::now();
  bus.Enumerate();
  // Only the lower bound is checked, so a slow machine cannot fail this.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

  bus.StallNextEnumeration(std::chrono::hours(1));
  // Enumerate blocks its caller, so it needs a thread of its own while this one releases it.
  std::thread t([&] { bus.Enumerate(); });
  // Waiting first makes sure the release meets a stall already in progress; the join then shows
  // that the hour was cut short.
  ASSERT_TRUE(bus.WaitForStalledEnumeration(5s));
  bus.ReleaseStalls();
  t.join();
}

}  // namespace
}  // namespace veltrix::hid
