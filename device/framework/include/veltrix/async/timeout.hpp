#pragma once
#include <string>
#include <type_traits>

#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/executor.hpp"
#include "veltrix/async/task.hpp"

namespace veltrix::async {

// Runs make(token) where token fires when `caller` does or after `limit`.
// The caller's own cancellation propagates unchanged; the time limit
// running out surfaces as TimeoutError(message).
template <typename F>
auto WithTimeout(Executor& ex, Duration limit, CancellationToken caller, F make, std::string message = "timed out")
    -> decltype(make(CancellationToken{})) {
  auto linked = CancellationSource::Linked({caller});
  linked.CancelAfter(ex, limit);
  try {
    co_return co_await make(linked.Token());
  } catch (const OperationCancelled&) {
    if (caller.IsCancellationRequested() || !linked.IsCancellationRequested()) throw;
    throw TimeoutError(message);
  }
}

}  // namespace veltrix::async
