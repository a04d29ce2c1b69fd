#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "veltrix/audio_capture/audio_capture.hpp"

namespace veltrix::audio {

std::string DeviceNotFoundText(const std::string& name) { return "找不到输出设备：" + name; }
std::string UnsupportedFormatText(const std::string& format) {
  return "不支持的采样格式 " + format + "（期望 F32 共享模式）";
}

AudioCapture::AudioCapture(std::shared_ptr<AudioBackend> backend, std::chrono::milliseconds startLimit)
    : backend_(std::move(backend)), startLimit_(startLimit) {}

AudioCapture::~AudioCapture() { Stop(); }

std::vector<std::string> AudioCapture::ListOutputs() { return backend_->ListOutputs(); }

void AudioCapture::Start(const std::optional<std::string>& output) {
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(slotLock_);
    if (slot_) slot_->store(true);
    slot_.reset();
    mine = ++epoch_;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = reply->get_future();
  ++*live_;
  std::thread([backend = backend_, ring = ring_, flag, reply, output, live = live_] {
    std::unique_ptr<CaptureStream> stream;
    try {
      stream = backend->Open(
          output, [ring](std::span<const float> s, std::size_t ch) { ring->Push(s, ch); },
          [](const std::string& text) { std::fprintf(stderr, "[audio] stream error: %s\n", text.c_str()); });
      reply->set_value(std::nullopt);
    } catch (const std::exception& e) {
      reply->set_value(std::string(e.what()));
    }
    if (stream) {
      while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stream.reset();
    }
    --*live;
  }).detach();

  if (answer.wait_for(startLimit_) != std::future_status::ready) {
    flag->store(true);  // a thread that starts late stops itself
    throw std::runtime_error(kStartTimeoutText);
  }
  if (auto error = answer.get()) throw std::runtime_error(*error);
  std::lock_guard lock(slotLock_);
  if (epoch_ != mine) {
    // A later start or a stop came while this one waited: it wins.
    flag->store(true);
    return;
  }
  slot_ = std::move(flag);
}

void AudioCapture::Stop() {
  std::lock_guard lock(slotLock_);
  ++epoch_;
  if (slot_) slot_->store(true);
  slot_.reset();
}

Frame AudioCapture::Read() {
  std::array<float, kFftSize> window{};
  std::array<float, kWavePoints> wave{};
  ring_->Copy(window, wave);
  return analyser_.Analyse(window, wave);
}

}  // namespace veltrix::audio
