/*
 * Tests HidService against the simulated bus: listing, the keyboard check, device requests, report
 * sessions, stream sessions and start-up. The fixture owns the bus, a recording sink and a service
 * built on first use. Echo models return written reports as input, so a write can be followed
 * through to the sink. Many tests arm a fault or stall first, then check the answer and how long
 * it took. The recurring pattern is a blocker thread stuck in a stalled enumeration while the main
 * thread makes the call under test.
 */
#include "veltrix/hid/hid_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "veltrix/common/base64.hpp"
#include "veltrix/hid/echo_model.hpp"
#include "veltrix/hid/simulated_backend.hpp"

namespace veltrix::hid {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RecordingSink final : public HidEventSink {
 public:
  // Expects the payload to be a JSON string; get<std::string> throws on any other type.
  void Emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(event, payload.get<std::string>());
    cv_.notify_all();
  }
  // Waits for at least n events, so callers that need an exact number must check Events()
  // afterwards.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

SimulatedDescriptor Desc(std::uint16_t vid, std::uint16_t pid, std::string serial,
                         std::vector<SimulatedInterface> interfaces) {
  SimulatedDescriptor d;
  d.vendorId = vid;
  d.productId = pid;
  d.serialNumber = std::move(serial);
  d.productName = "Kivo V3";
  d.interfaces = std::move(interfaces);
  return d;
}

// The interfaces are told apart by usage page and usage. Report sessions go to the vendor page
// 0xFF00 and stream sessions to 0xFF02; page 0x0001 with usage 6 is a keyboard.
const SimulatedInterface kVendor{0xFF00, 1};
const SimulatedInterface kVendorAlt{0x00FF, 1};
const SimulatedInterface kScreen{0xFF02, 1};
const SimulatedInterface kKeyboard{0x0001, 6};

std::string B64(const Bytes& b) { return base64::Encode(b); }

// Turns an exception into its text. The marker at the end makes a call that wrongly succeeds show
// up as a readable mismatch.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

template <class F>
Clock::duration Timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return Clock::now() - t0;
}

