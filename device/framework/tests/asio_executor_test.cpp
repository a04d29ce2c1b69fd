/*
 * Tests the Asio executor with real timers and with work posted from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/async/async_queue.hpp"
#include "veltrix/async/delay.hpp"

namespace veltrix::async {
namespace {

TEST(AsioExecutor, RunsDelaysOnRealTimeAndHonoursCancellation) {
  AsioExecutor ex;
  CancellationSource src;
  bool finished = false, cancelled = false;
  auto op = [&]() -> Task<void> {
    co_await Delay(ex, 5ms);
    try {
      // Ten seconds would far outlast the test; the timer set below cancels this delay at 20 ms,
      // which the lower bound on elapsed time confirms.
      co_await Delay(ex, 10s, src.Token());
    } catch (const OperationCancelled&) {
      cancelled = true;
    }
    finished = true;
  };
  const auto start = ex.Now();
  Spawn(op());
  ex.SetTimer(20ms, [&] { src.Cancel(); });
  ex.RunUntil([&] { return finished; });
  EXPECT_TRUE(cancelled);
  EXPECT_GE(ex.Now() - start, 20ms);
}

TEST(AsioExecutor, PostFromAnotherThreadFeedsAQueue) {
  AsioExecutor ex;
  AsyncQueue<int> q(ex);
  int sum = 0;
  bool done = false;
  auto reader = [&]() -> Task<void> {
    while (auto v = co_await q.Read()) sum += *v;
    done = true;
  };
  Spawn(reader());
  std::thread producer([&] {
    // The thread only posts, so the queue itself is touched on the executor. Complete is posted
    // last, letting the reader see 1 to 100 first: 100 * 101 / 2 = 5050.
    for (int i = 1; i <= 100; ++i) ex.Post([&q, i] { q.Push(i); });
    ex.Post([&q] { q.Complete(); });
  });
  ex.RunUntil([&] { return done; });
  producer.join();
  EXPECT_EQ(sum, 5050);
}

}  // namespace
}  // namespace veltrix::async
