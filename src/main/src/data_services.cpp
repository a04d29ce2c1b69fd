#include "veltrix/audio_capture/audio_capture.hpp"
#include "veltrix/host/compose.hpp"
#include "veltrix/media_file/media_file.hpp"
#include "veltrix/screen_capture/screen_capture.hpp"
#include "veltrix/system_monitor/now_playing.hpp"
#include "veltrix/system_monitor/system_monitor.hpp"

namespace veltrix::host {

using ipc::ArgType;
using ipc::Call;
using ipc::RunsOn;

namespace {

// What the host keeps alive for these commands until it goes.
struct DataServices {
  std::shared_ptr<sysmon::SystemMonitor> monitor;
  std::shared_ptr<sysmon::NowPlayingWatcher> nowPlaying;
  std::shared_ptr<audio::AudioCapture> audio;
  std::shared_ptr<screen::ScreenSource> screen;
  std::shared_ptr<media::FileReader> files;
  ~DataServices() {
    // A capture must not feed a ring nobody reads.
    if (audio) audio->Stop();
  }
};

// The portal's chooser, else the toolkit's on the UI loop; no window (headless): null.
Json PickMediaFile(const Call& c) {
  if (!media::HasDesktopApplication()) return nullptr;
  const auto chosen = media::PickMediaFile([&c](std::function<void()> task) { c.Front().PostToUi(std::move(task)); });
  return chosen ? Json(*chosen) : Json(nullptr);
}

}  // namespace

ServiceGroup ComposeDataServices(ipc::Dispatcher& d, const std::shared_ptr<FrontEndEventSink>& /*events*/,
                                 const DataServicesConfig& config) {
  auto add = [&](std::string name, RunsOn runsOn, std::string lane, std::vector<ipc::ArgSpec> args,
                 ipc::Handler handler) {
    d.Register({std::move(name), runsOn, std::move(args), "", std::move(handler), std::move(lane)});
  };
  constexpr RunsOn kQuick = RunsOn::Runtime;
  constexpr RunsOn kWaits = RunsOn::Blocking;
  auto services = std::make_shared<DataServices>();

  // Listing asks the sound server; a start waits up to 3 s for the capture.
  services->audio =
      std::make_shared<audio::AudioCapture>(config.audioBackend ? config.audioBackend : audio::MakePulseBackend());
  auto audio = services->audio;
  add("audio_list_output_devices", kWaits, "audio", {},
      [audio](const Call&) -> ipc::Reply { return Json(audio->ListOutputs()); });
  add("audio_capture_start", kWaits, "audio", {{"deviceName", ArgType::OptionalString}},
      [audio](const Call& c) -> ipc::Reply {
        audio->Start(c.OptionalString("deviceName"));
        return Json(nullptr);
      });
  add("audio_capture_stop", kQuick, "", {}, [audio](const Call&) -> ipc::Reply {
    audio->Stop();
    return Json(nullptr);
  });
  add("audio_capture_read", kQuick, "", {}, [audio](const Call&) -> ipc::Reply { return audio->Read().ToJson(); });

  // Primed now, so that the first poll already measures an interval. A mount
  // that does not answer costs the call a bounded wait: lane "system".
  services->monitor =
      std::make_shared<sysmon::SystemMonitor>(config.systemSource ? config.systemSource : sysmon::MakeFileTreeSource());
  add("get_system_stats", kWaits, "system", {},
      [monitor = services->monitor](const Call&) -> ipc::Reply { return monitor->Stats(); });
  // Media players are followed from their signals: an answer is a read of the last snapshot.
  services->nowPlaying = std::make_shared<sysmon::NowPlayingWatcher>(config.sessionBus);
  add("get_now_playing", kQuick, "", {}, [watcher = services->nowPlaying](const Call&) -> ipc::Reply {
    return sysmon::NowPlayingJson(watcher->Current());
  });

  services->screen = config.screenSource ? config.screenSource : screen::MakeDesktopSource();
  add("capture_list_monitors", kQuick, "", {},
      [screen = services->screen](const Call&) -> ipc::Reply { return screen::MonitorsJson(screen->Monitors()); });
  add("capture_region", kQuick, "",
      {{"x", ArgType::I32}, {"y", ArgType::I32}, {"w", ArgType::I32}, {"h", ArgType::I32}},
      [screen = services->screen](const Call& c) -> ipc::Reply {
        return screen->Region(c.I32("x"), c.I32("y"), c.I32("w"), c.I32("h"));
      });

  // The dialog may stay open for minutes; reads of large files take their time.
  add("pick_media_file", kWaits, "dialog", {}, [](const Call& c) -> ipc::Reply { return PickMediaFile(c); });
  services->files = std::make_shared<media::FileReader>();
  add("read_file_bytes", kWaits, "file", {{"path", ArgType::String}},
      [files = services->files](const Call& c) -> ipc::Reply { return files->Read(c.String("path")); });

  return {{}, services};
}

}  // namespace veltrix::host
