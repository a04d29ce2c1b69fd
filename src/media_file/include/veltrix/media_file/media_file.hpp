#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrix/common/bytes.hpp"

namespace veltrix::media {

// Larger than any video sensibly shown on a 284 x 76 screen (minutes of
// high-bitrate full HD), small enough that ten sources fit in memory.
inline constexpr std::uint64_t kMaxFileBytes = 512ull << 20;

// "读取文件失败：{}": the file could not be read (the text carries the reason).
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::string ReadFailedText(const std::string& reason);
// "读取任务调度失败：{}": the worker running the read failed.
std::string ScheduleFailedText(const std::string& reason);

// The whole content of a regular file of at most `maxBytes`. A FIFO, a device
// or a directory is refused without blocking. Throws ReadError.
Bytes ReadFileBytes(const std::string& path, std::uint64_t maxBytes = kMaxFileBytes);

// Reads with at most `limit` running at once; the others wait their turn, so
// ten large media sources never sit in memory twice over.
class FileReader {
 public:
  explicit FileReader(std::uint64_t maxBytes = kMaxFileBytes) : maxBytes_(maxBytes) {}
  // Throws ReadError, or std::runtime_error with ScheduleFailedText.
  Bytes Read(const std::string& path);

 private:
  static constexpr int kConcurrentReads = 4;
  std::uint64_t maxBytes_;
  std::counting_semaphore<kConcurrentReads> slots_{kConcurrentReads};
};

// What the chooser dialog shows.
struct PickRequest {
  std::string title = "选择视频 / GIF / 图片";
  std::string filterName = "视频 / 图片";
  std::vector<std::string> extensions = {"mp4", "webm", "mkv", "mov",  "avi",  "m4v",
                                         "gif", "png",  "jpg", "jpeg", "webp", "bmp"};
};

// Glob matching an extension in any letter case: "*.[mM][pP]4".
std::string CaseInsensitiveGlob(const std::string& extension);

// A native file chooser. Pick blocks its caller (never the UI loop) until the
// user has chosen (the path) or cancelled (nullopt).
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual std::optional<std::string> Pick(const PickRequest& request) = 0;
};

// The desktop portal's FileChooser on the session bus (`busAddress` empty: the
// session bus of the environment). Throws PortalUnavailable when no portal
// answers, so that a caller can fall back to a toolkit dialog.
class PortalUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
struct PortalOptions {
  std::string busAddress;
  std::string parentWindow;  // "x11:<hex id>" or empty
};
std::optional<std::string> PickWithPortal(const PickRequest& request, const PortalOptions& options = {});

// On the GTK loop: the toolkit's native chooser, shown without blocking the
// loop; `done` gets the choice. Also the parent window's portal handle.
void ShowGtkChooser(const PickRequest& request, std::function<void(std::optional<std::string>)> done);
std::string ActiveWindowHandle();
// Whether a GTK application runs in this process (not under --headless).
bool HasDesktopApplication();

// Runs a task on the GTK loop.
using UiPoster = std::function<void(std::function<void()> task)>;
// pick_media_file off the UI loop: the portal's chooser (parented to the
// active window), else the toolkit's through `postToUi`. `portal.busAddress`
// empty: the session bus.
std::optional<std::string> PickMediaFile(const UiPoster& postToUi, PortalOptions portal = {});

// The path of a file:// URI (percent-escapes decoded), or nullopt for other schemes.
std::optional<std::string> PathFromUri(const std::string& uri);

}  // namespace veltrix::media