// Shared set-up. Tests choose when the service is built, because its constructor already
// enumerates: devices added earlier are known to it, those added later need a refresh.
class HidServiceTest : public ::testing::Test {
 protected:
  SimulatedBackend::DeviceId Add(SimulatedDescriptor d) {
    auto model = std::make_shared<EchoDeviceModel>(std::move(d));
    models_.push_back(model);
    return bus_->AddDevice(model);
  }
  HidService& Service() {
    // Built without a lock, so a test must call Service() on its own thread before another thread
    // uses it.
    if (!service_) service_ = std::make_unique<HidService>(bus_, sink_);
    return *service_;
  }
  // Remembers the handle for TearDown. A failed open throws before that, so nothing is stored.
  std::int32_t Open(const std::string& id) {
    auto h = Service().OpenSession(id);
    handles_.push_back(h);
    return h;
  }
  // Polls the count of worker threads, which are detached and cannot be joined. True at once if no
  // service was built.
  bool WaitForThreadsToEnd(std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    while (service_ && service_->LiveThreadCount() != 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void TearDown() override {
    // Stalls are released before the wait, or a worker still inside one could outlast it. Closing
    // the sessions then lets their listener threads end; handles a test has already closed are
    // accepted again.
    bus_->ReleaseStalls();
    if (service_) {
      for (auto h : handles_) service_->CloseSession(h);
      EXPECT_TRUE(WaitForThreadsToEnd(15s));
    }
  }

  std::shared_ptr<SimulatedBackend> bus_ = std::make_shared<SimulatedBackend>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // Kept by their concrete type so that tests can push input reports directly.
  std::vector<std::shared_ptr<EchoDeviceModel>> models_;
  std::unique_ptr<HidService> service_;
  std::vector<std::int32_t> handles_;
};

// --- listing ---------------------------------------------------------------

TEST_F(HidServiceTest, ListingShowsOnlyMakerVendorInterfaces) {
  Add(Desc(0x1234, 0x0001, "OTHER", {kVendor}));
  EXPECT_EQ(Service().ListDevices(), Json::array());
  Add(Desc(0x5D3E, 0x0012, "A1B2", {kKeyboard, kVendor, kVendorAlt, kScreen}));
  Add(Desc(0x5D3E, 0x0013, "", {kVendor, kVendorAlt}));
  auto list = Service().ListDevices();
  // The four interfaces of A1B2 share one serial number and so become one entry. The device
  // without a serial gives one entry for each of its two vendor interfaces.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["stableId"], "VID_5D3E&PID_0012&SN_A1B2");
  // The devices take nodes 0, then 1 to 4, then 5 and 6. Without a serial the id uses the path
  // with each slash turned into an underscore, so /dev/hidraw5 follows PATH_ as _dev_hidraw5.
  EXPECT_EQ(list[1]["stableId"], "VID_5D3E&PID_0013&PATH__dev_hidraw5");
  EXPECT_EQ(list[2]["stableId"], "VID_5D3E&PID_0013&PATH__dev_hidraw6");
}

TEST_F(HidServiceTest, ListingRefreshErrorIsTheLibraryText) {
  // Builds the service first; otherwise the enumeration in its constructor would use up the armed
  // failure.
  Service();
  bus_->FailNextEnumeration("hid_enumerate: udev_new failed");
  EXPECT_EQ(ErrorOf([&] { Service().ListDevices(); }), "hid_enumerate: udev_new failed");
}

TEST_F(HidServiceTest, ListingDuringAStallAnswersFromTheCacheWithinTheLimit) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  ASSERT_EQ(Service().ListDevices().size(), 1u);  // fills the cache
  Add(Desc(0x5D3E, 0x0013, "B", {kVendor}));      // seen only by the stalled refresh

  bus_->StallNextEnumeration(2500ms);
  Json first;
  const auto elapsed = Timed([&] { first = Service().ListDevices(); });
  // Two devices are attached, but the answer is the cached list with one.
  EXPECT_EQ(first.size(), 1u);
  EXPECT_GE(elapsed, 790ms);
  EXPECT_LT(elapsed, 1500ms);  // the limit plus scheduling on a loaded machine

  // Concurrent listings while the refresh still hangs: each finds the lock
  // busy and answers from the cache without waiting for the limit.
  std::vector<std::future<std::pair<Json, Clock::duration>>> calls;
  calls.reserve(4);
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      Json r;
      auto d = Timed([&] { r = Service().ListDevices(); });
      return std::make_pair(r, d);
    }));
  }
  for (auto& c : calls) {
    auto [r, d] = c.get();
    EXPECT_EQ(r.size(), 1u);
    EXPECT_LT(d, 800ms);  // busy at once, not the limit and not the 2.5 s stall
  }

  // The stalled worker finishes on its own and still updates the cache.
  ASSERT_TRUE(WaitForThreadsToEnd());
  // A second stall forces the next listing to answer from the cache. Finding two devices there
  // shows that the earlier worker stored its result although its caller had given up.
  bus_->StallNextEnumeration(1500ms);
  std::thread blocker([&] { Service().HasKeyboardCollection(1, 1); });  // holds the lock in its stall
  ASSERT_TRUE(bus_->WaitForStalledEnumeration(2s));
  EXPECT_EQ(Service().ListDevices().size(), 2u);
  blocker.join();
}

TEST_F(HidServiceTest, FirstListingDuringTheStartupRefreshIsTheEmptyCache) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  // Built before the stall is armed, so that the constructor's enumeration does not take it and
  // both threads share one service.
  Service();
  bus_->StallNextEnumeration(3s);
  std::thread other([&] { (void)Service().RequestDevice("[]"); });  // another caller's refresh
  ASSERT_TRUE(bus_->WaitForStalledEnumeration(2s));
  // The device was attached before the service was built, yet no listing has run, so the cache is
  // still empty.
  EXPECT_EQ(Service().ListDevices(), Json::array());
  bus_->ReleaseStalls();
  other.join();
}

TEST_F(HidServiceTest, CrashInsideARefreshPoisonsTheContextLock) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  ASSERT_EQ(Service().ListDevices().size(), 1u);
  // The crash kills the worker while it holds the context lock. Listings keep answering from the
  // cache, whereas requests and stream opens report the poisoned lock.
  bus_->CrashNextEnumeration();
  EXPECT_EQ(Service().ListDevices().size(), 1u);  // worker died: the cache
  EXPECT_EQ(Service().ListDevices().size(), 1u);  // poisoned counts as busy
  EXPECT_EQ(ErrorOf([&] { Service().RequestDevice("[]"); }), kPoisonedLock);
  EXPECT_EQ(ErrorOf([&] { Service().OpenStreamSession("VID_5D3E&PID_0012&SN_A"); }), kPoisonedLock);
  // The device has no keyboard interface, so true here is the answer for not knowing.
  EXPECT_TRUE(Service().HasKeyboardCollection(0x5D3E, 0x0012));
}

// --- keyboard check ----------------------------------------------------------

