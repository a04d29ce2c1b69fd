#pragma once
#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/executor.hpp"
#include "veltrix/async/task.hpp"

namespace veltrix::async {

namespace detail {
struct DelayAwaiter {
  Executor& ex;
  Duration delay;
  CancellationToken token;
  coro::coroutine_handle<> handle{};
  Executor::TimerId timer = 0;
  CancellationRegistration reg{};
  bool cancelled = false;

  bool await_ready() {
    cancelled = token.IsCancellationRequested();
    return cancelled;
  }
  void await_suspend(coro::coroutine_handle<> h) {
    handle = h;
    timer = ex.SetTimer(delay, [this] {
      reg.Unregister();
      handle.resume();
    });
    reg = token.Register([this] {
      ex.CancelTimer(timer);
      cancelled = true;
      // Resume from the executor, not from inside Cancel(): the canceller may
      // still be iterating its callbacks.
      ex.Post([h = handle]() mutable { h.resume(); });
    });
  }
  void await_resume() const {
    if (cancelled) throw OperationCancelled(token);
  }
};
}  // namespace detail

// Completes after `delay`, or throws OperationCancelled when `token` fires first.
inline Task<void> Delay(Executor& ex, Duration delay, CancellationToken token = {}) {
  // A named awaiter: g++ 12 mishandles non-trivial awaiter temporaries.
  detail::DelayAwaiter awaiter{ex, delay, std::move(token)};
  co_await awaiter;
}

}  // namespace veltrix::async
