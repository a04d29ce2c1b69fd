#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrix/common/json.hpp"
#include "veltrix/hid/poison_mutex.hpp"

namespace veltrix::audio {

inline constexpr std::size_t kRingSize = 8192;
inline constexpr std::size_t kFftSize = 1024;
inline constexpr std::size_t kBands = 64;
inline constexpr std::size_t kWavePoints = 128;

struct Frame {
  std::array<std::uint8_t, kBands> spectrum{};
  std::array<std::uint8_t, kWavePoints> wave{};
  Json ToJson() const;  // {spectrum, wave}
};

// The 1024-point plan, made once and shared by every read.
class Analyser {
 public:
  Analyser();
  ~Analyser();
  Analyser(const Analyser&) = delete;
  Analyser& operator=(const Analyser&) = delete;

  // `window` holds the 1024 newest samples oldest first, `wave` the 128 newest.
  Frame Analyse(std::span<const float, kFftSize> window, std::span<const float, kWavePoints> wave) const;

 private:
  void* plan_;
  std::array<float, kFftSize> hann_{};
};

// Samples of the running capture, one channel, newest at the write index.
class SampleRing {
 public:
  // Mean of each interleaved frame; a non-finite sample is stored as 0. Drops
  // the buffer when the lock is unusable.
  void Push(std::span<const float> interleaved, std::size_t channels);
  // Copies the 1024 + 128 newest samples under the lock. Throws PoisonedLockError.
  void Copy(std::span<float, kFftSize> window, std::span<float, kWavePoints> wave);
  hid::PoisonMutex& Mutex() { return m_; }

 private:
  hid::PoisonMutex m_;
  std::array<float, kRingSize> samples_{};
  std::size_t write_ = 0;
};

// A capture the backend runs until it is destroyed.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
};

// Interleaved float frames as the stream delivers them.
using SampleIntake = std::function<void(std::span<const float> interleaved, std::size_t channels)>;
using StreamErrorSink = std::function<void(const std::string& text)>;

// An error text of the sound system, shown as is.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sound system: what the computer plays, by output device.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // Output names a person recognises, unique; [] without a sound server.
  virtual std::vector<std::string> ListOutputs() = 0;
  // Captures what `output` plays (nullopt: the default output) as 32-bit
  // float. Throws AudioError with the sound system's text.
  virtual std::unique_ptr<CaptureStream> Open(const std::optional<std::string>& output, SampleIntake intake,
                                              StreamErrorSink onError) = 0;
};

// The sound server's client library (PulseAudio, or PipeWire through its
// Pulse server). `server` empty: the user's default server.
std::shared_ptr<AudioBackend> MakePulseBackend(std::string server = "");

std::string DeviceNotFoundText(const std::string& name);
std::string UnsupportedFormatText(const std::string& format);
inline constexpr const char* kStartTimeoutText = "音频采集启动超时";

// audio_* commands: one ring for the process, at most one capture feeding it.
class AudioCapture {
 public:
  explicit AudioCapture(std::shared_ptr<AudioBackend> backend,
                        std::chrono::milliseconds startLimit = std::chrono::milliseconds(3000));
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  std::vector<std::string> ListOutputs();
  // Throws std::runtime_error with the text for the page.
  void Start(const std::optional<std::string>& output);
  void Stop();
  Frame Read();  // throws PoisonedLockError
  // Capture threads still running (they end within 50 ms of a stop).
  int LiveCaptures() const { return live_->load(); }

 private:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  std::shared_ptr<AudioBackend> backend_;
  std::chrono::milliseconds startLimit_;
  std::shared_ptr<SampleRing> ring_ = std::make_shared<SampleRing>();
  Analyser analyser_;
  std::mutex slotLock_;
  Flag slot_;
  std::uint64_t epoch_ = 0;  // advanced by every start and stop
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace veltrix::audio
