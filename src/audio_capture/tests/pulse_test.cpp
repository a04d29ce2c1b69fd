// The capture against a private sound server (pulse_server.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pulse_server.hpp"
#include "veltrix/audio_capture/audio_capture.hpp"

namespace veltrix::audio {
namespace {

using namespace std::chrono_literals;

class PulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PrivatePulse::Installed())
      GTEST_SKIP() << "pulseaudio is not installed (scripts/setup.sh installs it)";
    pulse_ = std::make_unique<testing::PrivatePulse>();
    ASSERT_TRUE(pulse_->Running()) << "the sound server did not start";
    backend_ = MakePulseBackend(pulse_->Server());
    // The server answers once its modules are loaded.
    for (int i = 0; i < 300 && backend_->ListOutputs().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  }
  // Reads once the capture has filled the 1024 newest samples.
  // The first sound: a null output renders in blocks of up to 2 s until a
  // low-latency reader has been attached for a block (generous bound: 5 s).
  Frame FirstSound(AudioCapture& capture) {
    Frame f = capture.Read();
    for (int i = 0; i < 500 && *std::max_element(f.spectrum.begin(), f.spectrum.end()) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      f = capture.Read();
    }
    // Then a window of sound only, not the silence before it.
    std::this_thread::sleep_for(100ms);
    return capture.Read();
  }

  std::unique_ptr<testing::PrivatePulse> pulse_;
  std::shared_ptr<AudioBackend> backend_;
};

std::string StartError(AudioCapture& capture, const std::optional<std::string>& name) {
  try {
    capture.Start(name);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::size_t Loudest(const Frame& f) {
  return static_cast<std::size_t>(std::max_element(f.spectrum.begin(), f.spectrum.end()) - f.spectrum.begin());
}

TEST_F(PulseServer, ListsOutputsByUniqueNames) {
  EXPECT_EQ(backend_->ListOutputs(), (std::vector<std::string>{"Speakers", "Speakers (2)"}));
}

TEST_F(PulseServer, DefaultOutputIsHeardNotTheDefaultInput) {
  AudioCapture capture(backend_);
  capture.Start(std::nullopt);
  const Frame f = FirstSound(capture);
  // 1 kHz at 44.1 kHz is bin 23: band 3 (bins 19..24). The 5 kHz input would be band 18.
  EXPECT_EQ(Loudest(f), 3u) << f.ToJson().dump();
  EXPECT_GT(f.spectrum[3], 150);
  EXPECT_EQ(f.spectrum[18], 0) << f.ToJson().dump();
  capture.Stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.LiveCaptures(), 0);
}

// Reads until band 3 (the tone's) is silent, as after the tone left the window.
Frame UntilToneGone(AudioCapture& capture) {
  Frame f = capture.Read();
  for (int i = 0; i < 500 && f.spectrum[3] != 0; ++i) {
    std::this_thread::sleep_for(10ms);
    f = capture.Read();
  }
  return f;
}

TEST_F(PulseServer, TheDefaultOutputIsFollowedWhenItChanges) {
  // The tone stays on "speakers" whichever output is the default.
  ASSERT_TRUE(pulse_->SetDefaultSink("spare"));
  ASSERT_TRUE(pulse_->PinTone("speakers"));
  ASSERT_TRUE(pulse_->SetDefaultSink("speakers"));
  AudioCapture capture(backend_);
  capture.Start(std::nullopt);
  EXPECT_EQ(Loudest(FirstSound(capture)), 3u);
  ASSERT_TRUE(pulse_->SetDefaultSink("spare"));
  const Frame silent = UntilToneGone(capture);
  EXPECT_EQ(silent.spectrum[3], 0) << silent.ToJson().dump();
  ASSERT_TRUE(pulse_->SetDefaultSink("speakers"));
  const Frame f = FirstSound(capture);
  EXPECT_EQ(Loudest(f), 3u) << f.ToJson().dump();
  EXPECT_GT(f.spectrum[3], 150);
}

TEST_F(PulseServer, AnOutputChosenByNameStaysWhenTheDefaultChanges) {
  ASSERT_TRUE(pulse_->SetDefaultSink("spare"));
  ASSERT_TRUE(pulse_->PinTone("speakers"));
  AudioCapture capture(backend_);
  capture.Start("Speakers");
  EXPECT_EQ(Loudest(FirstSound(capture)), 3u);
  ASSERT_TRUE(pulse_->SetDefaultSink("speakers"));
  ASSERT_TRUE(pulse_->SetDefaultSink("spare"));
  std::this_thread::sleep_for(300ms);
  const Frame f = capture.Read();
  EXPECT_GT(f.spectrum[3], 150) << f.ToJson().dump();
}

TEST_F(PulseServer, ASilentOutputByNameGivesSilence) {
  AudioCapture capture(backend_);
  capture.Start("Speakers (2)");
  std::this_thread::sleep_for(250ms);  // more than 1024 + 128 samples of silence
  const Json j = capture.Read().ToJson();
  EXPECT_EQ(j["spectrum"], Json(std::vector<int>(64, 0)));
  EXPECT_EQ(j["wave"], Json(std::vector<int>(128, 128)));
  EXPECT_EQ(StartError(capture, "Headphones"), "找不到输出设备：Headphones");
}

TEST(PulseNoServer, ListsNothingAndStartFailsWithTheLibrarysText) {
  auto backend = MakePulseBackend("unix:/nonexistent/veltrix/native");
  EXPECT_EQ(backend->ListOutputs(), std::vector<std::string>{});
  AudioCapture capture(backend);
  try {
    capture.Start(std::nullopt);
    FAIL() << "started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Connection refused");
  }
}

}  // namespace
}  // namespace veltrix::audio
