// Start/stop/read over a scripted sound system: the races between starts and stops.
#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "veltrix/audio_capture/audio_capture.hpp"

namespace veltrix::audio {
namespace {

using namespace std::chrono_literals;

// Opens a stream that feeds a constant level; an open may be held back or fail.
class ScriptedBackend final : public AudioBackend {
 public:
  std::vector<std::string> ListOutputs() override { return {"Speakers"}; }
  std::unique_ptr<CaptureStream> Open(const std::optional<std::string>& output, SampleIntake intake,
                                      StreamErrorSink) override {
    std::unique_lock lock(m_);
    // Counted before the wait below, so that a test can tell an open has begun while it is still
    // held back.
    ++opensStarted_;
    cv_.notify_all();
    // Waiting releases the mutex, which lets further opens arrive and lets the test lift the hold.
    cv_.wait(lock, [&] { return !holdOpens_; });
    // The outcome is decided after the hold, so a failure text set while an open is held still
    // applies to it.
    if (output && *output != "Speakers") throw AudioError(DeviceNotFoundText(*output));
    if (!failWith_.empty()) throw AudioError(failWith_);
    const float level = level_;
    // The level is copied first, so the intake runs without the mutex and cannot block the test's
    // calls into this backend.
    lock.unlock();
    // A whole ring of samples leaves nothing older behind, so a read after the open sees this
    // level alone.
    std::vector<float> samples(kRingSize, level);
    intake(samples, 1);
    return std::make_unique<Stream>(this);
  }

  void Hold(bool hold) {
    std::lock_guard lock(m_);
    holdOpens_ = hold;
    // Held opens and WaitForOpens share one condition variable, so all waiters are woken and each
    // checks its own condition.
    cv_.notify_all();
  }
  // `n` counts opens begun since construction, including those that later failed or closed, not
  // the streams open now.
  void WaitForOpens(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return opensStarted_ >= n; });
  }
  void FailWith(std::string text) {
    std::lock_guard lock(m_);
    failWith_ = std::move(text);
  }
  void Level(float level) {
    std::lock_guard lock(m_);
    level_ = level;
  }
  int OpenStreams() const { return open_.load(); }
  // Waits (generously) for the open streams to reach `n`.
  bool SettlesAt(int n) const {
    for (int i = 0; i < 200 && open_.load() != n; ++i) std::this_thread::sleep_for(10ms);
    return open_.load() == n;
  }

 private:
  // Its lifetime is the count: open_ goes up on construction and down on destruction. The backend
  // must outlive its streams, as they keep a plain pointer to it.
  struct Stream final : CaptureStream {
    explicit Stream(ScriptedBackend* b) : backend(b) { ++backend->open_; }
    ~Stream() override { --backend->open_; }
    ScriptedBackend* backend;
  };
  std::mutex m_;
  std::condition_variable cv_;
  bool holdOpens_ = false;
  int opensStarted_ = 0;
  std::string failWith_;
  float level_ = 0.5F;
  // Atomic because streams are created and destroyed without holding m_.
  std::atomic<int> open_{0};
};

