#include "veltrix/adc_bridge/adc_bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <vector>

#include "veltrix/net/testing/node_client.hpp"
#include "veltrix/net/testing/sockets.hpp"

namespace veltrix::adc_bridge {
namespace {

using namespace std::chrono_literals;
using net::testing::Client;
using net::testing::FreePort;
using net::testing::RunClient;

// Records the bridge's requests; with AutoAnswer set it answers each on the spot.
class Page {
 public:
  AdcBridge* bridge = nullptr;

  void AutoAnswer(std::function<std::string(const Json&)> answer) {
    std::lock_guard lock(m_);
    autoAnswer_ = std::move(answer);
  }

  AdcBridge::Emit Fn() {
    return [this](const std::string& event, const Json& payload) {
      EXPECT_EQ(event, "adc-bridge-request");
      std::function<std::string(const Json&)> answer;
      {
        std::lock_guard lock(m_);
        requests_.push_back(payload);
        answer = autoAnswer_;
        cv_.notify_all();
      }
      if (answer) bridge->Respond(payload["id"].get<std::uint64_t>(), answer(payload));
    };
  }
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }
  std::vector<Json> Requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Json> requests_;
  std::function<std::string(const Json&)> autoAnswer_;
};

class AdcBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page_.bridge = &bridge_;
    port_ = FreePort();
    bridge_.Start(port_);
  }
  Page page_;
  BridgeLimits limits_{};
  AdcBridge bridge_{page_.Fn(), limits_};
  std::uint16_t port_ = 0;
};

TEST_F(AdcBridgeTest, AnswersInRequestOrderOneAtATime) {
  auto client = RunClient(port_, R"(
    const w = await open();
    w.send("a"); w.send("b"); w.send("c");
    return [await w.next(), await w.next(), await w.next()];)");
  ASSERT_TRUE(page_.WaitForCount(1));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(page_.Requests().size(), 1u);  // the others wait unread
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(page_.WaitForCount(i + 1));
    const auto request = page_.Requests()[i];
    bridge_.Respond(request["id"], "{\"for\":\"" + request["msg"].get<std::string>() + "\"}");
  }
  EXPECT_EQ(client.get(), Json::parse(R"(["{\"for\":\"a\"}","{\"for\":\"b\"}","{\"for\":\"c\"}"])"));
  // Ids start at 1 and keys come in this order.
  EXPECT_EQ(page_.Requests()[0].dump(), R"({"id":1,"msg":"a"})");
  EXPECT_EQ(page_.Requests()[2].dump(), R"({"id":3,"msg":"c"})");
}

TEST_F(AdcBridgeTest, TwoClientsGetTheirOwnAnswers) {
  page_.AutoAnswer([](const Json& r) { return "\"" + r["msg"].get<std::string>() + "\""; });
  const std::string script = R"(
    const w = await open();
    const mine = String(Math.random());
    w.send(mine);
    return (await w.next()) === JSON.stringify(mine);)";
  auto first = RunClient(port_, script);
  auto second = RunClient(port_, script);
  EXPECT_EQ(first.get(), true);
  EXPECT_EQ(second.get(), true);
  const auto requests = page_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["id"], requests[1]["id"]);
}

TEST_F(AdcBridgeTest, UnansweredRequestGetsNoFrameAndALateAnswerIsDropped) {
  auto client = RunClient(port_, R"(
    const w = await open();
    const t0 = Date.now();
    w.send("x");
    const first = await w.next();
    const waited = Date.now() - t0;
    w.send(new Uint8Array([1, 2, 3]));
    const second = await w.next();
    return { first, waited, second };)");
  ASSERT_TRUE(page_.WaitForCount(1));
  const auto firstId = page_.Requests()[0]["id"].get<std::uint64_t>();
  ASSERT_TRUE(page_.WaitForCount(2));
  bridge_.Respond(firstId, "\"late\"");  // expired: ignored
  const auto binary = page_.Requests()[1];
  EXPECT_EQ(binary["msg"], "");  // a binary message is a frame request
  bridge_.Respond(binary["id"], "\"frame\"");
  const auto r = client.get();
  EXPECT_EQ(r["first"], kNoFrame);
  EXPECT_GE(r["waited"].get<int>(), 450);
  EXPECT_EQ(r["second"], "\"frame\"");
}

