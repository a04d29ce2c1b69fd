/*
 * Runs coroutine work on the page's event loop through two stores: a queue of posted functions and
 * a map of timers by id. JS calls back to drain the queue or fire a timer, and a fired timer
 * drains too.
 */
#include "js_executor.hpp"

#include <chrono>

#include "js_imports.hpp"

namespace veltrix::wasm {

JsExecutor& JsExecutor::Instance() {
  static JsExecutor instance;
  return instance;
}

void JsExecutor::Post(std::function<void()> fn) {
  posted_.push_back(std::move(fn));
  // One request to JS covers every post until Drain clears the flag.
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    vx_js_schedule_drain();
  }
}

void JsExecutor::Drain() {
  drain_scheduled_ = false;
  // Work posted while draining runs in this same pass.
  while (!posted_.empty()) {
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    fn();
  }
}

async::Executor::TimerId JsExecutor::SetTimer(async::Duration delay, std::function<void()> fn) {
  const auto id = next_id_++;
  timers_.emplace(id, std::move(fn));
  const double ms = std::chrono::duration<double, std::milli>(delay).count();
  vx_js_set_timer(static_cast<unsigned>(id), ms < 0 ? 0 : ms);
  return id;
}

void JsExecutor::CancelTimer(TimerId id) {
  // A timer that already fired or was cancelled is no longer in the map, so JS is not called for
  // it.
  if (timers_.erase(id)) vx_js_clear_timer(static_cast<unsigned>(id));
}

void JsExecutor::TimerFired(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;  // cancelled after JS queued it
  auto fn = std::move(it->second);
  // Removed before it runs, since the callback may set or cancel timers and change the map.
  timers_.erase(it);
  fn();
  Drain();
}

async::Duration JsExecutor::Now() const {
  return std::chrono::duration_cast<async::Duration>(std::chrono::duration<double, std::milli>(vx_js_now()));
}

}  // namespace veltrix::wasm
