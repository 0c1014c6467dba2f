/*
 * Runs handlers one after another on the thread that owns a queue, and delivers timer ticks
 * through that same queue. Any thread may put a handler into one of three lists under the queue's
 * lock; the owner's loop or a manual pump takes them out by priority and runs them unlocked.
 * Shutdown first refuses new work, then lets queued work drain, or drops it when no loop runs. A
 * timer waits on the clock, whose call only enqueues a tick; its handlers run when the queue
 * reaches that entry.
 */
#include "platform/dispatcher.h"

#include <map>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/detail/dispatcher_impl.h"
#include "platform/detail/handler_list.h"
#include "platform/error.h"

namespace pelora::platform {

namespace {
thread_local std::shared_ptr<DispatcherQueue::Impl> t_queue;
}

std::shared_ptr<DispatcherQueue::Impl> current_queue_impl() { return t_queue; }

// ------------------------------------------------------------------ queue

bool DispatcherQueue::Impl::enqueue(DispatcherQueuePriority p, Handler h) {
  {
    std::lock_guard lk(mu);
    // Checked under the lock that guards the push, so nothing can be added once shutdown has
    // cleared the flag and the queue has drained.
    if (!accepting) return false;
    switch (p) {
      case DispatcherQueuePriority::High:
        high.push_back(std::move(h));
        break;
      case DispatcherQueuePriority::Low:
        low.push_back(std::move(h));
        break;
      default:
        normal.push_back(std::move(h));
        break;
    }
    // Under the lock: once it is released the work may run and its owner
    // may let the queue go.
    cv.notify_all();
  }
  return true;
}

bool DispatcherQueue::Impl::pop(Handler& out) {
  std::lock_guard lk(mu);
  // Strict order between lists, first in first out within one: low A, normal B, high C, normal D
  // queued in that order run as C, B, D, A. Low work waits as long as other work keeps coming.
  for (auto* q : {&high, &normal, &low}) {
    if (!q->empty()) {
      out = std::move(q->front());
      q->pop_front();
      return true;
    }
  }
  return false;
}

void DispatcherQueue::Impl::run(Handler& h) {
  try {
    if (h) h();
  } catch (...) {
    log_current_exception(L"dispatcher: handler failed");
  }
  // Releases what the handler holds before the next one is popped, as RunPending reuses one
  // variable for them all.
  h = nullptr;
}

// Passing through the lock means a waiter that has just found its condition false is already
// asleep, so the notification is not lost.
void DispatcherQueue::Impl::poke() {
  { std::lock_guard lk(mu); }
  cv.notify_all();
}

DispatcherQueue DispatcherQueue::GetForCurrentThread() { return DispatcherQueue(t_queue); }

bool DispatcherQueue::TryEnqueue(Handler handler) const {
  return TryEnqueue(DispatcherQueuePriority::Normal, std::move(handler));
}

bool DispatcherQueue::TryEnqueue(DispatcherQueuePriority priority, Handler handler) const {
  if (!impl_) throw hresult_error(E_POINTER, L"The dispatcher queue is null.");
  return impl_->enqueue(priority, std::move(handler));
}

bool DispatcherQueue::HasThreadAccess() const { return impl_ && impl_->owner == std::this_thread::get_id(); }

// ------------------------------------------------------------- controller

struct DispatcherQueueController::Impl {
  std::shared_ptr<DispatcherQueue::Impl> q;
  // Empty for a queue made on the current thread; ShutdownQueue then waits for the loop instead of
  // joining.
  std::thread dedicated;
  std::mutex join_mu;
};

namespace {
void run_loop(const std::shared_ptr<DispatcherQueue::Impl>& q) {
  {
    std::lock_guard lk(q->mu);
    if (q->closed) return;
    q->loop_running = true;
  }
  for (;;) {
    DispatcherQueue::Handler h;
    {
      std::unique_lock lk(q->mu);
      // Shutdown alone does not end the loop: work queued before it still runs, and closed is set
      // only once all three lists are empty.
      q->cv.wait(lk, [&] { return !q->empty_locked() || !q->accepting; });
      if (q->empty_locked()) {  // shutting down and drained
        q->closed = true;
        q->loop_running = false;
        break;
      }
    }
    if (q->pop(h)) DispatcherQueue::Impl::run(h);
  }
  q->cv.notify_all();
}
}  // namespace

DispatcherQueueController DispatcherQueueController::CreateOnCurrentThread() {
  if (t_queue && !t_queue->closed) throw hresult_illegal_method_call(L"This thread already has a dispatcher queue.");
  auto impl = std::make_shared<Impl>();
  impl->q = std::make_shared<DispatcherQueue::Impl>();
  impl->q->owner = std::this_thread::get_id();
  t_queue = impl->q;
  return DispatcherQueueController(impl);
}

DispatcherQueueController DispatcherQueueController::CreateOnDedicatedThread() {
  auto impl = std::make_shared<Impl>();
  impl->q = std::make_shared<DispatcherQueue::Impl>();
  std::mutex mu;
  std::condition_variable ready_cv;
  bool ready = false;
  impl->dedicated = std::thread([q = impl->q, &mu, &ready_cv, &ready] {
    t_queue = q;
    {
      // Notify under the lock: the creator's stack holds the condition.
      std::lock_guard lk(mu);
      q->owner = std::this_thread::get_id();
      ready = true;
      ready_cv.notify_all();
    }
    run_loop(q);
    t_queue.reset();
  });
  std::unique_lock lk(mu);
  // The owner is set before the queue is handed out, so later thread checks can read it without a
  // lock. The new thread also uses this function's locals until then.
  ready_cv.wait(lk, [&] { return ready; });
  return DispatcherQueueController(impl);
}

DispatcherQueue DispatcherQueueController::DispatcherQueue() const {
  return impl_ ? pelora::platform::DispatcherQueue(impl_->q) : nullptr;
}

void DispatcherQueueController::RunLoop() const {
  if (!impl_ || impl_->q->owner != std::this_thread::get_id())
    throw hresult_illegal_method_call(L"The loop runs on the queue's own thread.");
  run_loop(impl_->q);
}

// Does not wait for work, but also runs and counts what the handlers enqueue meanwhile, so one
// that enqueues itself each time keeps this from returning.
size_t DispatcherQueueController::RunPending() const {
  if (!impl_ || impl_->q->owner != std::this_thread::get_id())
    throw hresult_illegal_method_call(L"Queued work runs on the queue's own thread.");
  size_t n = 0;
  DispatcherQueue::Handler h;
  while (impl_->q->pop(h)) {
    DispatcherQueue::Impl::run(h);
    ++n;
  }
  return n;
}

void DispatcherQueueController::ShutdownQueue() const {
  if (!impl_) return;
  auto& q = impl_->q;
  bool own_thread = q->owner == std::this_thread::get_id();
  {
    std::lock_guard lk(q->mu);
    if (q->closed) return;
    q->accepting = false;
  }
  q->cv.notify_all();
  // The owner cannot wait for itself, so it drains the queue here. When a handler makes this call,
  // the loop around it then finds the queue empty and ends.
  if (own_thread) {
    DispatcherQueue::Handler h;
    while (q->pop(h)) DispatcherQueue::Impl::run(h);
    {
      std::lock_guard lk(q->mu);
      q->closed = true;
    }
    q->cv.notify_all();
    if (t_queue == q) t_queue.reset();
    return;
  }
  if (impl_->dedicated.joinable()) {
    std::lock_guard lk(impl_->join_mu);
    if (impl_->dedicated.joinable()) impl_->dedicated.join();
    return;
  }
  std::unique_lock lk(q->mu);
  if (!q->loop_running) {
    // Nobody runs this queue's loop: the work cannot run on its own thread.
    q->high.clear();
    q->normal.clear();
    q->low.clear();
    q->closed = true;
    return;
  }
  q->cv.wait(lk, [&] { return q->closed; });
}

// ------------------------------------------------------------------ timer

struct DispatcherQueueTimer::Impl : std::enable_shared_from_this<DispatcherQueueTimer::Impl> {
  std::mutex mu;
  std::weak_ptr<DispatcherQueue::Impl> queue;
  std::chrono::steady_clock::duration interval{};
  bool repeating = true;
  bool running = false;
  // Raised by each Start and Stop; pending calls carry the number they were armed under. If Start
  // makes it 1 and Stop makes it 2, a tick already queued with 1 returns without calling handlers.
  uint64_t generation = 0;
  // Held weakly: the clock's pending call holds the timer, so a strong link
  // back would keep the clock, the timer and whatever its handlers hold alive
  // for good once everyone else has let go of the clock. A clock that is gone
  // has nothing left to cancel and never calls again.
  std::weak_ptr<Clock> clock;
  Clock::TimerId clock_id = 0;
  detail::HandlerList<TickHandler> handlers;

