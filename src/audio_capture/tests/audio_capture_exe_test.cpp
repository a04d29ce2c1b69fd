// The audio_* commands through the real executable, on a private sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "host_process.hpp"
#include "pulse_server.hpp"

namespace veltrix {
namespace {

using namespace std::chrono_literals;

TEST(AudioHeadless, CapturesTheDefaultOutputAndReadsItsSpectrum) {
  if (!testing::PrivatePulse::Installed()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup.sh installs it)";
  testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.Running());
  // Has to be set before the host is started, because a child process gets its copy of the
  // environment at that moment.
  setenv("PULSE_SERVER", pulse.Server().c_str(), 1);  // the host inherits it
  testing::HostProcess host({"--headless", "--demo="});
  unsetenv("PULSE_SERVER");
  Json list;
  // The server may still be loading its modules, so the list is polled for about 2 s until both
  // outputs appear.
  for (int i = 0; i < 100; ++i) {
    list = host.Call(i, "audio_list_output_devices");
    if (list["ok"].size() == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(list["ok"], Json::array({"Speakers", "Speakers (2)"}));

  // Reading before any start is allowed and gives the picture of silence: empty bands and a wave
  // resting at 128.
  const Json silence = host.Call(200, "audio_capture_read");
  EXPECT_EQ(silence["ok"]["spectrum"], Json(std::vector<int>(64, 0)));
  EXPECT_EQ(silence["ok"]["wave"], Json(std::vector<int>(128, 128)));

  EXPECT_EQ(host.Call(201, "audio_capture_start", {{"deviceName", nullptr}}), Json::parse(R"({"id":201,"ok":null})"));
  // A null output renders in blocks of up to 2 s at first (generous bound: 5 s).
  Json read;
  std::vector<int> spectrum;
  // Every request has its own id, so a reply can be matched to its call; this range stays clear of
  // the ids used before and after the loop.
  for (int id = 1000; id < 1500; ++id) {
    read = host.Call(id, "audio_capture_read");
    spectrum = read["ok"]["spectrum"].get<std::vector<int>>();
    if (*std::max_element(spectrum.begin(), spectrum.end()) > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(spectrum.size(), 64u) << read.dump();
  // The 1 kHz tone falls on bin 1000 / 44100 * 1024 = 23, which belongs to band 3.
  EXPECT_EQ(std::max_element(spectrum.begin(), spectrum.end()) - spectrum.begin(), 3) << read.dump();
  EXPECT_EQ(host.Call(203, "audio_capture_stop")["ok"], nullptr);
  EXPECT_EQ(host.Call(204, "audio_capture_start", {{"deviceName", "HDMI"}})["err"], "找不到输出设备：HDMI");
  // A value of the wrong type is refused with an error that names the field.
  EXPECT_NE(host.Call(205, "audio_capture_start", {{"deviceName", 5}})["err"].get<std::string>().find("`deviceName`"),
            std::string::npos);
  // The end of its input is what tells the host to quit, so this must come before the wait for its
  // exit code.
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace veltrix
