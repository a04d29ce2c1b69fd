#pragma once
#include <exception>
#include <string_view>

namespace veltrix::device {

enum class LogLevel { Debug, Information, Warning, Error };

// Optional sink for the device layer's diagnostics; `error` may be null.
class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Log(LogLevel level, std::string_view message, std::exception_ptr error) = 0;
};

}  // namespace veltrix::device

namespace veltrix::device {
// The logger model clients use when an operation builds its own client; none by default.
ILogger* DefaultLogger();
void SetDefaultLogger(ILogger* logger);
}  // namespace veltrix::device
