/*
 * Exercises cancellation on a ManualExecutor, whose clock moves only when a test advances it or
 * runs the executor, so limits up to an hour cost no real time. A source is cancelled by hand, by
 * a timer or through a linked parent, and the test then checks what callbacks, tokens and waiting
 * coroutines saw of it. Several coroutines hold a Lifetime local, and the fixture expects that
 * shared count to be back at zero after each test. Tests that go through a table of cases build a
 * new executor per case, so one case's clock and timers cannot affect the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lifetime.hpp"
#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/delay.hpp"
#include "veltrix/async/manual_executor.hpp"
#include "veltrix/async/timeout.hpp"

namespace veltrix::async {
namespace {

struct CancellationTest : ::testing::Test {
  void SetUp() override { Lifetime::alive = 0; }
  // The test body's locals are gone by now, but ex still exists. A coroutine that is still
  // suspended keeps its Lifetime local and so leaves the count above zero.
  void TearDown() override { EXPECT_EQ(Lifetime::alive, 0) << "a coroutine frame leaked"; }
  ManualExecutor ex;
};

TEST_F(CancellationTest, CallbacksRunOnceInOrderAndRegistrationsUnregister) {
  CancellationSource src;
  std::vector<int> order;
  auto r1 = src.Token().Register([&] { order.push_back(1); });
  auto r2 = src.Token().Register([&] { order.push_back(2); });
  auto r3 = src.Token().Register([&] { order.push_back(3); });
  // Taken out before the cancel, so 2 must be missing from the expected order.
  r2.Unregister();
  src.Cancel();
  // The second call must not run the callbacks again, or order would hold 1, 3, 1, 3.
  src.Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // Registering on a cancelled token runs at once.
  auto late = src.Token().Register([&] { order.push_back(4); });
  EXPECT_EQ(order.back(), 4);
}

TEST_F(CancellationTest, CallbackMayUnregisterALaterOne) {
  CancellationSource src;
  int second = 0;
  // Declared before r1 because r1's callback captures it by reference. It is filled in afterwards,
  // which is early enough since no callback runs before Cancel.
  CancellationRegistration r2;
  auto r1 = src.Token().Register([&] { r2.Unregister(); });
  r2 = src.Token().Register([&] { ++second; });
  // The first callback removes the second while the source is still working through its callbacks.
  // Running from a list copied beforehand would wrongly raise second to 1.
  src.Cancel();
  EXPECT_EQ(second, 0);
}

TEST_F(CancellationTest, DefaultTokenNeverCancels) {
  // A token without a source stands for "cannot be cancelled"; later tests pass {} where there is
  // no caller to cancel.
  CancellationToken none;
  EXPECT_FALSE(none.CanBeCancelled());
  EXPECT_FALSE(none.IsCancellationRequested());
  EXPECT_NO_THROW(none.ThrowIfCancellationRequested());
}

TEST_F(CancellationTest, LinkedSourceFollowsAnyParentButNotTheOtherWay) {
  CancellationSource a, b;
  auto child = CancellationSource::Linked({a.Token(), b.Token()});
  // Cancellation travels from parent to child, so cancelling the child must leave a untouched.
  child.Cancel();
  EXPECT_FALSE(a.IsCancellationRequested());

  // A new child is needed because the first one is already cancelled. One of its two parents is
  // enough to cancel it, and the other parent does not notice.
  auto child2 = CancellationSource::Linked({a.Token(), b.Token()});
  b.Cancel();
  EXPECT_TRUE(child2.Token().IsCancellationRequested());
  EXPECT_FALSE(a.IsCancellationRequested());

  CancellationSource gone;
  auto linked = CancellationSource::Linked({gone.Token()});
  // Taken before the source is moved away, so the state can still be asked for once the source is
  // destroyed.
  auto token = linked.Token();
  { auto drop = std::move(linked); }  // destroyed child detaches from its parent
  gone.Cancel();
  EXPECT_FALSE(token.IsCancellationRequested());
}

TEST_F(CancellationTest, LinkedToAlreadyCancelledParentStartsCancelled) {
  CancellationSource parent;
  // The parent is cancelled before the link is made, so the child cannot count on a later
  // notification and has to pick up the state when it is created.
  parent.Cancel();
  auto child = CancellationSource::Linked({parent.Token()});
  EXPECT_TRUE(child.IsCancellationRequested());
}

TEST_F(CancellationTest, CancelAfterFiresOnVirtualTimeAndIsDisarmedWithItsSource) {
  CancellationSource src;
  src.CancelAfter(ex, 100ms);
  // One millisecond short of the deadline; the next step lands exactly on it, which already counts
  // as due.
  ex.AdvanceBy(99ms);
  EXPECT_FALSE(src.IsCancellationRequested());
  ex.AdvanceBy(1ms);
  EXPECT_TRUE(src.IsCancellationRequested());

  {
    CancellationSource short_lived;
    short_lived.CancelAfter(ex, 10ms);
    // The source owns this timer. Leaving the scope must remove it, so that no timer is left to
    // act on a destroyed source.
    EXPECT_EQ(ex.PendingTimerCount(), 1u);
  }
  EXPECT_EQ(ex.PendingTimerCount(), 0u);
}

// Cancel before, while and after a delay completes.
TEST_F(CancellationTest, DelayCancellationRaces) {
  const struct {
    const char* name;
    Duration cancel_at;  // negative: before starting
    bool expect_cancelled;
  } cases[] = {
      {"before start", -1ms, true},
      {"while waiting", 30ms, true},
      {"same instant as the timer, timer set first", 50ms, false},
      {"after completion", 80ms, false},
  };
  for (const auto& c : cases) {
    ManualExecutor e;
    CancellationSource src;
    // The token is already cancelled when the delay begins, so the delay must throw instead of
    // waiting.
    if (c.cancel_at < 0ms) src.Cancel();
    bool done = false, cancelled = false;
    auto op = [&]() -> Task<void> {
      Lifetime l;
      try {
        co_await Delay(e, 50ms, src.Token());
        done = true;
      } catch (const OperationCancelled& oc) {
        cancelled = true;
        // The exception carries the token that was cancelled, so a catcher can compare it with its
        // own.
        EXPECT_TRUE(oc.token == src.Token());
      }
    };
    // Runs op up to its first suspension, so the delay's 50 ms timer exists before the cancel
    // timer is set below. With cancel_at at 50 ms both are due together, the earlier one goes
    // first, and the delay completes.
    Spawn(op());
    if (c.cancel_at >= 0ms) {
      e.SetTimer(c.cancel_at, [&] { src.Cancel(); });
    }
    // The condition is never true, so the run lasts until no work is left. The cancel at 80 ms
    // therefore still fires after the delay has ended at 50 ms.
    e.RunUntil([] { return false; });
    EXPECT_EQ(cancelled, c.expect_cancelled) << c.name;
    EXPECT_EQ(done, !c.expect_cancelled) << c.name;
    EXPECT_FALSE(e.HasPendingTimers()) << c.name;
  }
}

TEST_F(CancellationTest, TimeoutIsToldApartFromTheCallersCancellation) {
  // Needs a full second, far beyond the limits below, and waits on the token it is given, so the
  // limit can end it early.
  auto slow = [this](CancellationToken t) -> Task<int> {
    Lifetime l;
    co_await Delay(ex, 1s, t);
    co_return 1;
  };
  // Inner limit runs out: TimeoutError.
  EXPECT_THROW(RunUntilComplete(ex, WithTimeout(ex, 100ms, {}, slow, "too slow")), TimeoutError);
  // The clock stands at the limit and not at 1 s, so the wait was really cut short.
  EXPECT_EQ(ex.Now(), 100ms);

  // The caller cancels first: its own cancellation comes back unchanged.
  CancellationSource caller;
  // Due before the 100 ms limit, so the limit must not claim this cancellation and turn it into a
  // TimeoutError.
  ex.SetTimer(50ms, [&] { caller.Cancel(); });
  try {
    RunUntilComplete(ex, WithTimeout(ex, 100ms, caller.Token(), slow));
    ADD_FAILURE() << "no exception";
  } catch (const OperationCancelled&) {
    EXPECT_TRUE(caller.IsCancellationRequested());
  }

  // Finishing within the limit disarms the timer.
  auto fast = [this](CancellationToken t) -> Task<int> {
    co_await Delay(ex, 10ms, t);
    co_return 7;
  };
  EXPECT_EQ(RunUntilComplete(ex, WithTimeout(ex, 100ms, {}, fast)), 7);
  EXPECT_FALSE(ex.HasPendingTimers());
}

TEST_F(CancellationTest, TimeoutMessageIsKept) {
  auto slow = [this](CancellationToken t) -> Task<void> { co_await Delay(ex, 1s, t); };
  try {
    RunUntilComplete(ex, WithTimeout(ex, 5ms, {}, slow, "设备未响应"));
    ADD_FAILURE();
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "设备未响应");
  }
}

// Whose cancellation ended a wait: the caller's, the limit's own, or another
// (a closed session) that the limit must not take for its time-out.
TEST_F(CancellationTest, TimeLimitTellsWhoseCancellationItWas) {
  struct Case {
    const char* name;
    bool callerCancels;
    bool otherCancels;
    bool expired;
    bool callerCancelled;
  };
  for (const auto& c :
       {Case{"limit runs out", false, false, true, false}, Case{"caller first", true, false, false, true},
        Case{"another source", false, true, false, false}}) {
    ManualExecutor e;
    CancellationSource caller, other;
    // Given an executor and a length, the limit runs from construction; no call to Start is
    // needed.
    TimeLimit limit(e, 100ms, caller.Token());
    if (c.callerCancels) e.SetTimer(50ms, [&] { caller.Cancel(); });
    // Cancels the wait at 50 ms, while the limit has 50 ms left and the caller has done nothing,
    // so both flags must stay false.
    if (c.otherCancels) e.SetTimer(50ms, [&] { other.Cancel(); });
    // Chosen outside the coroutine: GCC 12 destroys a conditional's temporary inside a co_await twice.
    const CancellationToken token = c.otherCancels ? other.Token() : limit.Token();
    auto wait = [&]() -> Task<void> { co_await Delay(e, 1s, token); };
    // The three cases end in the same exception type, so the flags checked next are what tells
    // them apart.
    EXPECT_THROW(RunUntilComplete(e, wait()), OperationCancelled) << c.name;
    EXPECT_EQ(limit.Expired(), c.expired) << c.name;
    EXPECT_EQ(limit.CallerCancelled(), c.callerCancelled) << c.name;
  }
}

TEST_F(CancellationTest, TimeLimitNotStartedEndsOnlyWithItsCaller) {
  CancellationSource caller;
  TimeLimit limit(caller.Token());
  // However long the clock runs, nothing expires, because this limit was given a caller's token
  // but no executor or length.
  ex.AdvanceBy(1h);
  EXPECT_FALSE(limit.Token().IsCancellationRequested());
  caller.Cancel();
  EXPECT_TRUE(limit.Token().IsCancellationRequested());
  EXPECT_FALSE(limit.Expired());
  // Started, it runs out on its own.
  TimeLimit started;
  started.Start(ex, 10ms);
  ex.AdvanceBy(10ms);
  EXPECT_TRUE(started.Expired());
}

}  // namespace
}  // namespace veltrix::async
