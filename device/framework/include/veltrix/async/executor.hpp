#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace veltrix::async {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Where device-layer coroutines run. The device layer is single-threaded:
// every callback an executor runs, runs on its one thread, in order.
class Executor {
 public:
  using TimerId = std::uint64_t;

  virtual ~Executor() = default;
  // Runs `fn` later, never inside this call.
  virtual void Post(std::function<void()> fn) = 0;
  // One-shot timer; the id is never 0 and never reused by this executor.
  virtual TimerId SetTimer(Duration delay, std::function<void()> fn) = 0;
  // No effect when the timer has fired or was cancelled already.
  virtual void CancelTimer(TimerId id) = 0;
  // Monotonic time since the executor was made.
  [[nodiscard]] virtual Duration Now() const = 0;
};

}  // namespace veltrix::async
