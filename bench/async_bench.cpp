#include <benchmark/benchmark.h>

#include "veltrix/async/async_queue.hpp"
#include "veltrix/async/manual_executor.hpp"
#include "veltrix/async/task.hpp"

namespace veltrix::async {
namespace {

Task<int> Ready(int v) { co_return v; }

// One co_await of a task that completes without suspending (the hot path of
// every nested device operation), including creating and freeing its frame.
void BM_AwaitCompletedTask(benchmark::State& state) {
  ManualExecutor ex;
  // The benchmark loop itself runs inside one coroutine.
  auto loop = [&state]() -> Task<long> {
    long sum = 0;
    for (auto _ : state) sum += co_await Ready(1);
    co_return sum;
  };
  benchmark::DoNotOptimize(RunUntilComplete(ex, loop()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AwaitCompletedTask);

// Push into a queue whose reader is already waiting: the report-arrives path.
void BM_QueuePushToWaitingReader(benchmark::State& state) {
  ManualExecutor ex;
  AsyncQueue<int> q(ex);
  long sum = 0;
  auto reader = [&]() -> Task<void> {
    while (auto v = co_await q.Read()) sum += *v;
  };
  Spawn(reader());
  for (auto _ : state) q.Push(1);
  q.Complete();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePushToWaitingReader);

}  // namespace
}  // namespace veltrix::async

BENCHMARK_MAIN();
