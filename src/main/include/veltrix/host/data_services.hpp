#pragma once

namespace veltrix::host {

// What audio capture, system statistics, now playing, screen capture and media files are built from; tests inject their
// peers here.
struct DataServicesConfig {};

}  // namespace veltrix::host
