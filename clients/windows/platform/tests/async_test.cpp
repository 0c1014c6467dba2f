/*
 * Exercises the coroutine types by starting small operations and checking which thread they resume
 * on, what result or error they give, and how cancellation travels. Most tests create a TestPump
 * first, which makes the test thread the UI thread and freezes time; work then moves when the pump
 * runs or the clock is advanced. Tests without a pump block with get() or poll in real time.
 * Coroutines capture locals by reference, so each test brings them to an end before it returns.
 */
#include "platform/async.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/test_pump.h"
#include "platform/threadpool.h"

using namespace pelora::platform;
using namespace std::chrono_literals;

// Coroutine lambdas are named locals: a coroutine reads its captures through
// the closure, which must outlive it.

namespace {

IAsyncOperation<int> OnPool(int v) {
  co_await resume_background();
  EXPECT_TRUE(is_thread_pool_thread());
  co_return v * 2;
}

// The co_return after the throw is never reached.
IAsyncOperation<std::wstring> Fails() {
  co_await resume_background();
  throw hresult_error(E_ACCESSDENIED, L"no entry");
  co_return L"";
}

IAsyncOperation<int> Delayed(std::chrono::seconds d, int v) {
  co_await resume_after(d);
  co_return v;
}

// The awaiting coroutine starts on the UI thread while the inner one finishes on the pool, so the
// thread id taken after co_await shows that the awaiter is brought back.
TEST(Async, UiCoroutineResumesOnUiThreadAfterPoolOperation) {
  TestPump pump;
  const auto ui = std::this_thread::get_id();
  std::thread::id after{};
  int result = 0;
  bool had_access = false;
  std::atomic<bool> finished_on_pool{false};
  auto work = [&]() -> IAsyncOperation<int> {
    co_await resume_after(1s);  // continues on the pool
    finished_on_pool = is_thread_pool_thread();
    co_return 42;
  };
  auto body1 = [&]() -> fire_and_forget {
    result = co_await work();
    after = std::this_thread::get_id();
    had_access = pump.Queue().HasThreadAccess();
  };
  body1();
  // Succeeds although the operation is unfinished: a coroutine waiting on the manual clock counts
  // neither as queued nor as pool work.
  ASSERT_TRUE(pump.RunUntilIdle());
  EXPECT_EQ(result, 0);  // still waiting for the clock
  pump.Advance(1s);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(after, ui);
  EXPECT_TRUE(had_access);
  EXPECT_TRUE(finished_on_pool);
}

// There is no pump, so the test thread is no UI thread and may block in get(). The sum is 1 from
// Delayed plus 1 * 2 from OnPool, which makes 3.
TEST(Async, PoolCoroutineStaysOnPool) {
  std::atomic<bool> on_pool_after{false};
  auto body2 = [&]() -> IAsyncAction {
    co_await resume_background();
    int v = co_await Delayed(0s, 1);  // finishes at once
    v += co_await OnPool(1);
    on_pool_after = is_thread_pool_thread() && v == 3;
  };
  auto outer = body2();
  outer.get();
  EXPECT_TRUE(on_pool_after);
}

// The same failure is read in two ways: rethrown by co_await inside a coroutine, and rethrown by
// Await on the test thread. The operation keeps its status and code after the throw, so both can
// still be read.
TEST(Async, ErrorsReachTheAwaiterWithTheirCode) {
  TestPump pump;
  int32_t code = 0;
  std::wstring msg;
  auto body3 = [&]() -> fire_and_forget {
    try {
      co_await Fails();
    } catch (const hresult_error& e) {
      code = e.code();
      msg = e.message();
    }
  };
  body3();
  pump.RunUntilIdle();
  EXPECT_EQ(code, E_ACCESSDENIED);
  EXPECT_EQ(msg, L"no entry");
  auto op = Fails();
  EXPECT_THROW(pump.Await(op), hresult_error);
  EXPECT_EQ(op.Status(), AsyncStatus::Error);
  EXPECT_EQ(op.ErrorCode(), E_ACCESSDENIED);
}

// A blocking wait here would stall the thread that has to run the queue, so get() on an unfinished
// operation throws. Once the clock has passed 5 s the result is there and the same call returns
// it.
TEST(Async, BlockingGetIsRefusedOnUiThreadButAllowedElsewhere) {
  TestPump pump;
  auto op = Delayed(5s, 7);
  EXPECT_THROW(op.get(), hresult_illegal_method_call);
  pump.Advance(5s);
  EXPECT_EQ(op.get(), 7);  // finished: no wait needed
  int from_thread = 0;
  auto op2 = OnPool(4);
  // Joining blocks the UI thread, which does no harm because OnPool needs nothing from the queue
  // to finish.
  std::thread([&] { from_thread = op2.get(); }).join();
  EXPECT_EQ(from_thread, 8);
}

TEST(Async, ResumeAfterWaitsForTheManualClock) {
  TestPump pump;
  auto op = Delayed(10s, 3);
  pump.Advance(9s);
  EXPECT_EQ(op.Status(), AsyncStatus::Started);
  // 9 s + 1 s lands exactly on the due time, and a timer due at the target fires.
  pump.Advance(1s);
  EXPECT_EQ(op.Status(), AsyncStatus::Completed);
  EXPECT_EQ(op.GetResults(), 3);
}

// Canceling the outer action ends the inner wait, whose co_await then throws hresult_canceled. The
// body catches that and returns normally, yet the outer action still reports Canceled, not
// Completed.
TEST(Async, CancelEndsAWaitAndReachesTheAwaiter) {
  TestPump pump;
  auto inner = Delayed(3600s, 1);
  bool canceled_seen = false;
  bool ran_past = false;
  auto body4 = [&]() -> IAsyncAction {
    try {
      co_await inner;
      ran_past = true;
    } catch (const hresult_canceled&) {
      canceled_seen = true;
    }
  };
  auto outer = body4();
  outer.Cancel();  // cancels the inner wait too
  pump.RunUntilIdle();
  EXPECT_TRUE(canceled_seen);
  EXPECT_FALSE(ran_past);
  EXPECT_EQ(outer.Status(), AsyncStatus::Canceled);
  EXPECT_EQ(inner.Status(), AsyncStatus::Canceled);
  EXPECT_THROW(inner.GetResults(), hresult_canceled);
}

// The callback tells the body of a cancel while it is suspended. The line after the wait is
// skipped by the exception, so flag keeps its first value.
TEST(Async, CancellationTokenCallbackRuns) {
  TestPump pump;
  bool called = false;
  bool flag = false;
  auto body5 = [&]() -> IAsyncAction {
    auto token = co_await get_cancellation_token();
    token.callback([&] { called = true; });
    co_await resume_after(1h);
    flag = token();
  };
  auto op = body5();
  op.Cancel();
  pump.RunUntilIdle();
  EXPECT_TRUE(called);
  EXPECT_FALSE(flag);  // never resumed normally
  EXPECT_EQ(op.Status(), AsyncStatus::Canceled);
}

// The handler is set while the operation is pending and has run by the time Advance returns,
// because Advance pumps until idle. The result can already be read inside it.
TEST(Async, CompletedHandlerSeesStatus) {
  TestPump pump;
  AsyncStatus seen = AsyncStatus::Started;
  auto op = Delayed(1s, 5);
  op.Completed([&](const IAsyncOperation<int>& o, AsyncStatus s) {
    seen = s;
    EXPECT_EQ(o.GetResults(), 5);
  });
  pump.Advance(1s);
  EXPECT_EQ(seen, AsyncStatus::Completed);
}

TEST(Async, ResumeForegroundMovesToTheQueueThread) {
  auto ctl = DispatcherQueueController::CreateOnDedicatedThread();
  auto q = ctl.DispatcherQueue();
  std::thread::id inside{};
  bool access = false;
  auto body6 = [&]() -> IAsyncAction {
    co_await resume_foreground(q);
    inside = std::this_thread::get_id();
    access = q.HasThreadAccess();
  };
  auto op = body6();
  // Allowed to block: the test thread has no queue of its own, and the body runs on the dedicated
  // thread.
  op.get();
  EXPECT_NE(inside, std::this_thread::get_id());
  EXPECT_TRUE(access);
  ctl.ShutdownQueue();
  EXPECT_FALSE(q.TryEnqueue([] {}));
  auto body7 = [&]() -> IAsyncAction { co_await resume_foreground(q); };
  // With the queue shut down the switch fails at once on the calling thread, so the status is read
  // without any wait.
  auto late = body7();
  EXPECT_EQ(late.Status(), AsyncStatus::Error);
  EXPECT_EQ(late.ErrorCode(), E_NO_TASK_QUEUE);
}

TEST(Async, ApartmentContextReturnsToTheUiThread) {
  TestPump pump;
  bool back = false;
  auto body8 = [&]() -> fire_and_forget {
    // Must be made before the hop to the pool, as it captures the context of the thread it is
    // created on.
    apartment_context ui;
    co_await resume_background();
    co_await ui;
    back = pump.Queue().HasThreadAccess();
  };
  body8();
  pump.RunUntilIdle();
  EXPECT_TRUE(back);
}

// What counts is that the pump returns: an exception that left a pool thread's function would end
// the process.
TEST(Async, FireAndForgetSwallowsEscapingErrors) {
  TestPump pump;
  bool after = false;
  auto body9 = [&]() -> fire_and_forget {
    co_await resume_background();
    throw hresult_error(E_FAIL);
  };
  body9();
  pump.RunUntilIdle();
  after = true;
  EXPECT_TRUE(after);
}

TEST(Async, ThreadPoolTimerRunsOnThePoolByTheClock) {
  TestPump pump;
  std::atomic<int> fired{0};
  std::atomic<bool> on_pool{false};
  auto t = ThreadPoolTimer::CreatePeriodicTimer(
      [&](const ThreadPoolTimer&) {
        on_pool = is_thread_pool_thread();
        ++fired;
      },
      2s);
  // With a 2 s period, 5 s covers the ticks at 2 s and 4 s. After Cancel, the ticks that would
  // follow from 6 s on do not come.
  pump.Advance(5s);
  EXPECT_EQ(fired.load(), 2);
  EXPECT_TRUE(on_pool);
  t.Cancel();
  pump.Advance(10s);
  EXPECT_EQ(fired.load(), 2);
}

}  // namespace