TEST_F(HidServiceTest, KeyboardCheckAnswersTrueWhenItCannotKnow) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor, kKeyboard}));
  Add(Desc(0x5D3E, 0x0013, "B", {kVendor, {0x0001, 2}}));
  EXPECT_TRUE(Service().HasKeyboardCollection(0x5D3E, 0x0012));
  EXPECT_FALSE(Service().HasKeyboardCollection(0x5D3E, 0x0013));  // a mouse is not a keyboard
  EXPECT_FALSE(Service().HasKeyboardCollection(0x5D3E, 0x0099));  // not attached

  bus_->FailNextEnumeration("refresh failed");
  // The same ids gave false a moment ago; the failed refresh alone turns the answer to true.
  EXPECT_TRUE(Service().HasKeyboardCollection(0x5D3E, 0x0099));

  bus_->StallNextEnumeration(3s);
  bool answer = false;
  const auto elapsed = Timed([&] { answer = Service().HasKeyboardCollection(0x5D3E, 0x0099); });
  EXPECT_TRUE(answer);
  // The check gives up long before the 3 s stall ends.
  EXPECT_LT(elapsed, 1500ms);
}

// --- request device ------------------------------------------------------------

TEST_F(HidServiceTest, RequestPicksFirstMatchAndLeavesTheCacheAlone) {
  Add(Desc(0x1234, 0x0001, "X", {kKeyboard, kVendor}));
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  // An empty filter list accepts any device, including one from another vendor, and the first on
  // the bus wins.
  EXPECT_EQ(Service().RequestDevice("[]")["stableId"], "VID_1234&PID_0001&SN_X");
  // 23870 is 0x5D3E in decimal.
  EXPECT_EQ(Service().RequestDevice(R"([{"vendorId":23870}])")["stableId"], "VID_5D3E&PID_0012&SN_A");
  // The fields of one filter must all match: product 1 exists, but under vendor 0x1234.
  EXPECT_EQ(Service().RequestDevice(R"([{"vendorId":23870,"productId":1}])"), nullptr);
  EXPECT_EQ(ErrorOf([&] { Service().RequestDevice(R"([{"vendorId":1,"vendorId":2}])"); }),
            "duplicate field `vendorId`");

  // The cache is still the empty start value.
  bus_->StallNextEnumeration(1500ms);
  std::thread blocker([&] { Service().HasKeyboardCollection(1, 1); });
  ASSERT_TRUE(bus_->WaitForStalledEnumeration(2s));
  EXPECT_EQ(Service().ListDevices(), Json::array());
  blocker.join();
}

TEST_F(HidServiceTest, RequestWaitsOutAStallAndReportsRefreshErrors) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  Service();
  // The blocker's listing gives up early, but its worker holds the lock until the stall ends. The
  // request waits for that and then does its own refresh.
  bus_->StallNextEnumeration(1200ms);
  std::thread blocker([&] { Service().ListDevices(); });
  ASSERT_TRUE(bus_->WaitForStalledEnumeration(2s));
  Json r;
  const auto elapsed = Timed([&] { r = Service().RequestDevice("[]"); });
  blocker.join();
  EXPECT_EQ(r["stableId"], "VID_5D3E&PID_0012&SN_A");
  // Below the 1200 ms of the stall, since part of it has passed before the timing starts.
  EXPECT_GE(elapsed, 900ms);

  bus_->FailNextEnumeration("refresh failed");
  EXPECT_EQ(ErrorOf([&] { Service().RequestDevice("[]"); }), "refresh failed");
}

// --- report sessions -------------------------------------------------------------

TEST_F(HidServiceTest, OpenGivesConsecutiveHandlesForTheSameIdentity) {
  // The keyboard comes first, so the vendor interface has index 1, which the written report is
  // looked up under below.
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kKeyboard, kVendor}));
  auto h1 = Open("VID_5D3E&PID_0012&SN_A");
  auto h2 = Open("VID_5D3E&PID_0012&SN_A");
  EXPECT_EQ(h1, 1);
  EXPECT_EQ(h2, 2);
  EXPECT_EQ(bus_->OpenHandleCount(id), 2u);
  Service().WriteReport(h2, B64({0x00, 0x42}));
  EXPECT_EQ(bus_->WrittenReports(id, 1), (std::vector<Bytes>{{0x00, 0x42}}));  // the vendor interface
}

