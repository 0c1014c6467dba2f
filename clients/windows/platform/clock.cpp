/*
 * Runs calls at set times, either on a real timer thread or when a test moves time by hand, and
 * holds the clock the process currently uses. Both clocks keep their calls in a map sorted by due
 * time and id, beside a second map from id to due time, and change the two together under one
 * mutex. A call leaves both maps before it runs, and it runs with that mutex released, so it may
 * schedule or cancel on the same clock.
 */
#include "platform/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/debug.h"

namespace pelora::platform {

int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}
int64_t Clock::unix_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
}

namespace {
// Scheduled calls ordered by (due time, sequence number).
using Key = std::pair<Clock::time_point, Clock::TimerId>;
}  // namespace

// ---------------------------------------------------------------- RealClock

struct RealClock::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::map<Key, std::function<void()>> due;
  std::map<TimerId, time_point> when;
  TimerId next_id = 1;
  bool stop = false;
  std::thread thread;

  // Holds the lock except while waiting or running a call. After a wait it goes round the loop
  // again instead of running anything, because the wake may mean a stop, a new earliest call or a
  // cancelled one.
  void run() {
    std::unique_lock lk(mu);
    while (!stop) {
      if (due.empty()) {
        cv.wait(lk);
        continue;
      }
      auto it = due.begin();
      // Copy the due time: cancel() may erase this entry while we wait.
      const time_point next = it->first.first;
      if (std::chrono::steady_clock::now() < next) {
        cv.wait_until(lk, next);
        continue;
      }
      auto fn = std::move(it->second);
      when.erase(it->first.second);
      due.erase(it);
      lk.unlock();
      try {
        fn();
      } catch (...) {
        // A timer call must not take the timer thread down.
        log_current_exception(L"timer thread: timer call failed");
      }
      lk.lock();
    }
  }
};

RealClock::RealClock() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([i = impl_.get()] { i->run(); });
}

RealClock::~RealClock() {
  {
    // Setting stop under the mutex keeps the thread from missing it between its loop test and its
    // wait. Calls still pending are dropped without running.
    std::lock_guard lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  if (!impl_->thread.joinable()) return;
  // The last owner may be a call running on the timer thread itself.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
    (void)impl_.release();  // the thread still uses it; it leaves its loop and ends
    return;
  }
  impl_->thread.join();
}

Clock::time_point RealClock::now() const { return std::chrono::steady_clock::now(); }
std::chrono::system_clock::time_point RealClock::wall_now() const { return std::chrono::system_clock::now(); }

Clock::TimerId RealClock::schedule(time_point t, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  TimerId id = impl_->next_id++;
  const auto at = impl_->due.emplace(Key{t, id}, std::move(fn)).first;
  impl_->when.emplace(id, t);
  // The timer thread sleeps until the earliest call: only a new earliest
  // one needs it awake (a fetch arms a limit far off for every read).
  if (at == impl_->due.begin()) impl_->cv.notify_all();
  return id;
}

// False means the id is unknown, already cancelled, or its call has been taken to run; this does
// not wait for a running call to finish.
bool RealClock::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lk(impl_->mu);
  auto w = impl_->when.find(id);
  if (w == impl_->when.end()) return false;
  auto it = impl_->due.find(Key{w->second, id});
  if (it != impl_->due.end()) {
    dropped = std::move(it->second);
    impl_->due.erase(it);
  }
  impl_->when.erase(w);
  return true;
}

// -------------------------------------------------------------- ManualClock

struct ManualClock::Impl {
  mutable std::mutex mu;
  time_point now{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_base{std::chrono::seconds(1767225600)};  // 2026-01-01
  time_point wall_anchor{std::chrono::hours(1)};
  std::map<Key, std::function<void()>> due;
  std::map<TimerId, time_point> when;
  TimerId next_id = 1;
};

ManualClock::ManualClock() : impl_(std::make_unique<Impl>()) {}
ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lk(impl_->mu);
  return impl_->now;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lk(impl_->mu);
  // Wall time follows manual time from the anchor: set to 100 s when now is 3600 s, it reads 105 s
  // once now is 3605 s.
  return impl_->wall_base +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(impl_->now - impl_->wall_anchor);
}

void ManualClock::set_wall_time(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(impl_->mu);
  impl_->wall_base = t;
  impl_->wall_anchor = impl_->now;
}

// Nothing runs here, even for a time already past; the call waits for run_next_due() or advance().
Clock::TimerId ManualClock::schedule(time_point t, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  TimerId id = impl_->next_id++;
  impl_->due.emplace(Key{t, id}, std::move(fn));
  impl_->when.emplace(id, t);
  return id;
}

bool ManualClock::cancel(TimerId id) {
  // Declared before the lock guard, so it is destroyed after the mutex is released and a captured
  // object's destructor may use the clock.
  std::function<void()> dropped;
  std::lock_guard lk(impl_->mu);
  auto w = impl_->when.find(id);
  if (w == impl_->when.end()) return false;
  auto it = impl_->due.find(Key{w->second, id});
  if (it != impl_->due.end()) {
    dropped = std::move(it->second);
    impl_->due.erase(it);
  }
  impl_->when.erase(w);
  return true;
}

bool ManualClock::run_next_due(time_point limit) {
  std::function<void()> fn;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->due.empty()) return false;
    auto it = impl_->due.begin();
    if (it->first.first > limit) return false;
    // An overdue call runs without moving time back.
    if (it->first.first > impl_->now) impl_->now = it->first.first;
    fn = std::move(it->second);
    impl_->when.erase(it->first.second);
    impl_->due.erase(it);
  }
  fn();
  return true;
}

void ManualClock::set_now(time_point t) {
  std::lock_guard lk(impl_->mu);
  if (t > impl_->now) impl_->now = t;
}

void ManualClock::advance(duration d) {
  // The target is fixed before any call runs, and calls scheduled meanwhile run too if due by
  // then: one that repeats every 10 ms runs at 10, 20 and 30 ms of advance(35 ms), and now ends at
  // 35.
  time_point target = now() + d;
  while (run_next_due(target)) {
  }
  set_now(target);
}

size_t ManualClock::pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->due.size();
}

// ------------------------------------------------------------ current clock

namespace {
std::mutex g_clock_mu;
std::shared_ptr<Clock>& clock_slot() {
  // Never destroyed: timers may still be scheduled while statics unwind.
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *slot;
}
}  // namespace

std::shared_ptr<Clock> current_clock() {
  std::lock_guard lk(g_clock_mu);
  return clock_slot();
}

std::shared_ptr<Clock> set_current_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lk(g_clock_mu);
  // Moving the old pointer out means the assignment below destroys no clock under g_clock_mu; a
  // RealClock destructor may join a timer thread whose call is itself waiting in current_clock().
  // Calls scheduled on the old clock stay with it.
  auto old = std::move(clock_slot());
  clock_slot() = clock ? std::move(clock) : std::make_shared<RealClock>();
  return old;
}

}  // namespace pelora::platform
