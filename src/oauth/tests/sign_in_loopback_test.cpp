#include "veltrix/oauth/sign_in_loopback.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "veltrix/net/testing/sockets.hpp"

namespace veltrix::oauth {
namespace {

using namespace std::chrono_literals;
using net::testing::Client;
using net::testing::FreePort;

class Recording {
 public:
  // The callback holds a bare pointer to this object, so tests declare the Recording before the
  // loopbacks and it is destroyed after them.
  SignInLoopbacks::Emit Fn() {
    return [this](const std::string& event, const Json& payload) {
      std::lock_guard lock(m_);
      events_.emplace_back(event, payload);
      cv_.notify_all();
    };
  }
  // True as soon as at least n events exist, even if they came before the call; false once the
  // limit passes.
  bool WaitForCount(std::size_t n, std::chrono::milliseconds limit = 10s) {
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

std::string Get(std::uint16_t port, const std::string& target) {
  Client c(port);
  c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return c.ReadAll();
}

// Probes by listening and closing at once, so the probe itself does not keep the port from a later
// Start.
bool PortFree(std::uint16_t port) {
  const int fd = net::testing::Listen(port, true);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(SignInRequest, QueryIsTheRawTextAfterTheFirstQuestionMark) {
  const struct {
    const char* request;
    const char* query;
  } cases[] = {
      {"GET /callback?code=a%2Fb&state=x%20y HTTP/1.1\r\n", "code=a%2Fb&state=x%20y"},
      {"GET /callback?code=1?more HTTP/1.1\r\n", "code=1?more"},
      {"GET /favicon.ico HTTP/1.1\r\n", ""},
      {"GET  /x?a=1  HTTP/1.1", "a=1"},
      {"", ""},
      {"GET", ""},
  };
  // The query ends at the next space and keeps its escapes; a request with no question mark, or
  // cut short, gives an empty one.
  for (const auto& c : cases) EXPECT_EQ(RequestQuery(c.request), c.query) << c.request;
  EXPECT_EQ(PageFor(""), kShortPage);
  EXPECT_EQ(PageFor("code=1&state=2"), kSignedInPage);
  EXPECT_EQ(PageFor("error=access_denied&state=2"), kFailedPage);
  EXPECT_EQ(PageFor("state=2&error=access_denied"), kFailedPage);
  // Only a parameter named exactly error selects the failure page, wherever it stands;
  // error_description does not.
  EXPECT_EQ(PageFor("code=1&error_description=x"), kSignedInPage);
}

TEST(SignInLoopback, IconRequestThenCallback) {
  Recording events;
  SignInLoopbacks loopbacks(events.Fn());
  const auto port = FreePort();
  loopbacks.Start(port);
  EXPECT_EQ(Get(port, "/favicon.ico"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 52\r\n"
            "Connection: close\r\n\r\n" +
                std::string(kShortPage));
  // A request without a query is answered but emits nothing, and the listener stays up for the
  // real callback.
  EXPECT_TRUE(events.Events().empty());

  // The request line arrives in two pieces.
  Client browser(port);
  // The split falls inside "state", so answering after the first read would lose part of the
  // query.
  browser.Send("GET /callback?code=Ab%2F9&st");
  std::this_thread::sleep_for(100ms);
  browser.Send("ate=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(browser.ReadAll(), Answer(kSignedInPage));
  ASSERT_TRUE(events.WaitForCount(1));
  EXPECT_EQ(events.Events()[0], std::make_pair(std::string("oauth-callback"), Json("code=Ab%2F9&state=xyz")));
  // Checked straight after the event, so the port must already be released when the event is
  // emitted.
  EXPECT_TRUE(PortFree(port));
  // A second sign-in on the same port at once, despite TIME_WAIT.
  loopbacks.Start(port);
  EXPECT_EQ(Get(port, "/callback?error=access_denied"), Answer(kFailedPage));
  ASSERT_TRUE(events.WaitForCount(2));
  EXPECT_EQ(events.Events()[1].second, "error=access_denied");
}

TEST(SignInLoopback, SecondStartOnABoundPortFails) {
  Recording events;
  SignInLoopbacks loopbacks(events.Fn());
  const auto port = FreePort();
  loopbacks.Start(port);
  try {
    loopbacks.Start(port);
    ADD_FAILURE() << "bound twice";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法监听 127.0.0.1:" + std::to_string(port) + "（可能上次登录未完成占用中）：Address already in use");
  }
  EXPECT_EQ(Get(port, "/callback?code=1"), Answer(kSignedInPage));  // the first still listens
}

TEST(SignInLoopback, DeadlineEmitsOneTimeoutAndFreesThePort) {
  Recording events;
  LoopbackLimits limits;
  limits.deadline = 300ms;
  SignInLoopbacks loopbacks(events.Fn(), limits);
  const auto port = FreePort();
  loopbacks.Start(port);
  ASSERT_TRUE(events.WaitForCount(1));
  // Waits one more deadline so that a repeated timeout event would show in the count.
  std::this_thread::sleep_for(300ms);
  const auto all = events.Events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], std::make_pair(std::string("oauth-callback-timeout"), Json(nullptr)));
  EXPECT_TRUE(PortFree(port));
}

TEST(SignInLoopback, GoingAwayEndsWaitingListenersSilently) {
  Recording events;
  const auto port = FreePort();
  {
    // The inner scope runs the destructor before the checks: it must free the port and emit
    // nothing.
    SignInLoopbacks loopbacks(events.Fn());
    loopbacks.Start(port);
  }
  EXPECT_TRUE(PortFree(port));
  EXPECT_TRUE(events.Events().empty());
}

}  // namespace
}  // namespace veltrix::oauth