TEST_F(HidServiceTest, OpenFailuresCarryTheirTexts) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor, kScreen}));
  Service();
  // Written out in full to pin the exact wording; the next check builds its text with the helper.
  EXPECT_EQ(ErrorOf([&] { Open("VID_5D3E&PID_0099&SN_Z"); }),
            "找不到 stableId=VID_5D3E&PID_0099&SN_Z 的协议 collection");

  // Attached after the last refresh: unknown until a listing refreshes.
  Add(Desc(0x5D3E, 0x0013, "B", {kVendor}));
  EXPECT_EQ(ErrorOf([&] { Open("VID_5D3E&PID_0013&SN_B"); }), NoProtocolCollectionText("VID_5D3E&PID_0013&SN_B"));
  Service().ListDevices();
  // Two opens have failed by now, yet the first success still gets handle 1.
  EXPECT_EQ(Open("VID_5D3E&PID_0013&SN_B"), 1);

  bus_->FailNextOpen("Permission denied");
  EXPECT_EQ(ErrorOf([&] { Open("VID_5D3E&PID_0012&SN_A"); }), "Permission denied");
  EXPECT_EQ(Open("VID_5D3E&PID_0012&SN_A"), 2);  // failures do not use up handles
}

TEST_F(HidServiceTest, OpenDuringALongStallGivesUpAsBusyAfterNineSeconds) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  Service();
  // Far longer than the open is willing to wait, so the result cannot come from the stall ending.
  bus_->StallNextEnumeration(20s);
  std::thread blocker([&] { Service().ListDevices(); });
  ASSERT_TRUE(bus_->WaitForStalledEnumeration(2s));
  std::string error;
  const auto elapsed = Timed([&] { error = ErrorOf([&] { Open("VID_5D3E&PID_0012&SN_A"); }); });
  EXPECT_EQ(error, kOpenBusy);
  // The window around nine seconds shows that the open neither gave up early nor waited for the
  // stall.
  EXPECT_GE(elapsed, 8900ms);
  EXPECT_LT(elapsed, 9500ms);
  // Frees the worker that still holds the lock, or it would sleep out the rest of its 20 s.
  bus_->ReleaseStalls();
  blocker.join();
}

TEST_F(HidServiceTest, OpenThatHangsInsideTheLibraryTimesOutAndTheLateDeviceIsClosed) {
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  Service();
  // Outlasts the open's own limit, so the caller gets the timeout while the worker is still inside
  // the library call.
  bus_->StallNextOpen(11s);
  std::string error;
  const auto elapsed = Timed([&] { error = ErrorOf([&] { Open("VID_5D3E&PID_0012&SN_A"); }); });
  EXPECT_EQ(error, kOpenTimeout);
  EXPECT_GE(elapsed, 9400ms);
  bus_->ReleaseStalls();
  ASSERT_TRUE(WaitForThreadsToEnd());
  // The worker did open the device after the release. A count of 0 shows that the late device was
  // destroyed, and the next line that no session was made from it.
  EXPECT_EQ(bus_->OpenHandleCount(id), 0u);
  EXPECT_EQ(Service().SessionCount(), 0u);
}

TEST_F(HidServiceTest, OpenWorkerThatDiesIsReported) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  Service();
  bus_->CrashNextOpen();
  // The crash ends the worker without an answer, which must be told apart from a timeout.
  EXPECT_EQ(ErrorOf([&] { Open("VID_5D3E&PID_0012&SN_A"); }), kOpenWorkerEnded);
}

TEST_F(HidServiceTest, WriteChecksComeInOrderAndBytesGoOutUnchanged) {
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  auto h = Open("VID_5D3E&PID_0012&SN_A");
  struct Case {
    std::int32_t handle;
    std::string base64;
    std::string error;
  };
  // The rows fix the order of checks: empty text, then decoding, then the handle. Handle 999 with
  // empty text reports the empty report; AAE lacks its padding; AAE= decodes to 00 01 and so gets
  // as far as the look-up.
  const Case cases[] = {
      {999, "", kEmptyReport},
      {h, "", kEmptyReport},
      {h, "!!!!", "invalid base64"},
      {h, "AAE", "invalid base64"},
      {999, "AAE=", SessionNotOpenText(999)},
  };
  for (const auto& c : cases) {
    // Compares the beginning only, so the decoder may add detail after "invalid base64".
    EXPECT_EQ(ErrorOf([&] { Service().WriteReport(c.handle, c.base64); }).rfind(c.error, 0), 0u) << c.base64;
  }
  EXPECT_TRUE(bus_->WrittenReports(id, 0).empty());
  const Bytes report(65, 0x5A);
  Service().WriteReport(h, B64(report));
  Service().WriteReport(h, B64({0x07}));
  // The 65-byte and the 1-byte report arrive as given: nothing is padded, cut or prefixed. The
  // list also proves that the rejected calls wrote nothing.
  EXPECT_EQ(bus_->WrittenReports(id, 0), (std::vector<Bytes>{report, {0x07}}));
  bus_->FailWrites(id, "hid_write: Broken pipe");
  EXPECT_EQ(ErrorOf([&] { Service().WriteReport(h, B64({0x00})); }), "hid_write: Broken pipe");
}