namespace {

// Makes sure an operation can hold a result type that cannot be default constructed before the
// value exists.
struct Record {
  explicit Record(int v) : value(v) {}  // no default constructor
  int value;
};

IAsyncOperation<std::wstring> Empty() { co_return {}; }
IAsyncOperation<Record> MakeRecord() { co_return Record(9); }
IAsyncOperation<std::vector<uint8_t>> Bytes() {
  co_await resume_background();
  co_return std::vector<uint8_t>{1, 2, 3};
}

TEST(Async, ResultTypesAndSynchronousCompletion) {
  TestPump pump;
  bool ran_inline = false;
  auto body = [&]() -> fire_and_forget {
    auto s = co_await Empty();  // already finished: continues at once
    auto r = co_await MakeRecord();
    ran_inline = s.empty() && r.value == 9;
  };
  body();
  // Checked before the pump has run, so neither co_await can have gone through the queue.
  EXPECT_TRUE(ran_inline);
  EXPECT_EQ(pump.Await(Bytes()), (std::vector<uint8_t>{1, 2, 3}));
  IAsyncAction null_op;
  EXPECT_FALSE(null_op);
  // An empty operation tests as false, and using it throws instead of dereferencing null.
  EXPECT_THROW(null_op.Status(), hresult_error);
}

// A coroutine function, not a lambda: its parameters live in its frame.
fire_and_forget AwaitAndCompareThread(std::atomic<bool>& same, std::atomic<bool>& done) {
  auto before = std::this_thread::get_id();
  co_await Bytes();
  // Stored before done, so a thread that sees done as true also sees the final value of same.
  same = std::this_thread::get_id() == before;
  done = true;
}

// No pump here: the dedicated thread runs its own queue, so the test polls in real time, up to
// 5000 sleeps of at least 1 ms.
TEST(Async, AwaitFromADedicatedUiThreadComesBackToIt) {
  auto ctl = DispatcherQueueController::CreateOnDedicatedThread();
  std::atomic<bool> same{false};
  std::atomic<bool> done{false};
  ctl.DispatcherQueue().TryEnqueue([&] { AwaitAndCompareThread(same, done); });
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(1ms);  // bounded wait on a real thread
  ctl.ShutdownQueue();
  EXPECT_TRUE(done);
  EXPECT_TRUE(same);
}

}  // namespace

namespace {

// An awaiter with a shared member, in the forms that are sound under GCC 12
// (see async.h): returned from a function, and a named variable.
struct HeldAwaiter {
  std::shared_ptr<int> held;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  int await_resume() const { return *held; }
};
HeldAwaiter Hold(std::shared_ptr<int> p) { return HeldAwaiter{std::move(p)}; }

// Awaits the same pointer through a temporary and through a named awaiter, then suspends for real,
// so the named awaiter and the parameter have to survive in the frame across a thread change.
IAsyncOperation<int> AwaitHeld(std::shared_ptr<int> p) {
  int a = co_await Hold(p);
  HeldAwaiter named{p};
  int b = co_await named;
  co_await resume_background();
  co_return a + b;
}

TEST(Async, AwaitersKeepTheirReferenceCounts) {
  auto p = std::make_shared<int>(4);
  EXPECT_EQ(AwaitHeld(p).get(), 8);
  // A count of 1 means each copy, in the parameter and in both awaiters, was released exactly
  // once; a missed release would leave it higher.
  EXPECT_EQ(p.use_count(), 1);
}

}  // namespace
