/*
 * Checks the path from raw samples to reported JSON one stage at a time. SampleRing mixes pushed
 * frames to mono and hands back the newest ones as an FFT window and a shorter wave; Analyser
 * turns that pair into a Frame of band levels and wave bytes; the Frame then becomes JSON. Each
 * stage gets hand-made input, so no sound system is needed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include "veltrix/audio_capture/audio_capture.hpp"

namespace veltrix::audio {
namespace {

// `bin` counts cycles per 1024 samples, so a whole number lands on one FFT bin, while 37.5 spreads
// its energy over neighbouring bins.
std::array<float, kFftSize> Tone(double amplitude, double bin, double offset = 0) {
  std::array<float, kFftSize> x{};
  for (std::size_t i = 0; i < kFftSize; ++i) {
    x[i] =
        static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * bin * static_cast<double>(i) / 1024) + offset);
  }
  return x;
}

// Expected bands from an independent double-precision DFT (a plain Python
// script over the same window, band edges and dB mapping); all other bands 0.
TEST(AudioAnalyser, SpectrumMatchesAnIndependentTransform) {
  struct Case {
    const char* what;
    std::array<float, kFftSize> signal;
    std::map<std::size_t, int> bands;
  };
  const Case cases[] = {
      {"full scale, bin 40", Tone(1, 40), {{6, 255}}},
      {"0.01 (-52 dB)", Tone(0.01, 40), {{6, 117}}},
      {"0.001 (-72 dB)", Tone(0.001, 40), {{6, 15}}},
      {"1e-5: below -75 dB", Tone(1e-5, 40), {}},
      {"between bands 5 and 6, with DC", Tone(0.5, 37.5, 0.05), {{0, 219}, {5, 255}, {6, 255}}},
      {"0.003 at bin 200.25", Tone(0.003, 200.25), {{31, 61}}},
  };
  // One analyser serves every case in turn, so anything it carried over from an earlier signal
  // would show up here.
  Analyser analyser;
  const std::array<float, kWavePoints> wave{};
  for (const auto& c : cases) {
    const Frame f = analyser.Analyse(c.signal, wave);
    for (std::size_t k = 0; k < kBands; ++k) {
      const int expected = c.bands.contains(k) ? c.bands.at(k) : 0;
      // Levels rise 5.1 per dB from 0 at -75 dB: -52 dB gives 23 * 5.1 = 117 and -72 dB gives 15.
      // The tolerance of 1 absorbs rounding differences between the two transforms.
      EXPECT_NEAR(f.spectrum[k], expected, 1) << c.what << ", band " << k;
    }
  }
}

TEST(AudioAnalyser, WaveMapsAndClampsSamples) {
  Analyser analyser;
  std::array<float, kWavePoints> wave{};
  // The mapping is x * 127 + 128, cut down to a whole number: 0.5 gives 191.5 and so 191, -0.5
  // gives 64.5 and so 64.
  const std::pair<float, int> cases[] = {{-1.0F, 1}, {0.0F, 128}, {1.0F, 255}, {1.5F, 255},
                                         {-1.5F, 1}, {0.5F, 191}, {-0.5F, 64}};
  for (std::size_t i = 0; i < std::size(cases); ++i) wave[i] = cases[i].first;
  const Frame f = analyser.Analyse(std::array<float, kFftSize>{}, wave);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(f.wave[i], cases[i].second) << cases[i].first;
  EXPECT_EQ(f.wave[127], 128);
}

TEST(AudioAnalyser, RingKeepsTheNewestSamplesAndStoresNonFiniteAsZero) {
  SampleRing ring;
  std::array<float, kFftSize> window{};
  std::array<float, kWavePoints> wave{};
  ring.Copy(window, wave);
  EXPECT_EQ(window, (std::array<float, kFftSize>{}));

  // Stereo frames are averaged; a whole ring and a bit more wraps around.
  std::vector<float> stereo;
  for (int i = 0; i < 8192 + 100; ++i) {
    stereo.push_back(static_cast<float>(i));
    stereo.push_back(static_cast<float>(i) + 1);
  }
  ring.Push(stereo, 2);
  ring.Copy(window, wave);
  // Frame i averages to i + 0.5 and the last i is 8291, so a window of 1024 starts at frame 7268.
  EXPECT_EQ(window.front(), 8292.0F - 1024 + 0.5F);
  EXPECT_EQ(window.back(), 8291.5F);
  EXPECT_EQ(wave.front(), 8292.0F - 128 + 0.5F);
  EXPECT_EQ(wave.back(), 8291.5F);

  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.25F};
  ring.Push(bad, 1);
  ring.Copy(window, wave);
  // The non-finite samples keep their places as zeros; dropping them would shift older samples
  // into these slots.
  EXPECT_EQ(wave[125], 0.0F);
  EXPECT_EQ(wave[126], 0.0F);
  EXPECT_EQ(wave[127], 0.25F);
  // A partial frame at the end of a buffer is not a frame.
  ring.Push(std::vector<float>{0.75F, 0.75F, 0.9F}, 2);
  ring.Copy(window, wave);
  EXPECT_EQ(wave[127], 0.75F);
  // Just one sample was added, so 0.25 moved back by one place and the lone 0.9 left no trace.
  EXPECT_EQ(wave[126], 0.25F);
}

TEST(AudioAnalyser, FrameJsonHasSpectrumThenWave) {
  Frame f;
  f.wave.fill(128);
  const Json j = f.ToJson();
  EXPECT_EQ(j.begin().key(), "spectrum");
  EXPECT_EQ(j["spectrum"], Json(std::vector<int>(64, 0)));
  EXPECT_EQ(j["wave"], Json(std::vector<int>(128, 128)));
}

}  // namespace
}  // namespace veltrix::audio