  // Called with mu held. As due takes mu too, cancel must not wait for a call already under way;
  // the generation check drops such a call.
  void disarm_locked() {
    if (clock_id)
      if (auto c = clock.lock()) c->cancel(clock_id);
    clock_id = 0;
  }

  void arm_locked() {
    auto c = current_clock();
    clock = c;
    // The stored interval stays as set: 0 waits 1 ms on a repeating timer and 0 on a one-shot one.
    auto d = interval;
    // A repeating timer needs time to pass between ticks.
    if (repeating && d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
    uint64_t gen = generation;
    // The pending call keeps the timer alive while it runs.
    clock_id = c->schedule_after(d, [self = shared_from_this(), gen] { self->due(gen); });
  }

  void due(uint64_t gen) {
    std::shared_ptr<DispatcherQueue::Impl> q;
    {
      std::lock_guard lk(mu);
      if (!running || gen != generation) return;
      clock_id = 0;
      q = queue.lock();
      if (!q) {
        running = false;
        return;
      }
    }
    // Enqueued without mu, since the tick may start at once on the queue's thread and needs it. A
    // refusal means the queue is shutting down; the timer then counts as stopped, unless it was
    // restarted meanwhile.
    if (!q->enqueue(DispatcherQueuePriority::Normal, [self = shared_from_this(), gen] { self->tick(gen); })) {
      std::lock_guard lk(mu);
      if (gen == generation) running = false;
    }
  }

  void tick(uint64_t gen) {
    std::vector<TickHandler> hs;
    {
      std::lock_guard lk(mu);
      if (!running || gen != generation) return;
      // The next wait starts before the handlers run, so one of them can still stop it. It is
      // armed only here, so slow handlers do not pile up ticks: with 10 ms and a handler taking 35
      // ms, one tick waits, not three.
      if (repeating)
        arm_locked();
      else
        running = false;
      hs = handlers.Snapshot();
    }
    DispatcherQueueTimer sender(shared_from_this());
    for (auto& h : hs) {
      try {
        h(sender);
      } catch (...) {
        log_current_exception(L"dispatcher timer: tick handler failed");
      }
    }
  }
};

DispatcherQueueTimer DispatcherQueue::CreateTimer() const {
  if (!impl_) throw hresult_error(E_POINTER, L"The dispatcher queue is null.");
  auto t = std::make_shared<DispatcherQueueTimer::Impl>();
  t->queue = impl_;
  return DispatcherQueueTimer(t);
}

std::chrono::steady_clock::duration DispatcherQueueTimer::Interval() const {
  std::lock_guard lk(impl_->mu);
  return impl_->interval;
}
void DispatcherQueueTimer::Interval(std::chrono::steady_clock::duration value) const {
  if (value.count() < 0) throw hresult_invalid_argument(L"The interval must not be negative.");
  std::lock_guard lk(impl_->mu);
  // A wait already under way keeps its old length; the new one counts from the next arming.
  impl_->interval = value;
}
bool DispatcherQueueTimer::IsRepeating() const {
  std::lock_guard lk(impl_->mu);
  return impl_->repeating;
}
void DispatcherQueueTimer::IsRepeating(bool value) const {
  std::lock_guard lk(impl_->mu);
  // Read again at each tick: clearing it on a running timer makes the pending tick the last.
  impl_->repeating = value;
}
bool DispatcherQueueTimer::IsRunning() const {
  std::lock_guard lk(impl_->mu);
  return impl_->running;
}
void DispatcherQueueTimer::Start() const {
  std::lock_guard lk(impl_->mu);
  // Disarmed first, as arming overwrites the clock id, and the generation is raised before arming,
  // which captures it. Starting a running timer thus begins its interval anew.
  impl_->disarm_locked();
  ++impl_->generation;
  impl_->running = true;
  impl_->arm_locked();
}
void DispatcherQueueTimer::Stop() const {
  std::lock_guard lk(impl_->mu);
  impl_->disarm_locked();
  // Also drops a tick already in the queue; handlers of a tick under way are neither interrupted
  // nor waited for.
  ++impl_->generation;
  impl_->running = false;
}
int64_t DispatcherQueueTimer::AddTick(TickHandler handler) const { return impl_->handlers.Add(std::move(handler)); }
// What the handler holds is released here, outside every lock.
void DispatcherQueueTimer::Tick(int64_t token) const { impl_->handlers.Remove(token); }

}  // namespace pelora::platform
