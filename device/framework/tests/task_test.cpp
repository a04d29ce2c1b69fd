/*
 * Tests the coroutine task type: when it starts, who frees its frame, how results and exceptions
 * reach the awaiter, and whether long chains of awaits complete. A task is either driven to its
 * end by RunUntilComplete or started with Spawn, which reports through a callback. The small
 * coroutines at the top hold a Lifetime local, so a started frame that is not freed fails the
 * fixture's check.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "lifetime.hpp"
#include "veltrix/async/async_queue.hpp"
#include "veltrix/async/delay.hpp"
#include "veltrix/async/manual_executor.hpp"
#include "veltrix/async/task.hpp"

namespace veltrix::async {
namespace {

struct TaskTest : ::testing::Test {
  void SetUp() override { Lifetime::alive = 0; }
  void TearDown() override { EXPECT_EQ(Lifetime::alive, 0) << "a coroutine frame leaked"; }
  ManualExecutor ex;
};

// The flag is set inside the body, so it tells whether the coroutine has run, not merely that it
// was created.
Task<int> Value(int v, bool* started = nullptr) {
  Lifetime l;
  if (started) *started = true;
  co_return v;
}

// The unreachable co_return is what makes this a coroutine. Without it the exception would leave
// the call itself instead of being kept in the task for its awaiter.
Task<int> Throws(const char* what) {
  Lifetime l;
  throw std::runtime_error(what);
  co_return 0;
}

TEST_F(TaskTest, StartsOnlyWhenAwaited) {
  bool started = false;
  auto t = Value(7, &started);
  EXPECT_FALSE(started);
  EXPECT_EQ(RunUntilComplete(ex, std::move(t)), 7);
  EXPECT_TRUE(started);
}

TEST_F(TaskTest, DestroyingAnUnstartedTaskFreesItsFrame) {
  bool started = false;
  {
    auto t = Value(1, &started);
    // Moving hands over the frame and leaves t empty, so moved alone destroys it.
    auto moved = std::move(t);
    EXPECT_FALSE(t.Valid());
    EXPECT_TRUE(moved.Valid());
  }
  EXPECT_FALSE(started);
}

TEST_F(TaskTest, ExceptionsReachTheAwaiterThroughLayers) {
  auto outer = []() -> Task<std::string> {
    Lifetime l;
    try {
      co_await Throws("inner");
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
    co_return "not reached";
  };
  EXPECT_EQ(RunUntilComplete(ex, outer()), "caught inner");
  EXPECT_THROW(RunUntilComplete(ex, Throws("top")), std::runtime_error);
}

TEST_F(TaskTest, MoveOnlyResults) {
  // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way to the
  // awaiter.
  auto make = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(42); };
  auto outer = [&]() -> Task<int> {
    auto p = co_await make();
    co_return *p;
  };
  EXPECT_EQ(RunUntilComplete(ex, outer()), 42);
}

// A million synchronously completing awaits in one loop: with naive resumption
// each would add stack frames and overflow long before the end.
TEST_F(TaskTest, LongSynchronousChainsDoNotGrowTheStack) {
  auto loop = []() -> Task<long> {
    long sum = 0;
    for (int i = 0; i < 1'000'000; ++i) sum += co_await Value(1);
    co_return sum;
  };
  EXPECT_EQ(RunUntilComplete(ex, loop()), 1'000'000);
}

// Same loop where every child suspends once on the executor.
TEST_F(TaskTest, LongAsynchronousChainsComplete) {
  auto child = [this](int i) -> Task<int> {
    co_await Delay(ex, 0ms);
    co_return i;
  };
  auto loop = [&]() -> Task<long> {
    long sum = 0;
    for (int i = 0; i < 100'000; ++i) sum += co_await child(1);
    co_return sum;
  };
  EXPECT_EQ(RunUntilComplete(ex, loop()), 100'000);
}

TEST_F(TaskTest, SpawnReportsOutcomeOnce) {
  int calls = 0;
  Outcome<int> got;
  Spawn(Value(5), std::function<void(Outcome<int>)>([&](Outcome<int> o) {
          ++calls;
          got = std::move(o);
        }));
  EXPECT_EQ(calls, 1);  // never suspended, so done before Spawn returned
  EXPECT_EQ(got.Get(), 5);

  Outcome<int> failed;
  // The exception does not come out of Spawn. It is kept in the outcome, and Get rethrows it.
  Spawn(Throws("x"), std::function<void(Outcome<int>)>([&](Outcome<int> o) { failed = std::move(o); }));
  EXPECT_FALSE(failed.Ok());
  EXPECT_THROW(failed.Get(), std::runtime_error);
}

TEST_F(TaskTest, StuckTaskIsReportedNotHung) {
  AsyncQueue<int> q(ex);
  auto stuck = [&]() -> Task<void> {
    Lifetime l;
    co_await q.Read();
  };
  // No item, timer or posted work is left that could wake the task, so the executor runs dry.
  // Throwing then makes a forgotten wake-up fail the test instead of blocking it for good.
  EXPECT_THROW(RunUntilComplete(ex, stuck()), std::logic_error);
  q.Complete();  // lets the abandoned task finish and free itself
}

}  // namespace
}  // namespace veltrix::async
