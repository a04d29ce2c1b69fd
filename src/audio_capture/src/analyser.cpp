#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "veltrix/audio_capture/audio_capture.hpp"

namespace veltrix::audio {

Json Frame::ToJson() const {
  return Json{{"spectrum", std::vector<int>(spectrum.begin(), spectrum.end())},
              {"wave", std::vector<int>(wave.begin(), wave.end())}};
}

Analyser::Analyser() : plan_(kiss_fft_alloc(kFftSize, 0, nullptr, nullptr)) {
  // Computed once: 1024 cosines per read were half of its time.
  for (std::size_t i = 0; i < kFftSize; ++i)
    hann_[i] = 0.5F - 0.5F * std::cos(6.2831855F * static_cast<float>(i) / 1023.0F);
}
Analyser::~Analyser() { kiss_fft_free(plan_); }

Frame Analyser::Analyse(std::span<const float, kFftSize> window, std::span<const float, kWavePoints> wave) const {
  Frame frame;
  std::array<kiss_fft_cpx, kFftSize> in{}, out{};
  for (std::size_t i = 0; i < kFftSize; ++i) in[i] = {window[i] * hann_[i], 0.0F};
  for (std::size_t j = 0; j < kWavePoints; ++j) {
    const float v = std::clamp(wave[j], -1.0F, 1.0F) * 127.0F + 128.0F;
    frame.wave[j] = static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
  }
  // Out of place: the shared plan is then only read.
  kiss_fft(static_cast<kiss_fft_cfg>(plan_), in.data(), out.data());
  for (std::size_t k = 0; k < kBands; ++k) {
    // The loudest bin by its squared magnitude, then one hypot for it.
    std::size_t loudest = 409 * k / 64;
    float loudestSquared = -1;
    for (std::size_t j = 409 * k / 64; j < 409 * (k + 1) / 64; ++j) {
      const float squared = out[j].r * out[j].r + out[j].i * out[j].i;
      if (squared > loudestSquared) {
        loudestSquared = squared;
        loudest = j;
      }
    }
    const float m = std::hypot(out[loudest].r, out[loudest].i) * (1.0F / 1024.0F);
    const float v = std::clamp((20.0F * std::log10(m + 1e-9F) + 75.0F) / 50.0F, 0.0F, 1.0F) * 255.0F;
    frame.spectrum[k] = static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F));
  }
  return frame;
}

void SampleRing::Push(std::span<const float> interleaved, std::size_t channels) {
  if (channels == 0) return;
  std::optional<hid::PoisonMutex::Guard> guard;
  try {
    guard.emplace(m_.Lock());
  } catch (const hid::PoisonedLockError&) {
    return;
  }
  for (std::size_t f = 0; f + channels <= interleaved.size(); f += channels) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f + c];
    float mean = sum / static_cast<float>(channels);
    samples_[write_] = std::isfinite(mean) ? mean : 0.0F;
    write_ = (write_ + 1) % kRingSize;
  }
}

void SampleRing::Copy(std::span<float, kFftSize> window, std::span<float, kWavePoints> wave) {
  auto guard = m_.Lock();
  for (std::size_t i = 0; i < kFftSize; ++i) window[i] = samples_[(write_ + kRingSize - kFftSize + i) % kRingSize];
  for (std::size_t j = 0; j < kWavePoints; ++j) {
    wave[j] = samples_[(write_ + kRingSize - kWavePoints + j) % kRingSize];
  }
}

}  // namespace veltrix::audio
