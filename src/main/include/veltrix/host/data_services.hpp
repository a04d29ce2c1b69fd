#pragma once
#include <memory>
#include <string>

namespace veltrix::sysmon {
class SystemSource;
}
namespace veltrix::audio {
class AudioBackend;
}
namespace veltrix::screen {
class ScreenSource;
}

namespace veltrix::host {

// What audio capture, system statistics, now playing, screen capture and media files are built from; tests inject their
// peers here (none: the running system's).
struct DataServicesConfig {
  std::shared_ptr<sysmon::SystemSource> systemSource = nullptr;
  std::shared_ptr<audio::AudioBackend> audioBackend = nullptr;
  std::shared_ptr<screen::ScreenSource> screenSource = nullptr;
  std::string sessionBus;  // media players are looked for here (empty: the session bus)
};

}  // namespace veltrix::host
