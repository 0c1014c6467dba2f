/*
 * Backs coroutine operations with a mutex-guarded state and picks the thread a suspended coroutine
 * continues on: a dispatcher queue's owner or the thread pool. Continuations registered before the
 * end are run by complete(), outside the lock; later ones are refused, so the caller goes on by
 * itself. cancel() changes the status at once but leaves the operation unfinished until its
 * coroutine ends, and it reaches the current wait through the cancel hook. A delay settles the
 * race between its timer and that hook by a single claim.
 */
#include "platform/async.h"

#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/detail/dispatcher_impl.h"
#include "platform/strings.h"
#include "platform/threadpool.h"

namespace pelora::platform {
namespace detail {

resume_context capture_context() { return resume_context{current_queue_impl()}; }

bool is_current(const resume_context& ctx) {
  if (ctx.queue) return ctx.queue == current_queue_impl() && ctx.queue->owner == std::this_thread::get_id();
  return is_thread_pool_thread();
}

bool resume_in(const resume_context& ctx, std::coroutine_handle<> h) {
  // ctx usually lives in the coroutine's frame, which may be gone as soon as
  // h runs elsewhere: hold the queue here, not through ctx.
  if (auto queue = ctx.queue) {
    if (queue->owner == std::this_thread::get_id() && current_queue_impl() == queue) {
      h.resume();
      return true;
    }
    return queue->enqueue(DispatcherQueuePriority::Normal, [h] { h.resume(); });
  }
  if (is_thread_pool_thread()) {
    h.resume();
  } else {
    post_to_pool(h);
  }
  return true;
}

void post_to_pool(std::coroutine_handle<> h) {
  thread_pool_post([h] { h.resume(); });
}

bool on_ui_thread() { return static_cast<bool>(current_queue_impl()); }

void throw_blocking_on_ui() {
  throw hresult_illegal_method_call(L"A blocking wait is not allowed on a UI thread; co_await the operation instead.");
}

void report_unhandled(const char* where) noexcept {
  try {
    log_current_exception(to_wide(where) + L": unhandled error");
  } catch (const std::exception&) {
    // No room for the name of the place: the line is dropped.
  }
}

// ------------------------------------------------------------ async state

async_state_base::~async_state_base() = default;

AsyncStatus async_state_base::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool async_state_base::finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

bool async_state_base::cancel_requested() const {
  std::lock_guard lk(mu_);
  return cancel_requested_;
}

// Hook and callbacks are moved out under mu_ and called after it is released, since they may come
// back into this state; clear_cancel_hook(), for one, takes the same mutex. The cancel_requested_
// test makes a second cancel() do nothing, so each runs at most once.
void async_state_base::cancel() {
  std::function<void()> hook;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lk(mu_);
    if (finished_ || cancel_requested_) return;
    cancel_requested_ = true;
    status_ = AsyncStatus::Canceled;
    hook = std::move(cancel_hook_);
    cancel_hook_ = nullptr;
    callbacks.swap(cancel_callbacks_);
  }
  for (auto& cb : callbacks) {
    try {
      cb();
    } catch (...) {
      report_unhandled("cancellation callback");
    }
  }
  if (hook) hook();
}

bool async_state_base::add_continuation(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (finished_) return false;
  continuations_.push_back(std::move(fn));
  return true;
}

void async_state_base::complete(std::exception_ptr error) noexcept {
  std::vector<std::function<void()>> continuations;
  {
    std::lock_guard lk(mu_);
    finished_ = true;
    // A requested cancel outranks both an error and a value: a coroutine that returned normally
    // after cancel() still ends as Canceled, and an error it ended with is not stored.
    if (cancel_requested_) {
      status_ = AsyncStatus::Canceled;
    } else if (error) {
      status_ = AsyncStatus::Error;
      error_ = error;
    } else {
      status_ = AsyncStatus::Completed;
    }
    // Swapping under the same lock that sets finished_ leaves no gap: add_continuation() either
    // gets its function into this batch or returns false.
    continuations.swap(continuations_);
    cancel_hook_ = nullptr;
    cancel_callbacks_.clear();
  }
  cv_.notify_all();
  for (auto& c : continuations) {
    try {
      c();
    } catch (...) {
      report_unhandled("completion handler");
    }
  }
}

void async_state_base::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return finished_; });
}

