#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>

#include "veltrix/webview/ipc.hpp"

namespace veltrix::host {

// JSON lines on standard streams instead of a window. Requests
// {"id","cmd","args"}; replies {"id","ok"} | {"id","err"} | {"id","bytes"};
// events {"event","payload"}; channel messages {"channel","message"}.
class HeadlessFrontEnd final : public ipc::FrontEnd {
 public:
  // `exit` ends the process (quit_app); tests pass one that throws.
  HeadlessFrontEnd(std::ostream& out, std::function<void()> exit);

  void PostToUi(std::function<void()> task) override;
  void SendToChannel(std::int64_t channel, const Json& message) override;
  void Emit(const std::string& event, const Json& payload) override;
  [[noreturn]] void Exit() override;

  void WriteLine(const Json& line);
  // Reads requests until end of input, lets the calls in flight finish, and
  // returns the exit code (0).
  int Run(ipc::Dispatcher& dispatcher, std::istream& in);

 private:
  void HandleLine(ipc::Dispatcher& dispatcher, const std::string& line);

  std::ostream& out_;
  std::mutex outMutex_;
  std::function<void()> exit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace veltrix::host
