#include "platform/threadpool.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/error.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace {

thread_local bool t_pool_thread = false;

// Pool threads are detached and may still be in a request (TLS, a first
// curl_global_init) when the process exits. libcrypto's exit-time clean-up
// would free its locks under them and crash the exit, so it is turned off
// here, before anything else starts libcrypto; the process's memory goes
// with the process anyway.
[[maybe_unused]] const bool g_crypto_without_atexit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

class Pool {
 public:
  void post(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    work_.push_back(std::move(fn));
    ++outstanding_;
    // Grow when nobody is free to take it.
    if (idle_threads_ < work_.size() && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

  bool idle() {
    std::lock_guard lk(mu_);
    return outstanding_ == 0;
  }
  size_t queued() {
    std::lock_guard lk(mu_);
    return work_.size();
  }

  uint64_t add_observer(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = next_observer_++;
    observers_.emplace(id, std::move(fn));
    return id;
  }
  void remove_observer(uint64_t id) {
    std::lock_guard lk(mu_);
    observers_.erase(id);
  }

 private:
  static constexpr size_t kMaxThreads = thread_pool::kMaxThreads;

  void loop() {
    t_pool_thread = true;
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_threads_;
      cv_.wait(lk, [&] { return !work_.empty(); });
      --idle_threads_;
      auto fn = std::move(work_.front());
      work_.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (...) {
        log_current_exception(L"thread pool: work failed");
      }
      fn = nullptr;  // captured state goes before the pool counts as idle
      lk.lock();
      if (--outstanding_ == 0 && !observers_.empty()) {
        auto observers = observers_;
        lk.unlock();
        for (auto& [id, obs] : observers) obs();
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  size_t threads_ = 0;
  size_t idle_threads_ = 0;
  size_t outstanding_ = 0;  // queued + running
  std::map<uint64_t, std::function<void()>> observers_;
  uint64_t next_observer_ = 1;
};

Pool& pool() {
  // Never destroyed: pool threads may still run while the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void thread_pool_post(std::function<void()> fn) { pool().post(std::move(fn)); }
bool is_thread_pool_thread() noexcept { return t_pool_thread; }

namespace thread_pool {
bool idle() { return pool().idle(); }
size_t queued() { return pool().queued(); }
uint64_t add_idle_observer(std::function<void()> fn) { return pool().add_observer(std::move(fn)); }
void remove_idle_observer(uint64_t id) { pool().remove_observer(id); }
}  // namespace thread_pool

// ---------------------------------------------------------------- timers

struct ThreadPoolTimer::Impl : std::enable_shared_from_this<ThreadPoolTimer::Impl> {
  std::mutex mu;
  Handler handler;
  std::chrono::steady_clock::duration delay{};
  std::chrono::steady_clock::duration period{};
  std::shared_ptr<Clock> clock;
  Clock::TimerId id = 0;
  bool canceled = false;

  void arm(Clock::time_point when) {
    // The pending call keeps the timer alive, as a started system timer is.
    auto self = shared_from_this();
    std::lock_guard lk(mu);
    if (canceled) return;
    id = clock->schedule(when, [self, when] { thread_pool_post([self, when] { self->fire(when); }); });
  }

  void fire(Clock::time_point due) {
    Handler h;
    {
      std::lock_guard lk(mu);
      if (canceled) return;
      h = handler;
    }
    if (period.count() > 0) arm(due + period);
    if (h) h(ThreadPoolTimer(shared_from_this()));
  }
};

ThreadPoolTimer ThreadPoolTimer::CreateTimer(Handler handler, std::chrono::steady_clock::duration delay) {
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->delay = delay;
  impl->clock = current_clock();
  impl->arm(impl->clock->now() + delay);
  return ThreadPoolTimer(impl);
}

ThreadPoolTimer ThreadPoolTimer::CreatePeriodicTimer(Handler handler, std::chrono::steady_clock::duration period) {
  if (period.count() <= 0) throw hresult_invalid_argument(L"The period must be positive.");
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->period = period;
  impl->clock = current_clock();
  impl->arm(impl->clock->now() + period);
  return ThreadPoolTimer(impl);
}

void ThreadPoolTimer::Cancel() const {
  if (!impl_) return;
  Clock::TimerId id;
  {
    std::lock_guard lk(impl_->mu);
    impl_->canceled = true;
    id = impl_->id;
  }
  if (id) impl_->clock->cancel(id);
}

std::chrono::steady_clock::duration ThreadPoolTimer::Delay() const {
  return impl_ ? impl_->delay : std::chrono::steady_clock::duration{};
}
std::chrono::steady_clock::duration ThreadPoolTimer::Period() const {
  return impl_ ? impl_->period : std::chrono::steady_clock::duration{};
}

}  // namespace pelora::platform
