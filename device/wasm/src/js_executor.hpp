#pragma once
#include <deque>
#include <functional>
#include <unordered_map>

#include "veltrix/async/executor.hpp"

namespace veltrix::wasm {

// The page's event loop as an executor: timers are JS setTimeout, posted
// work is drained from a microtask. Every callback starts from JS on a fresh
// stack, so nothing re-enters a suspended coroutine.
class JsExecutor final : public async::Executor {
 public:
  static JsExecutor& Instance();

  void Post(std::function<void()> fn) override;
  TimerId SetTimer(async::Duration delay, std::function<void()> fn) override;
  void CancelTimer(TimerId id) override;
  [[nodiscard]] async::Duration Now() const override;

  // Entry points from JS.
  void Drain();
  void TimerFired(TimerId id);

 private:
  std::deque<std::function<void()>> posted_;
  bool drain_scheduled_ = false;
  TimerId next_id_ = 1;
  std::unordered_map<TimerId, std::function<void()>> timers_;
};

}  // namespace veltrix::wasm
