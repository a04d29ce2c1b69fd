// Figures for the loopback services. Run: build/<preset>/bench/network_services/network_services_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "veltrix/gsi/gsi_receiver.hpp"
#include "veltrix/net/testing/sockets.hpp"
#include "veltrix/updater/updater.hpp"

// Prints plain-text figures for three loopback services, one section after another, without a
// benchmark framework. The game state and bridge sections first time single requests in lockstep,
// then repeat a fixed total of requests from several threads for a rate. The bridge is served by
// the real executable, spawned over pipes, with a reader thread answering its requests; the
// receiver and the updater run inside this process. Each section sets up and removes its own
// servers, but the process is shared, so the peak memory printed last also contains what the
// earlier sections used.
extern char** environ;

namespace {

using namespace veltrix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes a copy, so the caller's samples keep their order. The position is truncated: with 2000
// samples p50 is index 999 and p99 index 1979. There must be at least one sample, or size() - 1
// wraps around.
void Percentiles(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-44s p50 %8.1f us   p99 %8.1f us   (n=%zu)\n", what, at(0.5), at(0.99), us.size());
}

// POST with a 2 KiB body until the reply; the host-side latency is send start → emit.
void GameState() {
  std::mutex m;
  std::condition_variable cv;
  // Atomic because it is also read without the lock, before a request is sent and around the
  // throughput runs. The time stamp has no such protection and is touched only under the mutex.
  std::atomic<std::uint64_t> events{0};
  Clock::time_point emitted;
  gsi::GsiReceiver receiver([&](const std::string&, const Json&) {
    std::lock_guard lock(m);
    emitted = Clock::now();
    ++events;
    cv.notify_all();
  });
  const auto port = net::testing::FreePort();
  receiver.Start(port);
  std::string body = R"({"provider":{"name":"game"},"pad":")";
  // Pads the body to exactly 2048 bytes: 35 characters so far, 2011 times x, and the 2 closing
  // characters.
  body += std::string(2048 - body.size() - 2, 'x') + "\"}";
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;

  std::vector<double> latency;
  for (int i = 0; i < 2000; ++i) {
    net::testing::Client c(port);
    // Read before sending, so an event that arrives before the wait begins still satisfies the
    // condition.
    const auto before = events.load();
    const auto start = Clock::now();
    c.Send(request);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return events.load() > before; });
    // The end time is the one taken inside the callback, so the wake-up of this thread is not
    // counted. The reply is read afterwards, outside the sample.
    latency.push_back(Micros(emitted - start));
    lock.unlock();
    c.ReadAll();
  }
  Percentiles("gsi POST (2 KiB) -> gsi-update", latency);

  for (const int clients : {1, 4}) {
    const auto start = Clock::now();
    const auto before = events.load();
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(clients));
    // The total is split evenly, 1 * 4000 or 4 * 1000, so both runs do the same amount of work.
    // Each request opens a new connection.
    for (int t = 0; t < clients; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 4000 / clients; ++i) {
          net::testing::Client c(port);
          c.Send(request);
          c.ReadAll();
        }
      });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The rate counts events that reached the callback, not requests sent.
    std::printf("gsi requests/s, %d client(s), 2 KiB bodies:     %8.0f\n", clients,
                static_cast<double>(events.load() - before) / seconds);
  }
}

