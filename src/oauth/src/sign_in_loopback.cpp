/*
 * Waits on a local port for the browser's redirect and passes its query to the emit callback.
 * Start binds on the caller's thread, so binding errors reach the caller, then hands the socket to
 * a new thread in Run, which closes it. Run gives connections one at a time to Serve, which reads
 * a request line, answers with a page and returns the query; the first one that IsCallback accepts
 * ends the loop. The destructor stops the threads through closing_, and a done flag per listener
 * tells a later Start which threads it can join.
 */
#include "veltrix/oauth/sign_in_loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "veltrix/net/http_request.hpp"

namespace veltrix::oauth {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view FirstLine(std::string_view request) {
  const auto end = request.find_first_of("\r\n");
  return end == std::string_view::npos ? request : request.substr(0, end);
}

// Compares whole names between '&' signs, so "error_description=x" does not count as "error". A
// name without '=' does match.
bool HasParameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == name) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

std::string Errno(int error) { return std::strerror(error); }

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a browser that has already closed the connection would raise SIGPIPE,
    // which by default ends the process.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string RequestQuery(std::string_view request) {
  auto line = FirstLine(request);
  // The second token separated by white space.
  const auto skip = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip();
  // For "GET /callback?code=1 HTTP/1.1" this drops "GET", and the target becomes
  // "/callback?code=1". A line with one word gives npos here; the min turns that into the whole
  // length, leaving an empty target and an empty query.
  line.remove_prefix(std::min(line.size(), line.find_first_of(" \t")));
  skip();
  const auto target = line.substr(0, line.find_first_of(" \t"));
  const auto q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

bool IsCallback(std::string_view query) {
  return query.find("code=") != std::string_view::npos || query.find("error=") != std::string_view::npos;
}

std::string_view PageFor(std::string_view query) {
  if (!IsCallback(query)) return kShortPage;
  return HasParameter(query, "error") ? kFailedPage : kSignedInPage;
}

std::string Answer(std::string_view page) {
  // Content-Length counts bytes, and size() gives bytes, not characters, which matters for the
  // Chinese text in the pages.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(page);
}

SignInLoopbacks::SignInLoopbacks(Emit emit, LoopbackLimits limits) : emit_(std::move(emit)), limits_(limits) {}

SignInLoopbacks::~SignInLoopbacks() {
  // Set before joining, or the joins could last until the deadlines. A waiting thread sees it
  // after its current sleep or connection. Holding the lock while joining cannot deadlock, because
  // Run does not take it.
  closing_ = true;
  std::lock_guard lock(m_);
  for (auto& l : listeners_) l.thread.join();
}

void SignInLoopbacks::Start(std::uint16_t port) {
  const auto bindError = [port](int error) {
    return std::runtime_error("无法监听 127.0.0.1:" + std::to_string(port) + "（可能上次登录未完成占用中）：" +
                              Errno(error));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw bindError(errno);
  // A sign-in right after the last one must not fail on its TIME_WAIT connections.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    throw bindError(error);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // With a non-blocking socket, accept returns at once when nobody is waiting, so Run can keep
  // checking closing_ and the deadline.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("set_nonblocking 失败：" + Errno(error));
  }
  std::lock_guard lock(m_);
  // Threads of earlier sign-ins that have ended.
  std::erase_if(listeners_, [](Listener& l) {
    // The flag is set as the last step of Run, so this join hardly waits. It is needed before the
    // entry is erased: destroying a joinable std::thread ends the program.
    if (!l.done->load()) return false;
    l.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own copy of the shared flag, so it does not depend on where the vector
  // keeps its entry.
  listeners_.push_back({std::thread([this, fd, done] { Run(fd, done); }), done});
}

void SignInLoopbacks::Run(int fd, const std::shared_ptr<std::atomic<bool>>& done) {
  const auto deadline = Clock::now() + limits_.deadline;
  std::string query;
  bool timedOut = false;
  for (;;) {
    if (closing_) break;
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      // No connection yet, or a client that left before it was accepted: the listener itself still
      // works, so try again after a pause.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        std::this_thread::sleep_for(limits_.poll);
        continue;
      }
      break;  // the listener is unusable: end without an event
    }
    Serve(connection, query);
    ::close(connection);
    // Other requests, such as one for an icon, leave the loop running, and the next Serve
    // overwrites the query.
    if (IsCallback(query)) break;
  }
  ::close(fd);  // the port is free before anyone hears of the end
  // At most one event goes out: a callback leaves the loop before the deadline is checked again,
  // and after an accept failure neither condition holds.
  if (!closing_) {
    if (timedOut) emit_("oauth-callback-timeout", nullptr);
    if (IsCallback(query)) emit_("oauth-callback", query);
  }
  *done = true;
}

void SignInLoopbacks::Serve(int connection, std::string& query) {
  // Read until the request line is complete, up to 8192 bytes and the receive limit.
  std::string received;
  const auto until = Clock::now() + limits_.receive;
  while (received.size() < 8192 && received.find('\n') == std::string::npos) {
    // The time left is worked out again on each pass, so a client sending single bytes cannot
    // stretch the receive limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{connection, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[8192];
    // Asks for no more than the room left: after 3000 bytes, at most 5192. The loop condition
    // keeps this above zero.
    const auto n = ::recv(connection, buffer, sizeof buffer - received.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  // Whatever arrived is parsed, even an unfinished line. A silent client gives an empty query,
  // gets the short page and leaves Run waiting.
  query = RequestQuery(net::ValidUtf8(received));
  WriteAll(connection, Answer(PageFor(query)));
}

}  // namespace veltrix::oauth