// Turns the outcome into text, with an empty string for success, so that starts on other threads
// can be checked without an exception leaving the thread.
std::string StartError(AudioCapture& capture, const std::optional<std::string>& name) {
  try {
    capture.Start(name);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(AudioCapture, ReadsBeforeDuringAndAfterACapture) {
  auto backend = std::make_shared<ScriptedBackend>();
  AudioCapture capture(backend);
  const Json silence = capture.Read().ToJson();
  EXPECT_EQ(silence["spectrum"], Json(std::vector<int>(64, 0)));
  EXPECT_EQ(silence["wave"], Json(std::vector<int>(128, 128)));

  capture.Start(std::nullopt);
  // No polling here: the stream must already be open when Start returns.
  EXPECT_EQ(backend->OpenStreams(), 1);
  const Frame during = capture.Read();
  EXPECT_EQ(during.wave[0], 191);      // 0.5 * 127 + 128
  EXPECT_EQ(during.spectrum[0], 255);  // a constant is all DC
  capture.Stop();
  EXPECT_TRUE(backend->SettlesAt(0));
  // The ring keeps the last samples: the same answer on every read.
  EXPECT_EQ(capture.Read().ToJson(), during.ToJson());
  EXPECT_EQ(capture.Read().ToJson(), during.ToJson());
  capture.Stop();  // nothing running: still fine
}

TEST(AudioCapture, StartFailuresCarryTheirTexts) {
  auto backend = std::make_shared<ScriptedBackend>();
  AudioCapture capture(backend, 200ms);
  EXPECT_EQ(StartError(capture, "HDMI"), "找不到输出设备：HDMI");
  backend->FailWith("Connection refused");
  EXPECT_EQ(StartError(capture, std::nullopt), "Connection refused");
  // An empty text switches the scripted failure off, so the next open can fail by timeout alone.
  backend->FailWith("");
  EXPECT_EQ(UnsupportedFormatText("I16"), "不支持的采样格式 I16（期望 F32 共享模式）");

  // An open that takes longer than the limit times out; the late stream stops itself.
  backend->Hold(true);
  EXPECT_EQ(StartError(capture, std::nullopt), "音频采集启动超时");
  backend->Hold(false);
  EXPECT_TRUE(backend->SettlesAt(0));
  // The stream count may read 0 before the late open has made its stream, so the test also waits
  // until the capture itself is gone.
  for (int i = 0; i < 200 && capture.LiveCaptures() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(capture.LiveCaptures(), 0);
}

TEST(AudioCapture, AStopWhileAStartWaitsIsNotUndone) {
  auto backend = std::make_shared<ScriptedBackend>();
  AudioCapture capture(backend);
  backend->Hold(true);
  std::thread start([&] { EXPECT_EQ(StartError(capture, std::nullopt), ""); });
  // Makes sure the start is already inside Open; otherwise the stop could come first and the start
  // would rightly win.
  backend->WaitForOpens(1);
  // Must return while the open is still held, as the hold is lifted only afterwards.
  capture.Stop();
  backend->Hold(false);
  start.join();
  EXPECT_TRUE(backend->SettlesAt(0));
}

TEST(AudioCapture, OfTwoOverlappingStartsTheLaterOneRuns) {
  auto backend = std::make_shared<ScriptedBackend>();
  AudioCapture capture(backend);
  backend->Hold(true);
  std::thread first([&] { EXPECT_EQ(StartError(capture, std::nullopt), ""); });
  // Fixes the order of the two starts: the second thread is created only once the first is inside
  // Open.
  backend->WaitForOpens(1);
  std::thread second([&] { EXPECT_EQ(StartError(capture, std::nullopt), ""); });
  backend->WaitForOpens(2);
  backend->Hold(false);
  first.join();
  second.join();
  // Exactly one capture runs, and a stop reaches it.
  EXPECT_TRUE(backend->SettlesAt(1));
  // Had the earlier start kept a stream the capture no longer knew of, the count would stay above
  // 0 after this.
  capture.Stop();
  EXPECT_TRUE(backend->SettlesAt(0));
}

TEST(AudioCapture, StartsAndStopsFromManyThreadsLeaveNothingRunning) {
  auto backend = std::make_shared<ScriptedBackend>();
  AudioCapture capture(backend);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding by thread number repeats each thread's sequence of calls on every run; only the
      // interleaving differs.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 15; ++i) {
        switch (rng() % 3) {
          case 0:
            // The backend neither holds nor fails here, so no exception is expected; one leaving
            // the thread would end the whole test program.
            capture.Start(std::nullopt);
            break;
          case 1:
            capture.Stop();
            break;
          default:
            capture.Read();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Replaced captures notice their flag within 50 ms: at most the last one runs on.
  EXPECT_TRUE(backend->SettlesAt(0) || backend->SettlesAt(1));
  capture.Stop();
  // Twice the 50 ms within which a capture notices its flag, leaving the last one time to close
  // its stream before the counts are checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.LiveCaptures(), 0);
  EXPECT_EQ(backend->OpenStreams(), 0);
}

}  // namespace
}  // namespace veltrix::audio