// veltrix --headless answering every bridge request at once (the page's part).
class HeadlessResponder {
 public:
  HeadlessResponder() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The originals are closed after the duplications above; a leftover in[1] in the child would
    // keep its stdin from ending.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    const char* argv[] = {VELTRIX_EXE, "--headless", "--demo=", nullptr};
    posix_spawn(&pid_, VELTRIX_EXE, &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
    port_ = net::testing::FreePort();
    Send(Json{{"id", 1}, {"cmd", "adc_bridge_start"}, {"args", {{"port", port_}}}});
    // Started last, when the descriptors and the port are set and the start command is already
    // out. From here on only this thread sends, so lines cannot mix.
    reader_ = std::thread([this] { Answer(); });
  }
  ~HeadlessResponder() {
    close(in_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    // Once the child is gone its end of the pipe is closed, getline fails and the reader ends.
    // Only after that join may out_ be closed.
    reader_.join();
    fclose(out_);
  }
  std::uint16_t Port() const { return port_; }
  bool Ready() { return started_.load(); }

 private:
  void Send(const Json& j) {
    const auto line = j.dump() + "\n";
    if (write(in_, line.data(), line.size()) < 0) return;
  }
  void Answer() {
    char* line = nullptr;
    std::size_t cap = 0;
    // Command ids begin at 101, so none of their replies can be taken for the reply to the start
    // command, id 1.
    int id = 100;
    while (getline(&line, &cap, out_) > 0) {
      const auto j = Json::parse(line, nullptr, false);
      // The reply to id 1 is what Ready() waits for.
      if (j.contains("id") && j["id"] == 1) started_ = true;
      if (j.value("event", "") != "adc-bridge-request") continue;
      // Two ids are involved: the outer one numbers this command, the inner one is copied from the
      // event and names the bridge request being answered.
      Send(Json{{"id", ++id},
                {"cmd", "adc_bridge_respond"},
                {"args", {{"id", j["payload"]["id"]}, {"json", R"({"ts":1,"product":"v3","keys":[],"side":[]})"}}}});
    }
    free(line);
  }
  pid_t pid_ = 0;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::uint16_t port_ = 0;
  std::atomic<bool> started_{false};
  std::thread reader_;
};

void Bridge() {
  namespace beast = boost::beast;
  HeadlessResponder host;
  while (!host.Ready()) std::this_thread::sleep_for(10ms);
  // Holds one connection and sends the next request only after the last answer. Connecting and the
  // handshake lie outside the samples. The threads below can share this function because each call
  // has its own io_context and they pass no vector.
  const auto client = [&](int requests, std::vector<double>* latency) {
    boost::asio::io_context io;
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), host.Port()});
    ws.handshake("127.0.0.1", "/");
    beast::flat_buffer buffer;
    for (int i = 0; i < requests; ++i) {
      const auto start = Clock::now();
      ws.write(boost::asio::buffer(std::string("{}")));
      ws.read(buffer);
      if (latency != nullptr) latency->push_back(Micros(Clock::now() - start));
      // read() appends to the buffer, so without this the answers would pile up.
      buffer.clear();
    }
    ws.close(beast::websocket::close_code::normal);
  };
  std::vector<double> latency;
  client(2000, &latency);
  Percentiles("bridge round trip via --headless", latency);
  for (const int clients : {1, 8}) {
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(clients));
    // 4000 divides evenly by 1 and 8, which makes the fixed 4000 in the rate below exact; another
    // client count has to divide it too.
    for (int t = 0; t < clients; ++t) threads.emplace_back([&] { client(4000 / clients, nullptr); });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bridge answers/s via --headless, %d client(s):    %8.0f\n", clients, 4000 / seconds);
  }
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports this in KiB, as the highest value since the process started.
  return usage.ru_maxrss;
}

void Download() {
  const auto root = fs::temp_directory_path() / ("veltrix-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "www");
  fs::create_directories(root / "bin");
  constexpr std::size_t kSize = 256u << 20;
  {
    // The enclosing block closes the file, so all 256 blocks are flushed before it is hashed and
    // served.
    std::ofstream f(root / "www" / "big.deb", std::ios::binary);
    std::string block(1 << 20, 'v');
    for (std::size_t i = 0; i < kSize / block.size(); ++i) f << block;
  }
  std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
  // The directory goes in front, so a lookup of xdg-open through PATH finds the script that just
  // exits with 0. The change lasts for the rest of the process.
  setenv("PATH", (root.string() + "/bin:" + std::getenv("PATH")).c_str(), 1);
  // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
  const auto sha = net::testing::Run("sha256sum " + (root / "www" / "big.deb").string()).out.substr(0, 64);
  const auto port = net::testing::FreePort();
  // The shell leaves the server in the background and stores its process id in a file, which the
  // kill at the end reads.
  std::system(("python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 --directory " +
               (root / "www").string() + " >/dev/null 2>&1 & echo $! > " + (root / "pid").string())
                  .c_str());
  // Tries to connect until the server accepts, with at most 500 * 10 ms = 5 s of sleep.
  for (int i = 0; i < 500 && !net::testing::Client(port).Connected(); ++i) std::this_thread::sleep_for(10ms);

  updater::UpdaterLimits limits;
  // Below root, so the final remove_all clears the updater's files as well.
  limits.tempRoot = root / "tmp";
  const auto rssBefore = PeakRssKib();
  std::uint64_t messages = 0;
  const auto start = Clock::now();
  updater::InstallUpdate(
      "http://127.0.0.1:" + std::to_string(port) + "/big.deb", sha, [&](std::uint64_t, std::uint64_t) { ++messages; },
      limits);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Decimal megabytes: 268.4 MB in 2 s would print 134.2.
  std::printf("update download (256 MiB, loopback):          %8.1f MB/s, %llu progress messages\n",
              static_cast<double>(kSize) / 1e6 / seconds, static_cast<unsigned long long>(messages));
  std::printf("peak RSS before / after the download:         %8ld / %ld KiB\n", rssBefore, PeakRssKib());
  // Must come before the removal, since the process id is stored under root.
  std::system(("kill $(cat " + (root / "pid").string() + ")").c_str());
  fs::remove_all(root);
}

}  // namespace

int main() {
  GameState();
  Bridge();
  Download();
}
