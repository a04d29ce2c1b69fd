#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrix/device/logger.hpp"

namespace veltrix::device_testing {

// Keeps every line logged to it, in order.
struct RecordingLogger final : device::ILogger {
  void Log(device::LogLevel level, std::string_view message, std::exception_ptr) override {
    lines.emplace_back(level, std::string(message));
  }
  // Lines that contain `needle`.
  [[nodiscard]] int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& [level, text] : lines)
      if (text.find(needle) != std::string::npos) ++n;
    return n;
  }
  // Whether a line starts with `prefix`.
  [[nodiscard]] bool Has(std::string_view prefix) const {
    for (const auto& [level, text] : lines)
      if (text.starts_with(prefix)) return true;
    return false;
  }
  std::vector<std::pair<device::LogLevel, std::string>> lines;
};

// Installs a logger as the default of the clients for one test.
struct ScopedDefaultLogger {
  explicit ScopedDefaultLogger(device::ILogger* l) { device::SetDefaultLogger(l); }
  ~ScopedDefaultLogger() { device::SetDefaultLogger(nullptr); }
  ScopedDefaultLogger(const ScopedDefaultLogger&) = delete;
  ScopedDefaultLogger& operator=(const ScopedDefaultLogger&) = delete;
};

}  // namespace veltrix::device_testing
