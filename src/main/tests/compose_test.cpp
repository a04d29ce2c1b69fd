#include "veltrix/host/compose.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "veltrix/common/base64.hpp"
#include "veltrix/hid/echo_model.hpp"
#include "veltrix/hid/simulated_backend.hpp"

namespace veltrix::host {
namespace {

using namespace std::chrono_literals;

class RecordingFront final : public ipc::FrontEnd {
 public:
  void PostToUi(std::function<void()> task) override { task(); }
  void SendToChannel(std::int64_t, const Json&) override {}
  void Emit(const std::string& event, const Json&) override {
    std::lock_guard lock(m_);
    events_.push_back(event);
    cv_.notify_all();
  }
  [[noreturn]] void Exit() override { throw std::logic_error("exit"); }
  bool WaitForEvents(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return events_.size() >= n; });
  }
  std::size_t EventCount() {
    std::lock_guard lock(m_);
    return events_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

const std::string kEcho = "VID_5D3E&PID_EC00&SN_ECHO0001";

// The composed host as a front end sees it, over a simulated bus with one
// echo device, with the dispatcher's own pool sizes.
class ComposedHost : public ::testing::Test {
 protected:
  ComposedHost() {
    bus_->AddDevice(echo_);
    host_ = ComposeHost(HostConfig{bus_, HttpAllowlist({})}, dispatcher_, front_);
  }
  ~ComposedHost() override {
    bus_->ReleaseStalls();
    dispatcher_.Drain();
  }
  std::future<ipc::Outcome> Invoke(const std::string& cmd, Json args = Json::object()) {
    auto done = std::make_shared<std::promise<ipc::Outcome>>();
    auto reply = done->get_future();
    dispatcher_.Invoke(ipc::kMainWindow, cmd, std::move(args), front_,
                       [done](ipc::Outcome o) { done->set_value(std::move(o)); });
    return reply;
  }
  Json Ok(std::future<ipc::Outcome> reply) {
    auto o = reply.get();
    if (auto* e = std::get_if<ipc::ErrorReply>(&o)) ADD_FAILURE() << e->message;
    auto* ok = std::get_if<Json>(&o);
    return ok != nullptr ? *ok : Json("<not json>");
  }

  RecordingFront front_;
  std::shared_ptr<hid::SimulatedBackend> bus_ = std::make_shared<hid::SimulatedBackend>();
  std::shared_ptr<hid::EchoDeviceModel> echo_ =
      std::make_shared<hid::EchoDeviceModel>(hid::EchoDeviceModel::DefaultDescriptor());
  ipc::Dispatcher dispatcher_;
  std::unique_ptr<Host> host_;
};

TEST_F(ComposedHost, EightStalledOpensLeaveWritesToAHealthySessionAnswering) {
  const auto handle = Ok(Invoke("hid_open_session", {{"stableId", kEcho}}));
  ASSERT_EQ(handle, 1);

  // A refresh hangs inside the library holding its context: every open now
  // retries for 9 s before giving up.
  bus_->StallNextEnumeration(30s);
  auto listing = Invoke("hid_list_devices");
  ASSERT_TRUE(bus_->WaitForStalledEnumeration(2s));
  ASSERT_EQ(listing.wait_for(5s), std::future_status::ready);  // answered from the cache; the refresh hangs on

  std::vector<std::future<ipc::Outcome>> opens;
  opens.reserve(8);
  for (int i = 0; i < 8; ++i) opens.push_back(Invoke("hid_open_session", {{"stableId", kEcho}}));
  // All eight in flight: each has started its open worker beside the hung refresh.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (host_->Hid().LiveThreadCount() < 1 + 8 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(host_->Hid().LiveThreadCount(), 1 + 8);

  auto write = Invoke("hid_write_report", {{"sessionHandle", handle}, {"base64Bytes", base64::Encode(Bytes{0, 1})}});
  // Not a speed goal: a write queued behind the opens would wait their 9 s,
  // and 50 ms only tells that apart from a write that runs at once.
  EXPECT_EQ(write.wait_for(50ms), std::future_status::ready);
  EXPECT_EQ(Ok(std::move(write)), nullptr);

  bus_->ReleaseStalls();
  for (auto& open : opens) EXPECT_TRUE(Ok(std::move(open)).is_number_integer());
}

TEST_F(ComposedHost, EventsStopReachingTheFrontEndWhenTheHostGoes) {
  ASSERT_EQ(Ok(Invoke("hid_open_session", {{"stableId", kEcho}})), 1);
  ASSERT_EQ(Ok(Invoke("hid_start_input_listener", {{"sessionHandle", 1}})), nullptr);
  echo_->Push(0, Bytes{0x00, 0x01});
  ASSERT_TRUE(front_.WaitForEvents(1));

  host_.reset();
  // The session's threads live on (the process leaves them to the system);
  // the front end they pointed at may be gone by now.
  echo_->Push(0, Bytes{0x00, 0x02});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(front_.EventCount(), 1u);
}

}  // namespace
}  // namespace veltrix::host
