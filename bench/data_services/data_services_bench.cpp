// Figures of the host data services on the running system:
//  - get_system_stats: one call as a once-a-second poll makes it (p50/p99),
//  - audio_capture_read: host-side (analysis of a ring full of noise) and
//    through the real executable's --headless lines (p50/p99),
//  - read_file_bytes: MB/s host-side at 1/16/64 MiB, and the peak resident
//    memory of the real executable (--headless, Base64 reply) reading it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "veltrix/audio_capture/audio_capture.hpp"
#include "veltrix/media_file/media_file.hpp"
#include "veltrix/system_monitor/system_monitor.hpp"

extern char** environ;

namespace {

using namespace veltrix;
using Clock = std::chrono::steady_clock;

// Adds p50/p99 (microseconds) of the timed calls to the benchmark's counters.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_GetSystemStats(benchmark::State& state) {
  sysmon::SystemMonitor monitor(sysmon::MakeFileTreeSource());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = monitor.Stats();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(reply);
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_GetSystemStats)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A sound system whose one stream delivers a ring of noise at once.
class NoiseBackend final : public audio::AudioBackend {
 public:
  std::vector<std::string> ListOutputs() override { return {"Noise"}; }
  std::unique_ptr<audio::CaptureStream> Open(const std::optional<std::string>&, audio::SampleIntake intake,
                                             audio::StreamErrorSink) override {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> samples(audio::kRingSize * 2);
    for (auto& s : samples) s = d(rng);
    intake(samples, 2);
    return std::make_unique<audio::CaptureStream>();
  }
};

void BM_AudioCaptureRead(benchmark::State& state) {
  audio::AudioCapture capture(std::make_shared<NoiseBackend>());
  capture.Start(std::nullopt);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto frame = capture.Read().ToJson();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(frame);
  }
  capture.Stop();
  Percentiles(state, micros);
}
BENCHMARK(BM_AudioCaptureRead)->Iterations(20000)->Unit(benchmark::kMicrosecond);

// The real executable over its JSON lines.
class Headless {
 public:
  Headless() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    const char* argv[] = {VELTRIX_EXE, "--headless", "--demo=", nullptr};
    if (posix_spawn(&pid_, VELTRIX_EXE, &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Headless() {
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // One request, its whole reply line.
  std::string Call(const std::string& line) {
    const std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
    std::string reply;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return reply;
      }
      char buf[1 << 16];
      const auto n = read(out_, buf, sizeof buf);
      if (n <= 0) std::abort();
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Peak resident memory so far (kB).
  long PeakKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

void BM_AudioCaptureReadHeadless(benchmark::State& state) {
  Headless host;
  std::vector<double> micros;
  int id = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = host.Call(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"audio_capture_read"})");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(reply);
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_AudioCaptureReadHeadless)->Iterations(2000)->Unit(benchmark::kMicrosecond);

std::string MediaFile(std::size_t mib) {
  const std::string path = "/tmp/veltrix-bench-" + std::to_string(mib) + "MiB.bin";
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(1 << 20, 'v');
  for (std::size_t i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  return path;
}

void BM_ReadFileBytes(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const auto path = MediaFile(mib);
  media::FileReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.Read(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib) << 20);
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadFileBytes)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ReadFileBytesHeadless(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const auto path = MediaFile(mib);
  Headless host;
  const long before = host.PeakKb();
  int id = 0;
  for (auto _ : state) {
    auto reply = host.Call(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"read_file_bytes","args":{"path":")" + path +
                           R"("}})");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib) << 20);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(host.PeakKb() - before) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(mib);
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadFileBytesHeadless)->Arg(1)->Arg(16)->Arg(64)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
