#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/demo/keypad_models.hpp"
#include "veltrix/exports/device_api.hpp"
#include "veltrix/exports/kivo_v2_exports.hpp"
#include "veltrix/hid/hid_service.hpp"
#include "veltrix/hid/simulated_backend.hpp"
#include "veltrix/native_bridge/hid_service_bridge.hpp"

namespace veltrix::demo {
namespace {

using namespace std::chrono_literals;

class CollectingSink final : public hid::HidEventSink {
 public:
  void Emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload.get<std::string>());
    cv_.notify_all();
  }
  std::optional<std::pair<std::string, Bytes>> Next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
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
  service.StartInputListener(h);
  Bytes ping(65, 0);
  ping[1] = 0x03;  // Ping, no payload
  service.WriteReport(h, base64::Encode(ping));
  auto answer = sink->Next(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "hid-input:" + std::to_string(h));
  ASSERT_GE(answer->second.size(), 4u);
  EXPECT_EQ(answer->second[0], 0);     // report ID
  EXPECT_NE(answer->second[1], 0x02);  // not a Bad answer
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
    const auto ping = Json::parse(call(c.ping, {h}).get<std::string>());
    EXPECT_FALSE(ping.empty()) << c.stableId;
    call("CloseSessionAsync", {h});
  }
}

}  // namespace
}  // namespace veltrix::demo
