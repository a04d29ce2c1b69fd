#pragma once
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "veltrix/async/executor.hpp"
#include "veltrix/async/task.hpp"

namespace veltrix::async {

// Virtual time for tests: nothing happens until the test runs the executor,
// and time moves only when the test (or RunUntilComplete) moves it.
class ManualExecutor final : public Executor {
 public:
  void Post(std::function<void()> fn) override;
  TimerId SetTimer(Duration delay, std::function<void()> fn) override;
  void CancelTimer(TimerId id) override;
  [[nodiscard]] Duration Now() const override { return now_; }

  // Runs posted work (and what it posts) without moving time. Returns the count run.
  std::size_t RunUntilIdle();
  // Moves time forward by `d`, firing due timers in order and running posted
  // work after each.
  void AdvanceBy(Duration d);
  // Idle work, then jumps to the next timer, until nothing is left or `done()`.
  // Returns false when work ran out before `done()` held.
  bool RunUntil(const std::function<bool()>& done);
  [[nodiscard]] bool HasPendingTimers() const { return !timers_.empty(); }
  [[nodiscard]] std::size_t PendingTimerCount() const { return timers_.size(); }

 private:
  bool FireNextTimerUpTo(Duration limit);
  Duration now_{0};
  TimerId next_id_ = 1;
  std::deque<std::function<void()>> posted_;
  // Ordered by (due time, id): equal deadlines fire in the order they were set.
  std::map<std::pair<Duration, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Duration> due_of_;
};

// Drives `task` to completion on virtual time and returns its result (or
// rethrows). Throws std::logic_error when the task can never finish.
template <typename T>
T RunUntilComplete(ManualExecutor& ex, Task<T> task) {
  // Shared, so a task abandoned as stuck can still finish later safely.
  struct State {
    Outcome<T> out;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  Spawn(std::move(task), std::function<void(Outcome<T>)>([state](Outcome<T> o) {
          state->out = std::move(o);
          state->finished = true;
        }));
  if (!ex.RunUntil([&] { return state->finished; })) {
    throw std::logic_error("task is stuck: no work or timer left to run");
  }
  return state->out.Get();
}

}  // namespace veltrix::async
