#pragma once
#include <string>
#include <type_traits>

#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/executor.hpp"
#include "veltrix/async/task.hpp"

namespace veltrix::async {

// A time limit linked to the caller's token, and the one place that answers
// "whose cancellation was it?" when a wait under it ends in OperationCancelled.
class TimeLimit {
 public:
  // Not armed: only the caller (or Cancel) ends it until Start.
  explicit TimeLimit(const CancellationToken& caller = {})
      : caller_(caller), source_(CancellationSource::Linked({caller})) {}
  TimeLimit(Executor& executor, Duration limit, const CancellationToken& caller) : TimeLimit(caller) {
    Start(executor, limit);
  }

  void Start(Executor& executor, Duration limit) { source_.CancelAfter(executor, limit); }
  [[nodiscard]] CancellationToken Token() const { return source_.Token(); }

  // The limit ran out and the caller did not cancel: our own time-out. Any
  // other cancellation (the caller's, a closed session's) is not ours to absorb.
  [[nodiscard]] bool Expired() const { return !caller_.IsCancellationRequested() && source_.IsCancellationRequested(); }
  [[nodiscard]] bool CallerCancelled() const { return caller_.IsCancellationRequested(); }

 private:
  CancellationToken caller_;
  CancellationSource source_;
};

// Runs make(token) where token fires when `caller` does or after `limit`.
// The caller's own cancellation propagates unchanged; the time limit
// running out surfaces as TimeoutError(message).
template <typename F>
auto WithTimeout(Executor& ex, Duration limit, CancellationToken caller, F make, std::string message = "timed out")
    -> decltype(make(CancellationToken{})) {
  TimeLimit own(ex, limit, caller);
  try {
    co_return co_await make(own.Token());
  } catch (const OperationCancelled&) {
    if (!own.Expired()) throw;
    throw TimeoutError(message);
  }
}

}  // namespace veltrix::async