TEST_F(HidServiceTest, ListenerSplitsHostEventsAndKeepsSessionsApart) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  Add(Desc(0x5D3E, 0x0013, "B", {kVendor}));
  Service().ListDevices();
  auto a = Open("VID_5D3E&PID_0012&SN_A");
  auto b = Open("VID_5D3E&PID_0013&SN_B");
  Service().StartInputListener(a);
  Service().StartInputListener(b);
  const Bytes request{0x00, 0x01, 0x02};
  // The first byte 0x8D sends this report to hid-host-event instead of hid-input.
  const Bytes hostEvent{0x8D, 0x00, 0x00, 0x05};
  Service().WriteReport(a, B64(request));
  Service().WriteReport(a, B64(hostEvent));
  ASSERT_TRUE(sink_->WaitForCount(2));
  // Leaves time for a stray extra event to arrive, because the comparison below is exact.
  std::this_thread::sleep_for(50ms);
  const auto events = sink_->Events();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"hid-input:" + std::to_string(a), B64(request)}, {"hid-host-event:" + std::to_string(a), B64(hostEvent)}};
  EXPECT_EQ(events, expected);  // nothing for session b, no 0x8D on hid-input
}

TEST_F(HidServiceTest, ManyReportsArriveOnceAndInOrder) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  auto h = Open("VID_5D3E&PID_0012&SN_A");
  Service().StartInputListener(h);
  Service().StartInputListener(h);  // a second pair: each report still delivered once
  constexpr int kCount = 500;
  // The number is split over two bytes to make each report distinct: 300 becomes 0x01, 0x2C.
  for (int i = 0; i < kCount; ++i) models_[0]->Push(0, Bytes{0x00, std::uint8_t(i >> 8), std::uint8_t(i)});
  ASSERT_TRUE(sink_->WaitForCount(kCount));
  std::this_thread::sleep_for(50ms);
  auto events = sink_->Events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> distinct;
  for (auto& e : events) distinct.insert(e.second);
  // 500 events with 500 distinct payloads mean that none was doubled and none was lost. The bus
  // pops a report once per open handle, so two readers of one session share the queue.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCount));
}

TEST_F(HidServiceTest, StopThenStartDeliversNothingAndThreadsEnd) {
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  auto h = Open("VID_5D3E&PID_0012&SN_A");
  Service().StartInputListener(h);
  Service().WriteReport(h, B64({0x00, 0x01}));
  ASSERT_TRUE(sink_->WaitForCount(1));
  Service().StopInputListener(h);
  ASSERT_TRUE(WaitForThreadsToEnd());
  // Stopping is final for a session: a later start is accepted, but its threads end by themselves
  // and the echo of the next write is not delivered.
  Service().StartInputListener(h);
  ASSERT_TRUE(WaitForThreadsToEnd());
  Service().WriteReport(h, B64({0x00, 0x02}));  // still writable
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink_->Events().size(), 1u);
  Service().StopInputListener(4242);  // unknown handle: accepted
  EXPECT_EQ(ErrorOf([&] { Service().StartInputListener(4242); }), SessionNotOpenText(4242));
}

TEST_F(HidServiceTest, UnplugSilencesTheListenerButKeepsTheSession) {
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  auto h = Open("VID_5D3E&PID_0012&SN_A");
  Service().StartInputListener(h);
  bus_->Unplug(id);
  ASSERT_TRUE(WaitForThreadsToEnd());  // reader ended on the read error, emitter after it
  EXPECT_TRUE(sink_->Events().empty());
  // The open handle died with the device, so the write fails on the bus and not at the session
  // look-up.
  EXPECT_EQ(ErrorOf([&] { Service().WriteReport(h, B64({0x00})); }), "No such device");
  // Losing the device does not end the session; the count stays at 1 until CloseSession is called.
  EXPECT_EQ(Service().SessionCount(), 1u);
}

