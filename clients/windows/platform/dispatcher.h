// A UI-thread work queue and its timers. A thread that owns a DispatcherQueue
// is a UI thread: work posted from any thread runs there, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

namespace pelora::platform {

enum class DispatcherQueuePriority { Low = -10, Normal = 0, High = 10 };

class DispatcherQueueTimer;

class DispatcherQueue {
 public:
  using Handler = std::function<void()>;
  DispatcherQueue(std::nullptr_t = nullptr) noexcept {}

  // The queue of the calling thread; null when the thread is no UI thread.
  static DispatcherQueue GetForCurrentThread();

  // Posts a handler; false once the queue is shutting down. An error that
  // escapes a handler is written to the debugger output and dropped.
  bool TryEnqueue(Handler handler) const;
  bool TryEnqueue(DispatcherQueuePriority priority, Handler handler) const;
  // A timer whose ticks run on this queue.
  DispatcherQueueTimer CreateTimer() const;
  // True on the queue's own thread.
  bool HasThreadAccess() const;

  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
  friend bool operator==(const DispatcherQueue& a, const DispatcherQueue& b) noexcept { return a.impl_ == b.impl_; }

  struct Impl;
  explicit DispatcherQueue(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Creates a queue and owns its loop.
class DispatcherQueueController {
 public:
  DispatcherQueueController(std::nullptr_t = nullptr) noexcept {}

  // Makes the calling thread a UI thread; run its loop with RunLoop().
  static DispatcherQueueController CreateOnCurrentThread();
  // Starts a new thread that runs the loop until shutdown.
  static DispatcherQueueController CreateOnDedicatedThread();

  pelora::platform::DispatcherQueue DispatcherQueue() const;
  // Runs posted work on the calling (owning) thread until the queue shuts down.
  void RunLoop() const;
  // Runs what is queued now, without waiting; returns how many ran. On the owning thread.
  size_t RunPending() const;
  // Refuses new work, runs what was already queued, and ends the loop. From the
  // owning thread it finishes at once; from another thread it waits for the
  // loop to end (a dedicated thread is joined).
  void ShutdownQueue() const;

  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

  struct Impl;

 private:
  explicit DispatcherQueueController(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A timer that raises Tick on its queue's thread, timed by the current clock.
// IsRepeating defaults to true. A started timer keeps running while its owner
// holds no handle to it, until Stop (or, when not repeating, its one tick).
// The clock's pending call holds a started timer, and the timer holds that
// clock only weakly, so letting go of a clock (a test's manual one) frees its
// timers and whatever their handlers hold.
class DispatcherQueueTimer {
 public:
  using TickHandler = std::function<void(const DispatcherQueueTimer& sender)>;
  DispatcherQueueTimer(std::nullptr_t = nullptr) noexcept {}

  std::chrono::steady_clock::duration Interval() const;
  void Interval(std::chrono::steady_clock::duration value) const;
  bool IsRepeating() const;
  void IsRepeating(bool value) const;
  bool IsRunning() const;
  // Starts, or restarts, the countdown of one Interval.
  void Start() const;
  void Stop() const;

  // Adds a Tick handler, called with the timer (or with nothing); returns a
  // token for removing it.
  template <class F>
  requires(!std::is_integral_v<std::remove_cvref_t<F>>) int64_t Tick(F&& handler)
  const {
    if constexpr (std::is_invocable_v<F&, const DispatcherQueueTimer&>) {
      return AddTick(TickHandler(std::forward<F>(handler)));
    } else if constexpr (std::is_invocable_v<F&, const DispatcherQueueTimer&, std::nullptr_t>) {
      return AddTick([h = std::forward<F>(handler)](const DispatcherQueueTimer& t) mutable { h(t, nullptr); });
    } else {
      static_assert(std::is_invocable_v<F&>, "Tick handler takes (timer), (timer, args) or nothing");
      return AddTick([h = std::forward<F>(handler)](const DispatcherQueueTimer&) mutable { h(); });
    }
  }
  void Tick(int64_t token) const;

  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
  friend bool operator==(const DispatcherQueueTimer& a, const DispatcherQueueTimer& b) noexcept {
    return a.impl_ == b.impl_;
  }

  struct Impl;
  explicit DispatcherQueueTimer(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

 private:
  int64_t AddTick(TickHandler handler) const;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::platform
