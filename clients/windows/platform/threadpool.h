// The process thread pool: blocking work and continuations that do not belong
// to a UI thread run here. It grows while every thread is busy, so work that
// blocks (a request, a child process wait) does not starve the rest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pelora::platform {

// Queues fn on the pool. Exceptions escaping fn are written to the debugger
// output and dropped.
void thread_pool_post(std::function<void()> fn);
// True on a thread of the pool.
bool is_thread_pool_thread() noexcept;

namespace thread_pool {
// The most threads the pool grows to.
inline constexpr size_t kMaxThreads = 128;
// True when no work is queued or running.
bool idle();
// Work queued that no thread has taken yet (tests: to see that work has arrived).
size_t queued();
// Calls fn (from a pool thread) each time the pool becomes idle; returns an id.
uint64_t add_idle_observer(std::function<void()> fn);
void remove_idle_observer(uint64_t id);
}  // namespace thread_pool

// A timer whose handler runs on the pool, timed by the current clock.
class ThreadPoolTimer {
 public:
  using Handler = std::function<void(const ThreadPoolTimer&)>;
  ThreadPoolTimer(std::nullptr_t = nullptr) noexcept {}

  static ThreadPoolTimer CreateTimer(Handler handler, std::chrono::steady_clock::duration delay);
  static ThreadPoolTimer CreatePeriodicTimer(Handler handler, std::chrono::steady_clock::duration period);
  // Stops the timer; a handler already running finishes.
  void Cancel() const;
  std::chrono::steady_clock::duration Delay() const;
  std::chrono::steady_clock::duration Period() const;
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

  struct Impl;

 private:
  explicit ThreadPoolTimer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::platform
