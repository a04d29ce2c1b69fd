#pragma once
#include <memory>
#include <mutex>
#include <unordered_map>

#include "veltrix/async/executor.hpp"

namespace boost::asio {
class io_context;
}

namespace veltrix::async {

// Real time for native programs (CLI, host demo devices). Run() executes
// everything on the calling thread; Post/SetTimer/CancelTimer may be called
// from any thread, the device-layer coroutines themselves stay on Run()'s.
class AsioExecutor final : public Executor {
 public:
  AsioExecutor();
  ~AsioExecutor() override;

  void Post(std::function<void()> fn) override;
  TimerId SetTimer(Duration delay, std::function<void()> fn) override;
  void CancelTimer(TimerId id) override;
  [[nodiscard]] Duration Now() const override;

  // Runs until Stop() or until no work is left.
  void Run();
  // Runs until `done()` holds, checking after every handler.
  void RunUntil(const std::function<bool()>& done);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrix::async
