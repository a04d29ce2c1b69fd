// Figures of the host data services on the running system:
//  - get_system_stats: one call as a once-a-second poll makes it (p50/p99),
//  - audio_capture_read: host-side (analysis of a ring full of noise) and
//    through the real executable's --headless lines (p50/p99),
//  - read_file_bytes: MB/s host-side at 1/16/64 MiB, and the peak resident
//    memory of the real executable (--headless, Base64 reply) reading it,
//  - against a private sound server: sound written → in the ring (latency),
//    and the capture's processor use while an output plays.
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

#include <pulse/simple.h>
#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "pulse_server.hpp"
#include "veltrix/audio_capture/audio_capture.hpp"
#include "veltrix/media_file/media_file.hpp"
#include "veltrix/system_monitor/system_monitor.hpp"

// Measures the services in two ways: by direct calls inside this process, and through a spawned
// executable that Headless drives one JSON line at a time over pipes. Most cases time each call
// themselves and keep the samples in a vector outside the loop, which is sorted into p50/p99
// counters once the loop has ended. The sound server cases first start a private server, poll
// until its outputs are listed and let the capture settle, so none of that enters the figures.
// Child process, player thread and server are locals of the case that uses them and end with it.
extern char** environ;

namespace {

using namespace veltrix;
using Clock = std::chrono::steady_clock;

// Adds p50/p99 (microseconds) of the timed calls to the benchmark's counters.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  // With no samples, size() - 1 would wrap around and the indexing below would leave the vector,
  // so no counters are set.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // The vector is sorted in place, so the caller's time order is lost. With 2000 samples p50 is
  // index 1000 and p99 index 1980; with a single sample both are index 0.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_GetSystemStats(benchmark::State& state) {
  // Built once outside the loop, so its construction is in none of the samples.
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
// The fixed count gives the percentiles a known base: of 2000 samples, 19 lie above the p99 index.
BENCHMARK(BM_GetSystemStats)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A sound system whose one stream delivers a ring of noise at once.
class NoiseBackend final : public audio::AudioBackend {
 public:
  std::vector<std::string> ListOutputs() override { return {"Noise"}; }
  std::unique_ptr<audio::CaptureStream> Open(const std::optional<std::string>&, audio::SampleIntake intake,
                                             audio::StreamErrorSink) override {
    // The constant seed makes every run analyse the same noise, so figures from different runs can
    // be compared.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    // Two floats per ring slot, matching the 2 passed to intake below.
    std::vector<float> samples(audio::kRingSize * 2);
    for (auto& s : samples) s = d(rng);
    // The samples are handed over before Open returns and intake is not kept, so this stream
    // delivers nothing later and the reads are not disturbed by new data.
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
    // ToJson is inside the timed span, so a sample covers building the reply as well as the
    // analysis.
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
  // Connects two pipes to the child's stdin and stdout and starts it. A failed pipe or spawn
  // aborts the whole program, since none of the later calls could work.
  Headless() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added, so the originals are closed only after being
    // duplicated. If the child kept in[1], it would hold its own stdin open and never see end of
    // input.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    const char* argv[] = {VELTRIX_EXE, "--headless", "--demo=", nullptr};
    if (posix_spawn(&pid_, VELTRIX_EXE, &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. Holding out[1] here would keep read() in Call from
    // reporting end of file after the child has exited.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Closing the input comes first because it is the child's signal to finish; waitpid has no
  // timeout and depends on the child exiting at end of input.
  ~Headless() {
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }
  // A copy would close the same descriptors and wait for the same child a second time.
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // One request, its whole reply line.
  std::string Call(const std::string& line) {
    const std::string l = line + "\n";
    // The request has to go out in one write; a short or failed write aborts rather than leaving
    // half a line in the pipe.
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
    std::string reply;
    for (;;) {
      // The buffer is searched before reading, because an earlier read may already have brought in
      // a whole line. Bytes after the newline stay for the next call. Lines are matched to
      // requests by order alone, so only one request may be outstanding.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return reply;
      }
      char buf[1 << 16];
      const auto n = read(out_, buf, sizeof buf);
      // Zero means the child closed its output and a negative value is an error; in both cases no
      // full reply can follow.
      if (n <= 0) std::abort();
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Peak resident memory so far (kB).
  long PeakKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The line looks like "VmHWM:   12345 kB". Dropping the six label characters leaves text
      // from which stol skips the blanks and stops before the unit, giving 12345. If the process
      // is gone or the line is absent, the result is 0.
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
  // The process is started before the loop, so a sample runs from composing the request to holding
  // its whole reply line.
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

// Writes mib blocks of 1 MiB; the stream is flushed and closed on return. The name depends on the
// size alone, so cases of equal size share a path, which works because they run one after another
// and each removes the file at its end.
std::string MediaFile(std::size_t mib) {
  std::string path = "/tmp/veltrix-bench-" + std::to_string(mib) + "MiB.bin";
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
  // The shift turns MiB into bytes: 3 iterations of 16 MiB give 48 << 20 = 50,331,648.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib) << 20);
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadFileBytes)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ReadFileBytesHeadless(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  const auto path = MediaFile(mib);
  Headless host;
  // Baseline taken before the first request, so the memory of the idle process is subtracted
  // below.
  const long before = host.PeakKb();
  int id = 0;
  for (auto _ : state) {
    // The path goes into the JSON unescaped, which holds because MediaFile's names contain neither
    // quotes nor backslashes.
    auto reply = host.Call(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"read_file_bytes","args":{"path":")" + path +
                           R"("}})");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mib) << 20);
  // The kernel's figure is a high-water mark that does not fall when memory is freed, so the
  // difference shows the largest growth during the reads: 102400 kB becomes 100 MiB. It must be
  // read while the child is still alive.
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(host.PeakKb() - before) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(mib);
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadFileBytesHeadless)->Arg(1)->Arg(16)->Arg(64)->Iterations(3)->Unit(benchmark::kMillisecond);

// A player on the private server's silent output "spare" that writes silence,
// or a loud 440 Hz tone while `tone` is set, in 2.5 ms chunks with a 5 ms
// playback buffer (the sound card's share of the latency, kept small).
class Player {
 public:
  explicit Player(const std::string& server) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 44100, 1};
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server's default; only tlength is set, to 220 frames * 4
    // bytes = 880 bytes.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(kBufferFrames * sizeof(float));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_ = pa_simple_new(server.c_str(), "bench", PA_STREAM_PLAYBACK, "spare", "tone", &spec, nullptr, &attr, &error);
    // Without a stream no thread is started, and the caller finds out through Ok().
    if (pa_ != nullptr) thread_ = std::thread([this] { Run(); });
  }
  ~Player() {
    // The thread uses pa_, so it is stopped and joined before the stream is freed. The join may
    // have to wait for a write in progress.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_ != nullptr) pa_simple_free(pa_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool Ok() const { return pa_ != nullptr; }
  // Starts the tone; returns when its first chunk was handed to the server.
  Clock::time_point ToneOn() {
    // Cleared before the tone is switched on. In the reverse order the thread could see tone_
    // together with the old toneWritten_ and skip taking a new time.
    toneWritten_ = false;
    tone_ = true;
    while (!toneWritten_) std::this_thread::yield();
    return toneAt_;
  }
  void ToneOff() { tone_ = false; }

 private:
  static constexpr std::size_t kChunkFrames = 110;   // 2.5 ms
  static constexpr std::size_t kBufferFrames = 220;  // 5 ms
  void Run() {
    std::vector<float> chunk(kChunkFrames);
    std::size_t n = 0;
    while (!stop_) {
      // Read once per chunk, so the samples, the time stamp and the flag below agree even if the
      // tone is switched meanwhile.
      const bool tone = tone_;
      for (auto& s : chunk)
        s = tone ? 0.8f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(n++) / 44100) : 0;
      // Taken before the write, so time spent blocked in the write counts as latency. toneAt_ is
      // not atomic: it is written only while toneWritten_ is false and read after that flag turns
      // true, which orders the two threads.
      if (tone && !toneWritten_) toneAt_ = Clock::now();
      int error = 0;
      // The write blocks until the server accepts the chunk, and this alone paces the loop. An
      // error ends the thread.
      if (pa_simple_write(pa_, chunk.data(), chunk.size() * sizeof(float), &error) < 0) return;
      if (tone) toneWritten_ = true;
    }
  }
  pa_simple* pa_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false}, tone_{false}, toneWritten_{false};
  Clock::time_point toneAt_;
};

bool Heard(const audio::Frame& f) {
  // Bytes from 118 to 138, ten either side of 128, pass as silence; a single 139 is enough to
  // count as heard. An empty wave is silent.
  return std::any_of(f.wave.begin(), f.wave.end(), [](std::uint8_t w) { return w < 118 || w > 138; });
}

void BM_SoundToRing(benchmark::State& state) {
  if (!testing::PrivatePulse::Installed()) return state.SkipWithError("pulseaudio is not installed");
  testing::PrivatePulse pulse;
  auto backend = audio::MakePulseBackend(pulse.Server());
  // Waits for two outputs to be listed, sleeping at most 300 * 10 ms = 3 s in all, then goes on
  // either way.
  for (int i = 0; i < 300 && backend->ListOutputs().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Player player(pulse.Server());
  if (!player.Ok()) return state.SkipWithError("no playback stream");
  audio::AudioCapture capture(backend);
  capture.Start(std::string("Speakers (2)"));  // the silent output the player writes to
  // A null output renders in large blocks until a low-latency reader has been attached a while.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<double> millis;
  for (auto _ : state) {
    const auto t0 = player.ToneOn();
    auto f = capture.Read();
    // A tone that never shows up ends the wait after 5 s and is recorded as a sample of that
    // length. The 200 µs sleep between reads limits how finely arrival can be resolved.
    while (!Heard(f) && Clock::now() - t0 < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      f = capture.Read();
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    player.ToneOff();
    // The ring must be quiet again before the next round, or its first read would find the old
    // tone and report almost no latency. The wait sleeps at most 500 * 2 ms = 1 s, followed by 50
    // ms of margin.
    for (int i = 0; i < 500 && Heard(capture.Read()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  capture.Stop();
  std::sort(millis.begin(), millis.end());
  state.counters["p50_ms"] = millis[millis.size() / 2];
  // With 40 samples the index is 40 * 99 / 100 = 39, so p99 is the slowest round here.
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}
BENCHMARK(BM_SoundToRing)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

double CpuSeconds() {
  // RUSAGE_SELF sums user and system time over all threads of this process, so the capture's own
  // threads count, while the sound server, being another process, does not.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The capture of an output playing a tone, nobody reading: our process's share of a core.
void BM_CaptureCpuWhilePlaying(benchmark::State& state) {
  if (!testing::PrivatePulse::Installed()) return state.SkipWithError("pulseaudio is not installed");
  testing::PrivatePulse pulse;
  auto backend = audio::MakePulseBackend(pulse.Server());
  for (int i = 0; i < 300 && backend->ListOutputs().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  audio::AudioCapture capture(backend);
  capture.Start(std::nullopt);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double percent = 0;
  for (auto _ : state) {
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // CPU time over wall time: 0.05 s of work in 10 s gives 0.5. Several busy threads could push
    // it above 100.
    percent = 100.0 * (CpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  capture.Stop();
  state.counters["cpu_percent_of_core"] = percent;
}
BENCHMARK(BM_CaptureCpuWhilePlaying)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
