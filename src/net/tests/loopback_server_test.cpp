#include "veltrix/net/loopback_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace veltrix::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A client socket made before the process runs out of handles, so that it
// can still connect afterwards.
int ConnectableSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  return fd;
}

bool Connect(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Uses up every file handle the process may open, and gives them back.
class HandleExhaustion {
 public:
  HandleExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // A low limit, so that filling it is quick.
    const int highest = ::dup(0);
    ::close(highest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) held_.push_back(fd);
  }
  ~HandleExhaustion() { Release(); }
  HandleExhaustion(const HandleExhaustion&) = delete;
  HandleExhaustion& operator=(const HandleExhaustion&) = delete;
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  [[nodiscard]] bool Exhausted() const { return errno == EMFILE && !held_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// An accept that fails because the process is out of handles (EMFILE) is
// retried: the listener keeps running and serves the waiting client once
// handles are free again, instead of claiming to run with no accept loop.
TEST(LoopbackServer, AnAcceptFailingForWantOfHandlesIsRetriedAndTheClientServedLater) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check probes memory through a pipe, which needs the very
  // handle this test takes away; the TSan and release builds run it.
  GTEST_SKIP() << "needs a build without UBSan";
#endif
  std::promise<void> served;
  LoopbackServer server({.maxConnections = 4, .acceptRetry = 5ms, .acceptRetryMax = 40ms},
                        [&](asio::ip::tcp::socket socket) -> asio::awaitable<void> {
                          co_await asio::async_write(socket, asio::buffer("ok", 2), asio::use_awaitable);
                          served.set_value();
                        });
  server.Start(0);
  const std::uint16_t port = server.State().port;
  const int client = ConnectableSocket();
  {
    HandleExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.Exhausted());
    ASSERT_TRUE(Connect(client, port)) << "the kernel takes the connection into the backlog";
    // Several failing accepts and back-offs happen meanwhile.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(server.State().running);
    EXPECT_EQ(server.OpenConnections(), 0u);
  }
  // Generous bound: only a listener that gave up would miss it.
  auto future = served.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the waiting client was never accepted";
  char reply[2] = {};
  ASSERT_EQ(::recv(client, reply, sizeof reply, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(reply, 2), "ok");
  EXPECT_TRUE(server.State().running);
  ::close(client);
}

}  // namespace
}  // namespace veltrix::net
