/*
 * Tests the URL allowlist alone, then through the http_fetch command over loopback sockets, and
 * checks the text of the autostart entry. The fetch tests register the commands on a Dispatcher
 * with an allowlist, grant the main window its groups, and call Fetch, which turns the callback
 * reply into a blocking result. Listener plays the server and doubles as the witness: no request
 * from Serve means that no connection came. Because Fetch blocks, a server that has to answer must
 * run on another thread.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "veltrix/common/base64.hpp"
#include "veltrix/host/commands.hpp"

namespace veltrix::host {
namespace {

// A pattern without a port covers the default port of its scheme, as the cases for :443 and :8443
// show. The localhost pattern names its port, so other ports do not match.
const std::vector<std::string> kPatterns = {"https://support.halvik.studio/**", "https://veltrix.halvik.studio/**",
                                            "https://github.com/**", "https://account.halvik.studio/**",
                                            "http://localhost:5118/**"};

// The accepted rows show that host case is ignored, a missing path still matches the double star,
// and a query or fragment does not get in the way.
TEST(HttpAllowlist, MatchesSchemeHostPortAndPath) {
  HttpAllowlist list(kPatterns);
  // The refused rows place a listed host where it is not the host: as a prefix of a longer name,
  // inside a query, or before an at sign. The backslash row matters because URL parsers disagree
  // on whether a backslash ends the host.
  const std::pair<const char*, bool> cases[] = {
      {"https://support.halvik.studio/fw/v3.hex", true},
      {"https://SUPPORT.Halvik.studio/", true},
      {"https://support.halvik.studio", true},
      {"https://support.halvik.studio:443/x", true},
      {"https://github.com/halvik/veltrix/releases/download/v1/app.deb?x=1#f", true},
      {"http://localhost:5118/api/state", true},
      {"http://support.halvik.studio/x", false},  // plain HTTP
      {"https://support.halvik.studio.evil.example/", false},
      {"https://evil.example/?u=https://support.halvik.studio/", false},
      {"https://support.halvik.studio@evil.example/", false},  // the host is after the '@'
      {"https://evil.example\\@support.halvik.studio/", false},
      {"http://localhost:5119/", false},
      {"http://127.0.0.1:5118/", false},  // only the loopback host name is listed
      {"https://localhost:5118/", false},
      {"https://github.com:8443/", false},
      {"ftp://github.com/", false},
      {"https://support.halvik.studio/a/../../x", false},
      {"github.com/halvik", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(list.Allows(url), allowed) << url;
}

TEST(HttpAllowlist, DefaultsAreTheFiveDeploymentPatterns) {
  auto list = HttpAllowlist::Default();
  EXPECT_EQ(list.Patterns().size(), 5u);
  EXPECT_TRUE(list.Allows("http://localhost:5118/"));
  // Port 80 is the default for http, yet it is refused because the pattern asks for 5118.
  EXPECT_FALSE(list.Allows("http://localhost:80/"));
}

// A loopback listener that counts connections.
class Listener {
 public:
  // Port 0 lets the system choose a free port, which Port() then reports.
  explicit Listener(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Allows a fixed port to be bound again while connections from an earlier run are still in
    // TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once listen succeeds the kernel queues connections, so a client may connect before Serve is
    // called. The result is kept rather than asserted so that a test can skip on a busy port.
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  bool Ok() const { return ok_; }
  std::uint16_t Port() const { return port_; }
  // Accepts one connection within `ms`, answers it with `response`; returns the request.
  std::optional<std::string> Serve(int ms, const std::string& response) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; both come back as no request.
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    int c = accept(fd_, nullptr, nullptr);
    std::string request;
    char buf[4096];
    // Stops at the blank line that ends the headers. Body bytes are returned only if they arrived
    // in the same reads, so tests should not count on them.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, n);
    }
    (void)!write(c, response.data(), response.size());
    close(c);
    return request;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// There is no UI loop here, so a posted task runs directly on the thread that posts it. Exit must
// not return, hence the abort.
class NullFront final : public ipc::FrontEnd {
 public:
  void PostToUi(std::function<void()> t) override { t(); }
  void SendToChannel(std::int64_t, const Json&) override {}
  void Emit(const std::string&, const Json&) override {}
  [[noreturn]] void Exit() override { std::abort(); }
};

ipc::Outcome Fetch(ipc::Dispatcher& d, const Json& args) {
  NullFront front;
  std::promise<ipc::Outcome> p;
  // The callback uses p by reference, so this function has to wait for the reply before its locals
  // go. A command that never replied would hang the test here.
  d.Invoke("main", "http_fetch", args, front, [&](ipc::Outcome o) { p.set_value(std::move(o)); });
  return p.get_future().get();
}

TEST(HttpFetch, RefusesOutsideTheAllowlistBeforeAnyTraffic) {
  Listener server(0);
  ASSERT_TRUE(server.Ok());
  ipc::Dispatcher d(2);
  RegisterAppCommands(d, HttpAllowlist(kPatterns));
  d.Grant("main", MainWindowGroups());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  auto o = Fetch(d, Json{{"url", url}});
  ASSERT_TRUE(std::holds_alternative<ipc::ErrorReply>(o));
  EXPECT_EQ(std::get<ipc::ErrorReply>(o).message, NotAllowedUrlText(url));
  // Checking after the fetch is enough, since an earlier connection would still be waiting in the
  // listen queue. The 200 ms also leaves time for a late one.
  EXPECT_FALSE(server.Serve(200, ""));  // nobody connected
}

TEST(HttpFetch, ReachesTheLoopbackServicePort) {
  // The port has to be 5118, the only localhost port in kPatterns.
  Listener server(5118);
  if (!server.Ok()) GTEST_SKIP() << "port 5118 is in use on this machine";
  ipc::Dispatcher d(2);
  RegisterAppCommands(d, HttpAllowlist(kPatterns));
  d.Grant("main", MainWindowGroups());
  // Serve must already be running while Fetch blocks below. The 10 s limit lets served.get()
  // finish even if nothing connects.
  auto served = std::async(std::launch::async, [&] {
    return server.Serve(10000,
                        "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Test: yes\r\nConnection: close\r\n\r\nhi");
  });
  auto o = Fetch(d, Json{{"url", "http://localhost:5118/api?q=1"},
                         {"method", "POST"},
                         {"headers", {{"X-Req", "1"}}},
                         {"body", base64::Encode(Bytes{'a', 'b'})}});
  auto request = served.get();
  ASSERT_TRUE(request);
  // rfind with position 0 tests for a prefix only.
  EXPECT_EQ(request->rfind("POST /api?q=1 HTTP/1.1", 0), 0u);
  EXPECT_NE(request->find("X-Req: 1"), std::string::npos);
  // The streamed message is evaluated only on failure, so std::get does not throw when the reply
  // is Json.
  ASSERT_TRUE(std::holds_alternative<Json>(o)) << std::get<ipc::ErrorReply>(o).message;
  const auto& r = std::get<Json>(o);
  EXPECT_EQ(r["status"], 201);
  // Bodies cross the command boundary as Base64 in both directions.
  EXPECT_EQ(r["body"], base64::Encode(Bytes{'h', 'i'}));
  EXPECT_NE(r["headers"].dump().find("X-Test"), std::string::npos);
}

// The path contains a space and so needs its quotes; the flag stays outside them to remain a
// separate argument.
TEST(Autostart, EntryLaunchesWithExactlyHidden) {
  EXPECT_EQ(AutostartEntry("/opt/Veltrix App/veltrix"),
            "[Desktop Entry]\nType=Application\nName=Veltrix\nExec=\"/opt/Veltrix App/veltrix\" --hidden\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

}  // namespace
}  // namespace veltrix::host