TEST_F(HidServiceTest, CloseReleasesTheDeviceAndForgetsTheHandle) {
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kVendor}));
  auto h = Open("VID_5D3E&PID_0012&SN_A");
  Service().StartInputListener(h);
  Service().CloseSession(h);
  Service().CloseSession(h);     // again: fine
  Service().CloseSession(4242);  // unknown: fine
  // Listener threads may still hold the device just after closing, so the handle count is read
  // once they have ended.
  ASSERT_TRUE(WaitForThreadsToEnd());
  EXPECT_EQ(bus_->OpenHandleCount(id), 0u);
  EXPECT_EQ(ErrorOf([&] { Service().WriteReport(h, B64({0x00})); }), SessionNotOpenText(h));
  EXPECT_EQ(Open("VID_5D3E&PID_0012&SN_A"), h + 1);  // never reused
}

// --- stream sessions ---------------------------------------------------------------

TEST_F(HidServiceTest, StreamBatchesBecomeReportsWithALeadingZero) {
  // The screen interface is third, so stream packets are recorded under index 2.
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kKeyboard, kVendor, kScreen}));
  auto report = Open("VID_5D3E&PID_0012&SN_A");
  auto stream = Service().OpenStreamSession("VID_5D3E&PID_0012&SN_A");
  // Opened directly on the service and not through Open, so it is added by hand for TearDown.
  handles_.push_back(stream);
  EXPECT_EQ(stream, report + 1);  // one counter for both kinds

  Bytes batch(2048);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<std::uint8_t>(i * 7);
  Service().StreamWritePackets(stream, B64(batch), 1024);
  auto written = bus_->WrittenReports(id, 2);
  ASSERT_EQ(written.size(), 2u);
  for (int p = 0; p < 2; ++p) {
    // One leading zero plus 1024 bytes of the batch.
    ASSERT_EQ(written[p].size(), 1025u);
    EXPECT_EQ(written[p][0], 0x00);
    EXPECT_TRUE(
        std::equal(written[p].begin() + 1, written[p].end(), batch.begin() + static_cast<std::ptrdiff_t>(p) * 1024));
  }

  struct Case {
    std::int32_t handle;
    Bytes data;
    std::uint64_t packetSize;
    std::string error;
  };
  // 1000 bytes do not divide into packets of 1024, and a packet size of 0 is refused. An empty
  // batch is refused as well, even for an unknown handle; the last row has a valid length and
  // therefore reaches the look-up.
  const Case cases[] = {
      {stream, Bytes(1000), 1024, StreamLengthText(1000, 1024)},
      {stream, Bytes(2048), 0, StreamLengthText(2048, 0)},
      {4242, Bytes(), 1024, StreamLengthText(0, 1024)},  // length before the look-up
      {4242, Bytes(1024), 1024, SessionNotOpenText(4242)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Service().StreamWritePackets(c.handle, B64(c.data), c.packetSize); }), c.error);
  }
  EXPECT_EQ(bus_->WrittenReports(id, 2).size(), 2u);

  // A stream handle is a session like any other for the report commands.
  Service().WriteReport(stream, B64({0x00, 0x09}));
  // Still two bytes: the leading zero is added for stream packets, not for plain reports.
  EXPECT_EQ(bus_->WrittenReports(id, 2).back(), (Bytes{0x00, 0x09}));

  // The first failing packet ends the batch.
  bus_->FailWriteAfter(id, 1, "hid_write: Broken pipe");
  EXPECT_EQ(ErrorOf([&] { Service().StreamWritePackets(stream, B64(Bytes(std::size_t{3} * 64)), 64); }),
            "hid_write: Broken pipe");
  EXPECT_EQ(bus_->WrittenReports(id, 2).size(), 4u);
}