TEST_F(AdcBridgeTest, StopClosesOnlyTheListenerAndIdsKeepCounting) {
  page_.AutoAnswer([](const Json& r) { return r["id"].dump(); });
  auto client = RunClient(port_, R"(
    const w = await open();
    w.send("1"); const a = await w.next();
    await new Promise((r) => setTimeout(r, 400));
    w.send("2"); const b = await w.next();
    return [a, b];)");
  ASSERT_TRUE(page_.WaitForCount(1));
  bridge_.Stop();
  const auto stopped = bridge_.State();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.port, 0);
  EXPECT_EQ(stopped.clients, 1u);  // still open and still served
  EXPECT_FALSE(Client(port_).Connected());
  EXPECT_EQ(client.get(), Json::parse(R"(["1","2"])"));

  const auto other = FreePort();
  bridge_.Start(other);
  EXPECT_EQ(bridge_.State().port, other);
  auto again = RunClient(other, R"(const w = await open(); w.send(""); return await w.next();)");
  EXPECT_EQ(again.get(), "3");
  for (int i = 0; i < 100 && bridge_.State().clients != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bridge_.State().clients, 0u);
}

TEST_F(AdcBridgeTest, OversizeMessageClosesWith1009) {
  auto client = RunClient(port_, R"(
    const w = await open();
    const closed = new Promise((r) => (w.onclose = (e) => r(e.code)));
    w.send("x".repeat(70 * 1024));
    return await closed;)");
  EXPECT_EQ(client.get(), 1009);
  EXPECT_TRUE(page_.Requests().empty());
}

TEST(AdcBridgeOrigin, OnlyThisMachineMayConnect) {
  const struct {
    const char* origin;
    bool allowed;
  } origins[] = {
      {"null", true},
      {"file://", true},
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"https://127.0.0.1:3000", true},
      {"HTTP://LOCALHOST", true},
      {"http://[::1]:5173", true},
      {"https://example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://localhost:80/path", false},
      {"http://localhost:", false},
      {"chrome-extension://abc", false},
      {"", false},
  };
  for (const auto& o : origins) EXPECT_EQ(OriginAllowed(o.origin), o.allowed) << o.origin;
  for (const char* host : {"127.0.0.1:47800", "localhost", "[::1]:1"}) EXPECT_TRUE(HostAllowed(host)) << host;
  for (const char* host : {"evil.example:47800", "127.0.0.2", "localhost.", ""})
    EXPECT_FALSE(HostAllowed(host)) << host;
}

TEST(AdcBridgeHandshake, RefusesForeignPagesAndSlowHandshakes) {
  Page page;
  BridgeLimits limits;
  limits.handshakeTimeout = 200ms;
  AdcBridge bridge(page.Fn(), limits);
  page.bridge = &bridge;
  const auto port = FreePort();
  bridge.Start(port);
  const auto handshake = [&](const std::string& extra) {
    Client c(port);
    c.Send(
        "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
        extra + "\r\n");
    return c.Read(12);
  };
  EXPECT_EQ(handshake("Host: 127.0.0.1\r\n"), "HTTP/1.1 101");
  EXPECT_EQ(handshake("Host: localhost\r\nOrigin: http://localhost:5173\r\n"), "HTTP/1.1 101");
  EXPECT_EQ(handshake("Host: 127.0.0.1\r\nOrigin: https://example.com\r\n"), "HTTP/1.1 403");
  EXPECT_EQ(handshake("Host: attacker.example:47800\r\n"), "HTTP/1.1 403");

  Client silent(port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.ReadAll(5s), "");
  EXPECT_TRUE(silent.Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // generous: the limit is 200 ms
  EXPECT_EQ(bridge.State().clients, 0u);
}

}  // namespace
}  // namespace veltrix::adc_bridge
