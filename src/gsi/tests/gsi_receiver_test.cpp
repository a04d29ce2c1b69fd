/*
 * Drives a live GsiReceiver over local TCP, with hand-written request bytes as well as curl and
 * Python, and checks both of its results: the reply on the socket and the events passed to the
 * emit callback. Events arrive on a thread other than the test's, so a locked recorder collects
 * them and tests wait for a count before looking at the contents. The count is never reset, so
 * later waits in one test include earlier requests. Other tests move, stop and restart the
 * listener while connections are open, or fill it with idle sockets.
 */
#include "veltrix/gsi/gsi_receiver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include "veltrix/net/testing/sockets.hpp"

namespace veltrix::gsi {
namespace {

using namespace std::chrono_literals;
using net::testing::Client;
using net::testing::FreePort;

class RecordingEmit {
 public:
  // The callback keeps a bare pointer to this recorder, so the recorder must outlive whatever
  // calls it.
  GsiReceiver::Emit Fn() {
    return [this](const std::string& event, const Json& payload) {
      std::lock_guard lock(m_);
      events_.emplace_back(event, payload);
      cv_.notify_all();
    };
  }
  // Succeeds once at least n events have arrived since construction, and returns false at the time
  // limit. It cannot show that there were too many; that takes a look at Events().
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<std::pair<std::string, Json>> Events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

class GsiReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    receiver_->Start(port_);
  }
  // Must stay above receiver_: the initialiser below uses it, and members are destroyed in reverse
  // order, so the recorder still exists while the receiver is torn down.
  RecordingEmit emitted_;
  std::unique_ptr<GsiReceiver> receiver_ = std::make_unique<GsiReceiver>(emitted_.Fn());
  std::uint16_t port_ = 0;
};

// One request sent in parts; `pause` lets each part arrive as its own read.
struct RawCase {
  const char* name;
  std::vector<std::string> parts;
  // The event expected from this request; nullopt means none, though the reply is still required.
  std::optional<Json> event;
};

TEST_F(GsiReceiverTest, AnswersEveryRequestShapeWithTheFixedReply) {
  const std::string body42 = R"({"map":{"name":"de_dust2","round":123456}})";
  // The first case writes "Content-Length: 42" as a literal, so a change to the body must change
  // that header too.
  ASSERT_EQ(body42.size(), 42u);
  // The brackets balance, so these 200,000 bytes are well-formed JSON and no syntax error explains
  // the missing event.
  const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
  // Json{1, 2} is the array [1,2], while Json{{"a", 1}} is the object {"a":1}. In the UTF-8 case
  // the lone byte FF is expected back as EF BF BD, the encoding of U+FFFD.
  const RawCase cases[] = {
      {"body in two packets",
       {"POST /gsi HTTP/1.1\r\nContent-Length: 42\r\n\r\n" + body42.substr(0, 20), body42.substr(20)},
       Json::parse(body42)},
      {"no length: a partial body is used as it is",
       {"POST / HTTP/1.1\r\nHost: x\r\n\r\n" + body42.substr(0, 20), body42.substr(20)},
       std::nullopt},
      {"upper-case header", {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 7\r\n\r\n", "{\"a\":1}"}, Json{{"a", 1}}},
      {"GET without body", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, std::nullopt},
      {"invalid JSON", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n{nope"}, std::nullopt},
      {"array body", {"PUT /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n[1,2]"}, Json{1, 2}},
      {"nesting bomb",
       {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(nested.size()) + "\r\n\r\n" + nested},
       std::nullopt},
      {"invalid UTF-8 in a string", {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n[\"\xff\"]"}, Json{"\xEF\xBF\xBD"}},
      {"header never ends", {"POST / HTTP/1.1\r\n"}, std::nullopt},
  };
  // Running total over all cases, since they share one recorder: 1 after the first case, 2 after
  // the upper-case header, 4 at the end.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.Connected());
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.Send(c.parts[i]));
    }
    // Matched by the case's name, so renaming that row would silently drop the half-close.
    if (std::string(c.name) == "header never ends") {
      ::shutdown(client.Fd(), SHUT_WR);  // end of stream also ends the read
    }
    EXPECT_EQ(client.ReadAll(), kReply);
    EXPECT_TRUE(client.Closed());
    // A case without an event has nothing to wait for here; a stray event shows up in the final
    // count.
    if (c.event) {
      ++expected;
      ASSERT_TRUE(emitted_.WaitForCount(expected));
      EXPECT_EQ(emitted_.Events().back(), std::make_pair(std::string("gsi-update"), *c.event));
    }
  }
  // Gives a late, unwanted event time to arrive before the exact count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(emitted_.Events().size(), expected);
}

TEST_F(GsiReceiverTest, RealClientsPostJson) {
  const std::string path = ::testing::TempDir() + "gsi-body.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(path) << R"({"provider":{"name":"game"},"player":{"state":{"health":100}}})";
  // With -i curl prints the status line and headers too, so its output can be compared with the
  // whole reply.
  const auto curl = net::testing::Run("curl -s -S -i -X POST -H 'Content-Type: application/json' --data-binary @" +
                                      path + " http://127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(curl.status, 0);
  EXPECT_EQ(curl.out, kReply);

  // Python's client sends the header and the body in separate writes.
  const auto python = net::testing::Run(
      "python3 -c 'import http.client,sys; c=http.client.HTTPConnection(\"127.0.0.1\"," + std::to_string(port_) +
      "); c.request(\"POST\",\"/\",body=b\"[true,null]\",headers={\"Content-Type\":\"application/json\"}); "
      "r=c.getresponse(); print(r.status, r.getheader(\"Content-Length\"), repr(r.read()))'");
  EXPECT_EQ(python.status, 0);
  EXPECT_EQ(python.out, "200 0 b''\n");

  ASSERT_TRUE(emitted_.WaitForCount(2));
  const auto events = emitted_.Events();
  EXPECT_EQ(events[0].second["player"]["state"]["health"], 100);
  EXPECT_EQ(events[1].second, Json::parse("[true,null]"));
}

TEST_F(GsiReceiverTest, AnswersExpectContinueBeforeTheBody) {
  Client client(port_);
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
  // Reads exactly the interim answer's length, leaving the final reply for ReadAll to check by
  // itself.
  EXPECT_EQ(client.Read(go.size()), go);
  ASSERT_TRUE(client.Send("{}"));
  EXPECT_EQ(client.ReadAll(), kReply);
  EXPECT_TRUE(emitted_.WaitForCount(1));

  // curl waits for the interim answer (up to a second) before sending the body.
  const auto start = std::chrono::steady_clock::now();
  // Without an interim answer curl would still send the body after 30 seconds and get its 200, so
  // only the elapsed time can reveal the fault.
  const auto curl = net::testing::Run(
      "curl -s -S -o /dev/null -w '%{http_code}' -H 'Expect: 100-continue' -d '[3]' "
      "--expect100-timeout 30 http://127.0.0.1:" +
      std::to_string(port_) + "/");
  EXPECT_EQ(curl.out, "200");
  // Generous: only a client left waiting for its time-out would take this long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(emitted_.WaitForCount(2));
}

TEST_F(GsiReceiverTest, StartAndStopLifecycle) {
  // Same port: the running listener stays, a connection made before still works.
  Client early(port_);
  receiver_->Start(port_);
  EXPECT_EQ(receiver_->State().port, port_);
  // A bare 1 is a complete JSON document, so this request is the first of the two events awaited
  // below.
  ASSERT_TRUE(early.Send("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n1"));
  EXPECT_EQ(early.ReadAll(), kReply);

  // Another port: the old one is closed first, and is free at once.
  const auto other = FreePort();
  receiver_->Start(other);
  EXPECT_EQ(receiver_->State().port, other);
  EXPECT_FALSE(Client(port_).Connected());
  const int held = net::testing::Listen(port_, true);
  EXPECT_GE(held, 0);
  close(held);

  // Stop frees the port when it returns; a request already accepted still finishes.
  Client inFlight(other);
  // Sends one of the four announced bytes, which keeps the request unfinished across Stop; "42]"
  // later supplies the other three.
  ASSERT_TRUE(inFlight.Send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n["));
  // Lets the listener accept the connection before it is stopped.
  std::this_thread::sleep_for(50ms);
  receiver_->Stop();
  EXPECT_FALSE(receiver_->State().running);
  EXPECT_FALSE(Client(other).Connected());
  ASSERT_TRUE(inFlight.Send("42]"));
  EXPECT_EQ(inFlight.ReadAll(), kReply);
  ASSERT_TRUE(emitted_.WaitForCount(2));
  EXPECT_EQ(emitted_.Events().back().second, Json{42});

  // Served connections leave TIME_WAIT behind; the same port binds again.
  receiver_->Start(other);
  EXPECT_TRUE(receiver_->State().running);
}

TEST_F(GsiReceiverTest, PortHeldByAnotherProgramLeavesItStopped) {
  const int held = net::testing::Listen(0);
  ASSERT_GE(held, 0);
  try {
    // The socket above still holds this port, so the bind must fail.
    receiver_->Start(net::testing::PortOf(held));
    ADD_FAILURE() << "bind succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
  }
  // A failed Start does not bring the previous listener back: the state reads stopped with port 0.
  EXPECT_FALSE(receiver_->State().running);
  EXPECT_EQ(receiver_->State().port, 0);
  EXPECT_FALSE(Client(port_).Connected());  // the earlier listener went first
  close(held);
}

TEST(GsiReceiverLimits, IdleSocketsAreCappedAndTimedOut) {
  RecordingEmit emitted;
  GsiLimits limits;
  limits.connectionDeadline = 100ms;
  limits.listener.maxConnections = 16;
  GsiReceiver receiver(emitted.Fn(), limits);
  const auto port = FreePort();
  receiver.Start(port);

  std::vector<Client> idle;
  idle.reserve(200);
  // Far more than the 16 slots. If the rest queue, 200 sockets take 13 rounds of 100 ms, about 1.3
  // s, well within curl's 30 s.
  for (int i = 0; i < 200; ++i) idle.emplace_back(port);
  std::this_thread::sleep_for(100ms);
  // An upper bound only, because some sockets may already have reached their 100 ms deadline.
  EXPECT_LE(receiver.OpenConnections(), 16u);

  // A game's post still gets through once the idle ones have been closed.
  const auto curl =
      net::testing::Run("curl -s -S -o /dev/null -w '%{http_code}' -d '{\"ok\":1}' --max-time 30 http://127.0.0.1:" +
                        std::to_string(port) + "/");
  EXPECT_EQ(curl.out, "200");
  ASSERT_TRUE(emitted.WaitForCount(1));
  // The server closed the first idle sockets without an answer.
  EXPECT_EQ(idle.front().ReadAll(1s), "");
  EXPECT_TRUE(idle.front().Closed());
}

}  // namespace
}  // namespace veltrix::gsi
