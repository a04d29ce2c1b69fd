/*
 * Runs posted functions and timers on the caller's thread against a clock that moves only when
 * driven, so timed code needs no real waiting.
 */
#include "veltrix/async/manual_executor.hpp"

namespace veltrix::async {

void ManualExecutor::Post(std::function<void()> fn) { posted_.push_back(std::move(fn)); }

Executor::TimerId ManualExecutor::SetTimer(Duration delay, std::function<void()> fn) {
  const auto id = next_id_++;
  const auto due = now_ + (delay < Duration::zero() ? Duration::zero() : delay);
  // The key is due time, then id, so timers due together fire in creation order.
  timers_.emplace(std::make_pair(due, id), std::move(fn));
  due_of_.emplace(id, due);
  return id;
}

void ManualExecutor::CancelTimer(TimerId id) {
  auto it = due_of_.find(id);
  if (it == due_of_.end()) return;
  timers_.erase({it->second, id});
  due_of_.erase(it);
}

std::size_t ManualExecutor::RunUntilIdle() {
  std::size_t n = 0;
  // Functions posted while this runs are run as well.
  while (!posted_.empty()) {
    auto fn = std::move(posted_.front());
    posted_.pop_front();
    fn();
    ++n;
  }
  return n;
}

bool ManualExecutor::FireNextTimerUpTo(Duration limit) {
  if (timers_.empty()) return false;
  auto it = timers_.begin();
  if (it->first.first > limit) return false;
  now_ = std::max(now_, it->first.first);
  auto fn = std::move(it->second);
  // Removed from both maps before the call, so the function may set or cancel timers freely.
  due_of_.erase(it->first.second);
  timers_.erase(it);
  fn();
  RunUntilIdle();
  return true;
}

void ManualExecutor::AdvanceBy(Duration d) {
  RunUntilIdle();
  const auto target = now_ + d;
  // From 0, advancing by 10 fires a timer due at 4; if that sets one for 5 later, it fires too at
  // 9, while one for 7 later waits.
  while (FireNextTimerUpTo(target)) {
  }
  now_ = target;
}

bool ManualExecutor::RunUntil(const std::function<bool()>& done) {
  for (;;) {
    RunUntilIdle();
    if (done()) return true;
    // With no timer left, nothing can change, so done() gives the answer instead of an endless
    // loop.
    if (!FireNextTimerUpTo(Duration::max())) return done();
  }
}

}  // namespace veltrix::async
