// Figures of the host's HID path with a simulated echo device:
//  - events per second one listening session delivers for back-to-back input reports,
//  - request -> answer -> event round trip through HidService (p50/p99),
//  - resident memory of the real host (headless) after 10 000 exchanges.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "veltrix/common/base64.hpp"
#include "veltrix/hid/echo_model.hpp"
#include "veltrix/hid/hid_service.hpp"
#include "veltrix/hid/simulated_backend.hpp"

extern char** environ;

namespace {

using namespace veltrix;
using Clock = std::chrono::steady_clock;

// Does what the headless front end does per event (one JSON line), minus the write.
class CountingSink final : public hid::HidEventSink {
 public:
  void Emit(const std::string& event, const Json& payload) override {
    const std::string line = Json{{"event", event}, {"payload", payload}}.dump();
    benchmark::DoNotOptimize(line.data());
    const auto at = Clock::now();
    std::lock_guard lock(m_);
    ++count_;
    last_ = at;
    cv_.notify_all();
  }
  // Waits until `n` events in total have arrived; returns the time of the last.
  Clock::time_point WaitFor(std::uint64_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return count_ >= n; });
    return last_;
  }
  std::uint64_t Count() {
    std::lock_guard lock(m_);
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  Clock::time_point last_;
};

struct Rig {
  Rig() {
    model = std::make_shared<hid::EchoDeviceModel>(hid::EchoDeviceModel::DefaultDescriptor());
    bus->AddDevice(model);
    service = std::make_unique<hid::HidService>(bus, sink);
    handle = service->OpenSession("VID_5D3E&PID_EC00&SN_ECHO0001");
    service->StartInputListener(handle);
  }
  ~Rig() {
    service->CloseSession(handle);
    while (service->LiveThreadCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::shared_ptr<hid::SimulatedBackend> bus = std::make_shared<hid::SimulatedBackend>();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<hid::EchoDeviceModel> model;
  std::unique_ptr<hid::HidService> service;
  std::int32_t handle = 0;
};

void BM_EventsPerSession(benchmark::State& state) {
  Rig rig;
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  Bytes report(65, 0x11);
  report[0] = 0x00;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < batch; ++i) {
      report[1] = static_cast<std::uint8_t>(i);
      rig.model->Push(0, report);
    }
    expected += batch;
    rig.sink->WaitFor(expected);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(expected));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventsPerSession)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg 0: back to back, each write lands just as the reader starts its idle
// sleep (the worst phase). Arg 1: a random pause of 0-3 ms before each write,
// as when the page's device queue paces its calls.
void BM_RoundTrip(benchmark::State& state) {
  Rig rig;
  std::minstd_rand random(42);
  std::uniform_int_distribution<int> pause(0, 3000);
  Bytes request(65, 0x22);
  request[0] = 0x00;
  const std::string b64 = base64::Encode(request);
  std::vector<double> micros;
  std::uint64_t seen = 0;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      state.ResumeTiming();
    }
    const auto t0 = Clock::now();
    rig.service->WriteReport(rig.handle, b64);
    const auto t1 = rig.sink->WaitFor(++seen);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The real executable, headless with the echo demo device: 10 000 write
// exchanges, each answered by an event, then its resident set size.
void BM_HostRssAfterExchanges(benchmark::State& state) {
  constexpr int kExchanges = 10000;
  for (auto _ : state) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = VELTRIX_EXE, a1 = "--headless", a2 = "--demo=echo";
    char* argv[] = {exe.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, VELTRIX_EXE, &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start " VELTRIX_EXE);
      return;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    FILE* to = fdopen(in[1], "w");
    FILE* from = fdopen(out[0], "r");
    char line[4096];
    std::fprintf(to,
                 "{\"id\":1,\"cmd\":\"hid_open_session\",\"args\":{\"stableId\":\"VID_5D3E&PID_EC00&SN_ECHO0001\"}}\n");
    std::fflush(to);
    // Commands run concurrently: the listener can start only once the open has answered.
    while (std::fgets(line, sizeof line, from) != nullptr && std::strncmp(line, "{\"id\":1,", 8) != 0) {
    }
    std::fprintf(to, "{\"id\":2,\"cmd\":\"hid_start_input_listener\",\"args\":{\"sessionHandle\":1}}\n");
    std::fflush(to);
    while (std::fgets(line, sizeof line, from) != nullptr && std::strncmp(line, "{\"id\":2,", 8) != 0) {
    }
    const long rssStart = RssKb(pid);  // listening, before the exchanges
    // In lockstep, as the page's device queue sends: each write waits for its
    // answer and its echo.
    const std::string b64 = base64::Encode(Bytes(65, 0x33));
    int events = 0;
    for (int i = 0; i < kExchanges; ++i) {
      std::fprintf(to,
                   "{\"id\":%d,\"cmd\":\"hid_write_report\",\"args\":{\"sessionHandle\":1,\"base64Bytes\":\"%s\"}}\n",
                   i + 10, b64.c_str());
      std::fflush(to);
      bool answered = false, echoed = false;
      while (!(answered && echoed) && std::fgets(line, sizeof line, from) != nullptr) {
        if (std::strncmp(line, "{\"event\":\"hid-input:1\"", 22) == 0) {
          echoed = true;
          ++events;
        } else if (std::strncmp(line, "{\"id\":", 6) == 0) {
          answered = true;
        }
      }
      if (!(answered && echoed)) break;
    }
    const long rss = RssKb(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::fclose(to);
    std::fclose(from);
    state.counters["events"] = events;
    state.counters["rss_start_MB"] = static_cast<double>(rssStart) / 1024.0;
    state.counters["rss_MB"] = static_cast<double>(rss) / 1024.0;
  }
}
BENCHMARK(BM_HostRssAfterExchanges)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
