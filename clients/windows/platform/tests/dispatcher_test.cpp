/*
 * Runs dispatcher queues and their timers under the test's control and checks order, thread,
 * lifetime and shutdown. In the pump-based tests the pump owns a queue for the current thread:
 * work posted to it waits until RunUntilIdle or Shutdown, and timers move only when Advance moves
 * the manual clock, so nothing sleeps. The last test uses a controller with a real thread instead,
 * where shutting down is what makes the results ready to read.
 */
#include "platform/dispatcher.h"

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_pump.h"

using namespace pelora::platform;
using namespace std::chrono_literals;

namespace {

TEST(Dispatcher, RunsWorkInOrderAndByPriority) {
  TestPump pump;
  std::vector<int> order;
  auto q = DispatcherQueue::GetForCurrentThread();
  ASSERT_TRUE(q);
  EXPECT_TRUE(q == pump.Queue());
  // The pushed numbers are the expected places, not the posting order. Normal work is posted as 1
  // then 2 with Low between them and High last, so both the priority and the order within a
  // priority must hold to give 0, 1, 2, 3.
  q.TryEnqueue([&] { order.push_back(1); });
  q.TryEnqueue(DispatcherQueuePriority::Low, [&] { order.push_back(3); });
  q.TryEnqueue([&] { order.push_back(2); });
  q.TryEnqueue(DispatcherQueuePriority::High, [&] { order.push_back(0); });
  pump.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Dispatcher, TryEnqueueAfterShutdownReturnsFalse) {
  TestPump pump;
  auto q = pump.Queue();
  bool ran = false;
  EXPECT_TRUE(q.TryEnqueue([&] { ran = true; }));
  pump.Shutdown();
  EXPECT_TRUE(ran);  // queued work still ran
  EXPECT_FALSE(q.TryEnqueue([] {}));
  EXPECT_FALSE(DispatcherQueue::GetForCurrentThread());
}

TEST(Dispatcher, WorkFromOtherThreadsRunsOnTheQueueThread) {
  TestPump pump;
  std::thread::id where{};
  // The join ends the posting thread before the pump runs, so the work is surely queued by then,
  // and `where` is written and read on this thread alone.
  std::thread([q = pump.Queue(), &where] { q.TryEnqueue([&] { where = std::this_thread::get_id(); }); }).join();
  pump.RunUntilIdle();
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Dispatcher, FailingHandlerDoesNotStopTheQueue) {
  TestPump pump;
  bool second = false;
  pump.Queue().TryEnqueue([] { throw std::runtime_error("boom"); });
  // The handler before this one throws. The exception must stay inside the pump, since leaving
  // RunUntilIdle would fail the test before `second` is checked.
  pump.Queue().TryEnqueue([&] { second = true; });
  pump.RunUntilIdle();
  EXPECT_TRUE(second);
}

TEST(DispatcherTimer, RepeatingTimerTicksOncePerInterval) {
  TestPump pump;
  auto t = pump.Queue().CreateTimer();
  EXPECT_TRUE(t.IsRepeating());
  t.Interval(4s);
  int ticks = 0;
  bool on_ui = false;
  t.Tick([&](const DispatcherQueueTimer& sender) {
    ++ticks;
    on_ui = pump.Queue().HasThreadAccess() && sender == t;
  });
  t.Start();
  pump.Advance(3s);
  EXPECT_EQ(ticks, 0);
  pump.Advance(1s);
  EXPECT_EQ(ticks, 1);
  // One long step must not merge ticks: going from 4 s to 16 s passes 8, 12 and 16 s, so the count
  // goes from 1 to 4.
  pump.Advance(12s);
  EXPECT_EQ(ticks, 4);
  EXPECT_TRUE(on_ui);
  t.Stop();
  EXPECT_FALSE(t.IsRunning());
  pump.Advance(20s);
  EXPECT_EQ(ticks, 4);
}

TEST(DispatcherTimer, OneShotTimerTicksOnceAndRestartCountsFromStart) {
  TestPump pump;
  int ticks = 0;
  {
    auto t = pump.Queue().CreateTimer();
    t.Interval(10s);
    t.IsRepeating(false);
    t.Tick([&] { ++ticks; });
    t.Start();
    pump.Advance(6s);
    t.Start();  // restart: due 10 s from now
    // handle dropped here: a started timer keeps running
  }
  // The restart came at 6 s, so the tick is due at 16 s. This step reaches 12 s, past the first
  // due time of 10 s, and must stay silent; the next reaches 16 s.
  pump.Advance(6s);
  EXPECT_EQ(ticks, 0);
  pump.Advance(4s);
  EXPECT_EQ(ticks, 1);
  pump.Advance(60s);
  EXPECT_EQ(ticks, 1);
}

TEST(DispatcherTimer, RemovedHandlerIsNotCalledAndTickCanStopTimer) {
  TestPump pump;
  auto t = pump.Queue().CreateTimer();
  t.Interval(1s);
  int a = 0, b = 0;
  auto token = t.Tick([&] { ++a; });
  t.Tick([&](const DispatcherQueueTimer& s) {
    if (++b == 2) s.Stop();
  });
  t.Start();
  pump.Advance(1s);
  // Passing a token removes that handler. The other one goes on to its second tick at 2 s and
  // stops the timer there, so the remaining four seconds add nothing.
  t.Tick(token);
  pump.Advance(5s);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

TEST(DispatcherTimer, TicksAfterShutdownAreDropped) {
  TestPump pump;
  auto t = pump.Queue().CreateTimer();
  t.Interval(1s);
  int ticks = 0;
  t.Tick([&] { ++ticks; });
  t.Start();
  pump.Shutdown();
  pump.Advance(5s);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(t.IsRunning());
}

// The clock's pending call holds a started timer; the timer must not hold the
// clock back, or the two keep each other, and all a handler holds, for good.
TEST(DispatcherTimer, AStartedTimerIsFreedWithItsClock) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::weak_ptr<ManualClock> clock;
  DispatcherQueueTimer kept;
  {
    TestPump pump;
    clock = pump.ClockPtr();
    {
      auto dropped = pump.Queue().CreateTimer();
      dropped.Interval(4s);
      dropped.Tick([held] { ++*held; });
      dropped.Start();
    }
    kept = pump.Queue().CreateTimer();
    kept.Interval(1s);
    kept.Start();
    // From here the handler's copy is the sole owner of the value, so `watch` expires exactly when
    // the handler is destroyed.
    held.reset();
    pump.Advance(4s);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*watch.lock(), 1);  // still ticking with no handle left
  }
  EXPECT_TRUE(clock.expired());
  EXPECT_TRUE(watch.expired());
  // A handle that outlives the clock stops without it.
  kept.Stop();
  EXPECT_FALSE(kept.IsRunning());
}

TEST(DispatcherQueueController, DedicatedThreadRunsUntilShutdown) {
  auto ctl = DispatcherQueueController::CreateOnDedicatedThread();
  auto q = ctl.DispatcherQueue();
  EXPECT_FALSE(q.HasThreadAccess());
  std::atomic<int> n{0};
  for (int i = 0; i < 100; ++i) q.TryEnqueue([&] { ++n; });
  // Returns only after the queued work has run. The handlers refer to the local `n`, so it must
  // not leave scope before this.
  ctl.ShutdownQueue();
  EXPECT_EQ(n.load(), 100);
  EXPECT_FALSE(q.TryEnqueue([] {}));
}

}  // namespace