bool async_state_base::wait_for(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return finished_; });
}

void async_state_base::check_results() const {
  std::lock_guard lk(mu_);
  switch (status_) {
    case AsyncStatus::Completed:
      return;
    case AsyncStatus::Canceled:
      throw hresult_canceled();
    case AsyncStatus::Error:
      std::rethrow_exception(error_);
    case AsyncStatus::Started:
      break;
  }
  throw hresult_illegal_method_call(L"The operation has not finished.");
}

int32_t async_state_base::error_code() const {
  std::exception_ptr e;
  {
    std::lock_guard lk(mu_);
    if (status_ == AsyncStatus::Canceled) return E_CANCELED;
    if (status_ != AsyncStatus::Error) return S_OK;
    e = error_;
  }
  try {
    std::rethrow_exception(e);
  } catch (...) {
    return to_hresult();
  }
}

// cancel_checked installs the hook before it suspends. If the cancel came first, the hook runs
// here: for a delay it sets canceled while handle is still null, claim() fails, and
// await_suspend() then returns false, so the coroutine goes straight on to throw hresult_canceled.
void async_state_base::set_cancel_hook(std::function<void()> hook) {
  {
    std::lock_guard lk(mu_);
    if (!cancel_requested_) {
      cancel_hook_ = std::move(hook);
      return;
    }
  }
  hook();  // canceled before the wait began
}

void async_state_base::clear_cancel_hook() {
  // Declared before the lock, so it is destroyed after the unlock and the hook's captures are
  // released without mu_ held.
  std::function<void()> dropped;
  std::lock_guard lk(mu_);
  dropped = std::move(cancel_hook_);
  cancel_hook_ = nullptr;
}

void async_state_base::add_cancel_callback(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!cancel_requested_) {
      if (!finished_) cancel_callbacks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace detail

// ----------------------------------------------------------- resume_after

struct resume_after::wait_state {
  std::mutex mu;
  std::coroutine_handle<> handle;
  bool done = false;      // resumption claimed
  bool canceled = false;  // canceled before or during the wait
  std::shared_ptr<Clock> clock;
  Clock::TimerId id = 0;

  // Claims the one resumption; true for the caller that gets it.
  bool claim() {
    std::lock_guard lk(mu);
    // A null handle means the coroutine has not suspended yet, so there is nothing to resume;
    // await_suspend() sees canceled instead.
    if (done || !handle) return false;
    done = true;
    return true;
  }
};

bool resume_after::await_suspend(std::coroutine_handle<> h) {
  if (!state_) state_ = std::make_shared<wait_state>();
  // The local reference matters: once mu is free, the coroutine may resume on another thread and
  // destroy this awaiter before the function returns. Declared before lk, it also outlives the
  // unlock.
  auto s = state_;
  // Held while scheduling, so a timer that fires at once on another thread waits in claim() until
  // handle, clock and id are all stored.
  std::lock_guard lk(s->mu);
  if (s->canceled) return false;
  s->handle = h;
  s->clock = current_clock();
  s->id = s->clock->schedule_after(d_, [s] {
    if (s->claim()) detail::post_to_pool(s->handle);
  });
  return true;
}

std::function<void()> resume_after::cancel_hook() {
  if (!state_) state_ = std::make_shared<wait_state>();
  return [s = state_] {
    {
      std::lock_guard lk(s->mu);
      s->canceled = true;
    }
    if (s->claim()) {
      s->clock->cancel(s->id);
      detail::post_to_pool(s->handle);
    }
  };
}

}  // namespace pelora::platform
