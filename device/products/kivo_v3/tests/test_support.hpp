/*
 * Lets a test see what the clients log: one type keeps each message in memory for counting by
 * substring, the other makes a logger the default for as long as a scope lasts.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "veltrix/device/logger.hpp"

namespace veltrix::kivo_v3::testing {

struct RecordingLogger final : device::ILogger {
  void Log(device::LogLevel level, std::string_view message, std::exception_ptr) override {
    lines.emplace_back(level, std::string(message));
  }
  // Counts matching lines, not occurrences: a line containing the text twice adds one.
  [[nodiscard]] int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& [level, text] : lines)
      if (text.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::pair<device::LogLevel, std::string>> lines;
};

// Installs a logger as the default of the clients for one test.
struct ScopedDefaultLogger {
  explicit ScopedDefaultLogger(device::ILogger* l) { device::SetDefaultLogger(l); }
  // Resets to nullptr, not to the previous logger, so these guards must not be nested.
  ~ScopedDefaultLogger() { device::SetDefaultLogger(nullptr); }
};

}  // namespace veltrix::kivo_v3::testing
