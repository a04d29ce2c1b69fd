#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "veltrix/common/base64.hpp"
#include "veltrix/demo/keypad_models.hpp"
#include "veltrix/hid/hid_service.hpp"
#include "veltrix/hid/simulated_backend.hpp"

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

}  // namespace
}  // namespace veltrix::demo
