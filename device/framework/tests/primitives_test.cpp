/*
 * Tests the queue, the lock and the executor's timers, with coroutines that wait on them in
 * virtual time. The main concern is what happens when a waiter is cancelled: an item must not be
 * lost with it, and a lock must pass to the next waiter in line. Some wake-ups happen inside the
 * call that causes them and others are posted, so several tests have to run the executor before
 * looking at the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifetime.hpp"
#include "veltrix/async/async_lock.hpp"
#include "veltrix/async/async_queue.hpp"
#include "veltrix/async/delay.hpp"
#include "veltrix/async/manual_executor.hpp"

namespace veltrix::async {
namespace {

struct PrimitivesTest : ::testing::Test {
  void SetUp() override { Lifetime::alive = 0; }
  void TearDown() override { EXPECT_EQ(Lifetime::alive, 0) << "a coroutine frame leaked"; }
  ManualExecutor ex;
};

TEST_F(PrimitivesTest, QueueHandsItemsToAWaitingReaderInOrder) {
  AsyncQueue<std::string> q(ex);
  std::vector<std::string> got;
  auto reader = [&]() -> Task<void> {
    Lifetime l;
    while (auto item = co_await q.Read()) got.push_back(*item);
  };
  Spawn(reader());
  // Spawn has already run the reader up to its first Read, which found nothing and suspended.
  EXPECT_TRUE(q.HasWaitingReader());
  q.Push("a");
  q.Push("b");
  // The executor has not been run, so each Push must have resumed the waiting reader before
  // returning.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  q.Complete();  // reader waiting: it wakes with nullopt and ends
  EXPECT_EQ(Lifetime::alive, 0);
}

TEST_F(PrimitivesTest, QueueDrainsBufferedItemsAfterCompletion) {
  AsyncQueue<int> q(ex);
  q.Push(1);
  q.Push(2);
  q.Complete();
  q.Push(3);  // ignored once completed
  auto drain = [&]() -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto i = co_await q.Read()) v.push_back(*i);
    co_return v;
  };
  // Completing the queue keeps what is already in it: the loop gets 1 and 2, and only then the
  // empty optional that ends it.
  EXPECT_EQ(RunUntilComplete(ex, drain()), (std::vector<int>{1, 2}));
}

TEST_F(PrimitivesTest, CancelledReadLosesNothing) {
  AsyncQueue<int> q(ex);
  CancellationSource src;
  bool cancelled = false;
  auto reader = [&]() -> Task<void> {
    Lifetime l;
    try {
      co_await q.Read(src.Token());
    } catch (const OperationCancelled&) {
      cancelled = true;
    }
  };
  Spawn(reader());
  src.Cancel();
  // Resumption is posted; an item pushed meanwhile must not go to the cancelled reader.
  q.Push(9);
  ex.RunUntilIdle();
  EXPECT_TRUE(cancelled);
  // The item is still queued for whoever reads next.
  EXPECT_EQ(q.TryPop(), 9);
}

TEST_F(PrimitivesTest, ReadWithTimeoutViaCancelAfter) {
  AsyncQueue<int> q(ex);
  auto op = [&]() -> Task<int> {
    auto src = CancellationSource();
    // The source is local to the coroutine, so when an item arrives in time, leaving the coroutine
    // also removes the unused timer.
    src.CancelAfter(ex, 200ms);
    try {
      auto v = co_await q.Read(src.Token());
      // A completed queue would give -1 and a run-out time gives -2, so the results cannot be
      // confused.
      co_return v.value_or(-1);
    } catch (const OperationCancelled&) {
      co_return -2;
    }
  };
  ex.SetTimer(150ms, [&] { q.Push(4); });
  EXPECT_EQ(RunUntilComplete(ex, op()), 4);
  EXPECT_EQ(RunUntilComplete(ex, op()), -2);
  // The first read ends when the item arrives at 150 ms; the second finds nothing and waits its
  // full 200 ms, which makes 350 ms.
  EXPECT_EQ(ex.Now(), 350ms);
}

TEST_F(PrimitivesTest, LockIsFifoAndCancelledWaitersNeverHoldIt) {
  AsyncLock lock(ex);
  std::vector<std::string> log;
  CancellationSource cancel_b;
  auto user = [&](std::string name, CancellationToken t) -> Task<void> {
    Lifetime l;
    try {
      // The guard holds the lock across the delay and gives it up at the end of the try block.
      auto g = co_await lock.Lock(t);
      log.push_back(name + "+");
      co_await Delay(ex, 10ms);
      log.push_back(name + "-");
    } catch (const OperationCancelled&) {
      log.push_back(name + " cancelled");
    }
  };
  Spawn(user("a", {}));
  Spawn(user("b", cancel_b.Token()));
  Spawn(user("c", {}));
  Spawn(user("d", {}));
  // The first user took the free lock without waiting, so three are left in line.
  EXPECT_EQ(lock.WaiterCount(), 3u);
  // Falls inside the 10 ms for which "a" holds the lock, so "b" leaves the line between "a+" and
  // "a-", and "c" is next.
  ex.SetTimer(5ms, [&] { cancel_b.Cancel(); });
  ex.RunUntil([] { return false; });
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b cancelled", "a-", "c+", "c-", "d+", "d-"}));
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(PrimitivesTest, CancellationAfterTheLockWasGrantedKeepsTheGrant) {
  AsyncLock lock(ex);
  auto held = lock.TryLock();
  ASSERT_TRUE(held);
  CancellationSource src;
  bool got = false;
  auto waiter = [&]() -> Task<void> {
    auto g = co_await lock.Lock(src.Token());
    got = g.OwnsLock();
  };
  Spawn(waiter());
  held->Release();  // grant is posted
  src.Cancel();     // too late to withdraw
  ex.RunUntilIdle();
  EXPECT_TRUE(got);
  // The guard was destroyed with the finished coroutine, so the lock is free again.
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(PrimitivesTest, ExecutorFiresEqualDeadlinesInOrderAndHonoursCancelTimer) {
  std::vector<int> fired;
  ex.SetTimer(10ms, [&] { fired.push_back(1); });
  auto t2 = ex.SetTimer(10ms, [&] { fired.push_back(2); });
  ex.SetTimer(10ms, [&] { fired.push_back(3); });
  // Set last but due first: the deadline decides, and the order of setting matters just for equal
  // deadlines.
  ex.SetTimer(5ms, [&] { fired.push_back(0); });
  ex.CancelTimer(t2);
  // Cancelling the same timer again must do nothing, and must not hit timers 1 or 3.
  ex.CancelTimer(t2);
  ex.AdvanceBy(9ms);
  EXPECT_EQ(fired, (std::vector<int>{0}));
  ex.AdvanceBy(1ms);
  EXPECT_EQ(fired, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(ex.Now(), 10ms);
}

}  // namespace
}  // namespace veltrix::async