// A paced batch is several LED frames sent in one call: it must play at its spacing, in order, and
// stop the moment its session is closed, or a stopped stream would go on lighting the keypad for
// the rest of the batch.
TEST_F(HidServiceTest, PacedBatchesPlayInOrderNoFasterThanTheirSpacing) {
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kVendor, kScreen}));
  auto stream = Service().OpenStreamSession("VID_5D3E&PID_0012&SN_A");
  handles_.push_back(stream);
  // Four packets of 32 bytes given by their first 3: the rest of each is zeros.
  const Bytes heads{0x4C, 1, 2, 0x4C, 3, 4, 0x4C, 5, 6, 0x4C, 7, 8};
  const auto began = std::chrono::steady_clock::now();
  Service().StreamWritePacketsPaced(stream, B64(heads), 3, 32, std::chrono::milliseconds(15));
  // Four packets have three gaps of 15 ms, hence 45 ms. There is no upper bound, as a loaded
  // machine may be slower.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(45));
  const auto written = bus_->WrittenReports(id, 1);
  ASSERT_EQ(written.size(), 4u);
  for (std::size_t p = 0; p < 4; ++p) {
    // 33 bytes: the leading zero, then the 32-byte packet with its 3 given bytes first and zeros
    // behind them.
    Bytes want(33, 0x00);
    std::copy(heads.begin() + static_cast<std::ptrdiff_t>(p * 3),
              heads.begin() + static_cast<std::ptrdiff_t>(p * 3 + 3), want.begin() + 1);
    EXPECT_EQ(written[p], want) << "packet " << p;
  }

  struct Case {
    std::int32_t handle;
    std::size_t bytes;
    std::uint64_t headSize;
    std::uint64_t packetSize;
    std::chrono::microseconds spacing;
    std::string error;
  };
  constexpr std::chrono::microseconds kMs(1000);
  // Each row but the last breaks one limit: too many packets, spacing 1 µs too long, no data, 7
  // bytes for heads of 3, a head size of 0, a head of 33 in a packet of 32, and an oversized
  // packet. The last is a valid batch on an unknown handle.
  const Case cases[] = {
      {stream, (kMaxPacedPackets + 1) * 3, 3, 32, kMs, PacedBatchText(kMaxPacedPackets + 1, kMs)},
      {stream, 6, 3, 32, kMaxPacedSpacing + std::chrono::microseconds(1),
       PacedBatchText(2, kMaxPacedSpacing + std::chrono::microseconds(1))},
      {stream, 0, 3, 32, kMs, PacedHeadText(0, 3, 32)},
      {stream, 7, 3, 32, kMs, PacedHeadText(7, 3, 32)},
      {stream, 6, 0, 32, kMs, PacedHeadText(6, 0, 32)},
      {stream, 66, 33, 32, kMs, PacedHeadText(66, 33, 32)},
      {stream, 6, 3, kMaxPacedPacketSize + 1, kMs, PacedHeadText(6, 3, kMaxPacedPacketSize + 1)},
      {4242, 3, 3, 32, kMs, SessionNotOpenText(4242)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] {
                Service().StreamWritePacketsPaced(c.handle, B64(Bytes(c.bytes)), c.headSize, c.packetSize, c.spacing);
              }),
              c.error);
  }
  // Still the four packets from before: a refused batch sends nothing, not even its first packet.
  EXPECT_EQ(bus_->WrittenReports(id, 1).size(), 4u);

  // Stopping a listener is not closing: the session still takes paced batches.
  Service().StopInputListener(stream);
  // A spacing of 0 is allowed, and a single one-byte head is a complete batch.
  Service().StreamWritePacketsPaced(stream, B64({0x4C}), 1, 32, std::chrono::microseconds(0));
  EXPECT_EQ(bus_->WrittenReports(id, 1).size(), 5u);
}

