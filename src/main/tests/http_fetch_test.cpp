#include "veltrix/host/http_fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "veltrix/common/base64.hpp"

namespace veltrix::host {
namespace {

using namespace std::chrono_literals;

// An HTTP/1.1 server on 127.0.0.1 (a free port), one connection at a time,
// that records the request lines it got. Routes:
//   /pub/ok             200 "hello"
//   /pub/method         200, the request's method as the body
//   /pub/hop/N          302 to /pub/hop/N-1; /pub/hop/0 is 200 "end"
//   /pub/lag/N          like hop, each answer 150 ms late
//   /pub/out            302 to /secret (outside the test allowlist)
//   /pub/see-other      303 to /pub/method
//   /pub/big            200 with a Content-Length of 1001
//   /pub/big-chunked    200, chunked, 1001 bytes in all
//   /pub/slow           headers, then nothing until the client hangs up
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~LoopbackServer() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      cv_.notify_all();
    }
    thread_.join();
    close(fd_);
  }
  bool Ok() const { return ok_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) Serve(c);
    }
  }

  // False when the server stopped first.
  bool Pause(std::chrono::milliseconds length) {
    std::unique_lock lock(m_);
    return !cv_.wait_for(lock, length, [&] { return stopping_; });
  }

  void Serve(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, n);
    }
    const auto line = request.substr(0, request.find("\r\n"));
    const auto method = line.substr(0, line.find(' '));
    const auto path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    {
      std::lock_guard lock(m_);
      requests_.push_back(method + " " + path);
    }
    // The client may be gone already (a time-out): no SIGPIPE for that.
    auto send = [&](const std::string& text) { (void)!::send(c, text.data(), text.size(), MSG_NOSIGNAL); };
    auto answer = [&](int status, const std::string& extra, const std::string& body) {
      send("HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
    };
    auto hop = [&](const std::string& prefix) {
      const int n = std::stoi(path.substr(prefix.size()));
      if (n == 0)
        answer(200, "", "end");
      else
        answer(302, "Location: " + prefix + std::to_string(n - 1) + "\r\n", "");
    };
    if (path == "/pub/ok") {
      answer(200, "", "hello");
    } else if (path == "/pub/method") {
      answer(200, "", method);
    } else if (path.rfind("/pub/hop/", 0) == 0) {
      hop("/pub/hop/");
    } else if (path.rfind("/pub/lag/", 0) == 0) {
      if (Pause(150ms)) hop("/pub/lag/");
    } else if (path == "/pub/out") {
      answer(302, "Location: /secret\r\n", "");
    } else if (path == "/pub/see-other") {
      answer(303, "Location: /pub/method\r\n", "");
    } else if (path == "/pub/big") {
      answer(200, "", std::string(1001, 'x'));
    } else if (path == "/pub/big-chunked") {
      send("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 11; ++i) send("5b\r\n" + std::string(91, 'y') + "\r\n");  // 11 x 91 = 1001
      send("0\r\n\r\n");
    } else if (path == "/pub/slow") {
      send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n");
      // Until the client hangs up, so later requests find the server free.
      for (pollfd p{c, POLLIN, 0}; Pause(10ms);) {
        if (poll(&p, 1, 0) > 0 && read(c, buf, sizeof buf) <= 0) break;
      }
    } else {
      answer(404, "", "");
    }
    close(c);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class HttpFetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ok()); }
  Json Get(const std::string& path, const FetchLimits& limits = {}) {
    FetchRequest request;
    request.url = server_.Base() + path;
    return Fetch(allowlist_, request, limits);
  }
  std::string ErrorOf(const std::string& path, const FetchLimits& limits = {}) {
    try {
      Get(path, limits);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  std::string BodyOf(const Json& reply) {
    const Bytes b = base64::Decode(reply["body"].get<std::string>());
    return std::string(b.begin(), b.end());
  }

  LoopbackServer server_;
  HttpAllowlist allowlist_{{server_.Base() + "/pub/**"}};
};

TEST_F(HttpFetchTest, FollowsRedirectsInsideTheAllowlistUpToFiveHops) {
  const Json reply = Get("/pub/hop/5");
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["url"], server_.Base() + "/pub/hop/0");
  EXPECT_EQ(BodyOf(reply), "end");

  EXPECT_EQ(ErrorOf("/pub/hop/6"), TooManyRedirectsText(5));
  const auto requests = server_.Requests();
  EXPECT_EQ(requests.back(), "GET /pub/hop/1");  // the sixth redirect is not followed
  EXPECT_EQ(requests.size(), 6u + 6u);
}

TEST_F(HttpFetchTest, ARedirectOutsideTheAllowlistIsRefusedBeforeAnyTrafficGoesThere) {
  EXPECT_EQ(ErrorOf("/pub/out"), NotAllowedUrlText(server_.Base() + "/secret"));
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"GET /pub/out"});
}

TEST_F(HttpFetchTest, SeeOtherContinuesAPostAsAGet) {
  FetchRequest request;
  request.url = server_.Base() + "/pub/see-other";
  request.method = "POST";
  request.body = Bytes{'a', 'b'};
  EXPECT_EQ(BodyOf(Fetch(allowlist_, request)), "GET");
  request.url = server_.Base() + "/pub/method";
  EXPECT_EQ(BodyOf(Fetch(allowlist_, request)), "POST");
}

TEST_F(HttpFetchTest, BodiesAboveTheCapAreRefused) {
  FetchLimits limits;
  limits.maxBodyBytes = 1000;
  EXPECT_EQ(BodyOf(Get("/pub/ok", limits)), "hello");
  EXPECT_EQ(ErrorOf("/pub/big", limits), BodyTooLargeText(1000));          // announced by its length
  EXPECT_EQ(ErrorOf("/pub/big-chunked", limits), BodyTooLargeText(1000));  // found while reading
  limits.maxBodyBytes = 1001;
  EXPECT_EQ(BodyOf(Get("/pub/big-chunked", limits)).size(), 1001u);
}

TEST_F(HttpFetchTest, TheTimeLimitCoversTheWholeExchange) {
  FetchLimits limits;
  limits.timeout = 400ms;
  EXPECT_EQ(ErrorOf("/pub/slow", limits), FetchTimedOutText(400ms));  // a body that never comes
  // Five hops of 150 ms each: every one is within the limit, the chain is not.
  EXPECT_EQ(ErrorOf("/pub/lag/4", limits), FetchTimedOutText(400ms));
  limits.timeout = 5s;
  EXPECT_EQ(BodyOf(Get("/pub/lag/2", limits)), "end");
}

}  // namespace
}  // namespace veltrix::host
