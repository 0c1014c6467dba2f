/*
 * Gives the calling thread a dispatcher queue and puts a manual clock in force until destruction.
 * RunUntil is the loop the rest builds on: it pops and runs handlers, then sleeps briefly on the
 * queue's condition variable. RunUntilIdle gives it an idle test, and Advance alternates that with
 * firing timers.
 */
#include "platform/test_pump.h"

#include "platform/detail/dispatcher_impl.h"
#include "platform/threadpool.h"

namespace pelora::platform {

struct TestPump::Impl {
  DispatcherQueueController controller;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<pelora::platform::Clock> previous;
  uint64_t observer = 0;
  bool shut = false;
};

TestPump::TestPump() : impl_(std::make_unique<Impl>()) {
  impl_->controller = DispatcherQueueController::CreateOnCurrentThread();
  impl_->clock = std::make_shared<ManualClock>();
  impl_->previous = set_current_clock(impl_->clock);
  // Wake the pump when the pool runs dry.
  auto q = impl_->controller.DispatcherQueue().impl();
  // Weak, so the observer does not keep the queue alive.
  std::weak_ptr<DispatcherQueue::Impl> weak = q;
  impl_->observer = thread_pool::add_idle_observer([weak] {
    if (auto s = weak.lock()) s->poke();
  });
}

TestPump::~TestPump() {
  thread_pool::remove_idle_observer(impl_->observer);
  // Drain before Shutdown, with the manual clock still in force, so leftover work never sees the
  // previous clock.
  RunUntilIdle(std::chrono::seconds(5));
  Shutdown();
  set_current_clock(impl_->previous);
}

DispatcherQueue TestPump::Queue() const { return impl_->controller.DispatcherQueue(); }
ManualClock& TestPump::Clock() const { return *impl_->clock; }
std::shared_ptr<ManualClock> TestPump::ClockPtr() const { return impl_->clock; }

bool TestPump::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto q = impl_->controller.DispatcherQueue().impl();
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    DispatcherQueue::Handler h;
    while (q->pop(h)) {
      DispatcherQueue::Impl::run(h);
      if (done()) return true;
    }
    // Tested before the deadline, so even a zero deadline runs what is queued and can succeed.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock lk(q->mu);
    // Short slices: what we wait for may finish on a thread that tells nobody.
    q->cv.wait_for(lk, std::chrono::milliseconds(2), [&] { return !q->empty_locked(); });
  }
}

bool TestPump::RunUntilIdle(std::chrono::milliseconds deadline) {
  if (impl_->shut) return thread_pool::idle();
  auto q = impl_->controller.DispatcherQueue().impl();
  return RunUntil(
      [&] {
        // Pool first: a pool task may enqueue UI work just before it ends, which a queue check
        // made earlier would miss.
        if (!thread_pool::idle()) return false;
        std::lock_guard lk(q->mu);
        return q->empty_locked();
      },
      deadline);
}

void TestPump::Advance(std::chrono::steady_clock::duration d) {
  auto target = impl_->clock->now() + d;
  // Lets queued work set its timers before time moves. With a 2 s periodic timer, Advance(5s)
  // fires at 2 s and 4 s, then sets the clock to 5 s.
  RunUntilIdle();
  while (impl_->clock->run_next_due(target)) RunUntilIdle();
  impl_->clock->set_now(target);
  RunUntilIdle();
}

void TestPump::Shutdown() {
  if (impl_->shut) return;
  impl_->shut = true;
  impl_->controller.ShutdownQueue();
}

}  // namespace pelora::platform