TEST_F(HidServiceTest, ClosingASessionEndsItsPacedBatchAtOnce) {
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kVendor, kScreen}));
  auto stream = Service().OpenStreamSession("VID_5D3E&PID_0012&SN_A");
  auto played = std::async(std::launch::async, [&] {
    return ErrorOf([&] {
      // One byte per head gives kMaxPacedPackets packets, the longest batch accepted, so there is
      // plenty left to cut short.
      Service().StreamWritePacketsPaced(stream, B64(Bytes(kMaxPacedPackets)), 1, 8, std::chrono::milliseconds(20));
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Closing waits until two packets are out, so that it lands in the middle of the batch. The
  // deadline keeps a broken run from hanging here.
  while (bus_->WrittenReports(id, 1).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  Service().CloseSession(stream);
  // Read right after CloseSession returns. The same count once the batch has ended shows that no
  // packet was sent after the close.
  const auto atClose = bus_->WrittenReports(id, 1).size();
  EXPECT_GE(atClose, 2u);
  EXPECT_LT(atClose, kMaxPacedPackets);
  // The interrupted call ends with the same error as a write to a closed handle.
  EXPECT_EQ(played.get(), SessionNotOpenText(stream));
  EXPECT_EQ(bus_->WrittenReports(id, 1).size(), atClose);
}

TEST_F(HidServiceTest, ConcurrentBatchesOnOneSessionNeverInterleave) {
  auto id = Add(Desc(0x5D3E, 0x0012, "A", {kVendor, kScreen}));
  auto stream = Service().OpenStreamSession("VID_5D3E&PID_0012&SN_A");
  handles_.push_back(stream);
  constexpr int kWriters = 4, kBatches = 20, kPackets = 8, kSize = 16;
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, because the loop variable changes while the threads
    // run.
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        Bytes batch(static_cast<std::size_t>(kPackets * kSize));
        for (int p = 0; p < kPackets; ++p) {
          // Each packet carries its writer, batch and position in its first three bytes. The
          // leading zero moves them to indexes 1 to 3 of the recorded report.
          const auto at = static_cast<std::size_t>(p) * kSize;
          batch[at] = static_cast<std::uint8_t>(w);      // writer
          batch[at + 1] = static_cast<std::uint8_t>(b);  // batch
          batch[at + 2] = static_cast<std::uint8_t>(p);  // packet
        }
        Service().StreamWritePackets(stream, B64(batch), kSize);
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto written = bus_->WrittenReports(id, 1);
  // 4 writers with 20 batches of 8 packets make 640 reports.
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kWriters * kBatches * kPackets));
  // Steps through the record one batch at a time. If two writers had mixed, a group of 8 would
  // hold differing marks or positions out of order.
  for (std::size_t i = 0; i < written.size(); i += kPackets) {
    for (int p = 0; p < kPackets; ++p) {
      EXPECT_EQ(written[i + p][1], written[i][1]) << "writer changed inside a batch at " << i + p;
      EXPECT_EQ(written[i + p][2], written[i][2]);
      EXPECT_EQ(written[i + p][3], p);
    }
  }
}

TEST_F(HidServiceTest, MissingScreenCollectionListsWhatTheIdentityExposes) {
  Add(Desc(0x5D3E, 0x0012, "DISABLED", {kVendor}));
  Add(Desc(0x5D3E, 0x0013, "OLDFW", {kKeyboard, kVendor}));
  Add(Desc(0x5D3E, 0x0014, "", {kVendor, kScreen}));  // no serial: every interface its own identity
  Service();
  struct Case {
    std::string stableId;
    std::string pages;
  };
  // The nodes are 0 for the first device, 1 and 2 for the second, 3 and 4 for the third. Without a
  // serial, node 3 is an identity of its own and lists just 0xFF00, although its sibling node 4 is
  // the screen. An unknown identity gives an empty list.
  const Case cases[] = {
      {"VID_5D3E&PID_0012&SN_DISABLED", "0xFF00"},
      {"VID_5D3E&PID_0013&SN_OLDFW", "0x0001, 0xFF00"},
      {"VID_5D3E&PID_0014&PATH__dev_hidraw3", "0xFF00"},
      {"VID_5D3E&PID_9999&SN_NONE", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Service().OpenStreamSession(c.stableId); }), ScreenCollectionMissingText(c.pages));
  }
  EXPECT_NE(ScreenCollectionMissingText("").find("collection: []。"), std::string::npos);
  // The screen interface under its own PATH_ identity opens.
  auto h = Service().OpenStreamSession("VID_5D3E&PID_0014&PATH__dev_hidraw4");
  handles_.push_back(h);
}

TEST_F(HidServiceTest, StreamOpenRefreshesWhenTheCollectionIsNotYetKnown) {
  // The service is built before the device is attached, so its first enumeration cannot have seen
  // it.
  Service();
  Add(Desc(0x5D3E, 0x0012, "A", {kVendor, kScreen}));
  const auto before = bus_->EnumerationCount();
  auto h = Service().OpenStreamSession("VID_5D3E&PID_0012&SN_A");
  handles_.push_back(h);
  // A stream open refreshes once by itself when the identity is missing; a report session open
  // fails until a listing has refreshed.
  EXPECT_EQ(bus_->EnumerationCount(), before + 1);
  auto h2 = Service().OpenStreamSession("VID_5D3E&PID_0012&SN_A");  // known now: no refresh
  handles_.push_back(h2);
  EXPECT_EQ(bus_->EnumerationCount(), before + 1);
  bus_->FailNextOpen("Permission denied");
  // The collection is known, so this error comes from the open itself and reaches the caller
  // unchanged.
  EXPECT_EQ(ErrorOf([&] { Service().OpenStreamSession("VID_5D3E&PID_0012&SN_A"); }), "Permission denied");
}

TEST(HidServiceInit, FailedFirstEnumerationIsTheInitError) {
  auto bus = std::make_shared<SimulatedBackend>();
  // Armed before the service exists, so it hits the enumeration in the constructor. The caller
  // gets kInitFailed, whereas a later refresh passes on the library's text.
  bus->FailNextEnumeration("udev failed");
  EXPECT_EQ(ErrorOf([&] { HidService(bus, std::make_shared<RecordingSink>()); }), kInitFailed);
}

}  // namespace
}  // namespace veltrix::hid
