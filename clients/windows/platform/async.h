// Asynchronous operations as C++20 coroutines.
//
//   IAsyncOperation<T> Load() { co_await resume_background(); ...; co_return value; }
//   fire_and_forget OnClick() { auto text = co_await Load(); /* back on the UI thread */ }
//
// An operation starts running at the call, on the caller's thread, up to its
// first suspension. Awaiting an operation resumes the awaiting coroutine in the
// context it awaited from: on a UI thread (a thread with a DispatcherQueue) it
// comes back to that thread; anywhere else it continues on the thread pool.
// resume_background() and resume_after() continue on the thread pool;
// resume_foreground(queue) continues on the queue's thread.
// Cancel() marks an operation canceled: its coroutine throws hresult_canceled
// at its next co_await, and an operation or delay it is waiting on is canceled
// with it. get() blocks until the result is there and is refused on a UI thread.
//
// Compiler caveat (GCC 12): `co_await Awaiter{member...}`, with an aggregate
// awaiter built in braces right in the co_await, destroys that temporary's
// members twice (a shared_ptr member loses a reference it never had). Give
// such an awaiter a constructor, return it from a function, or await a named
// variable; all three are sound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/dispatcher.h"
#include "platform/error.h"

namespace pelora::platform {

enum class AsyncStatus { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

template <class T>
class IAsyncOperation;
using IAsyncAction = IAsyncOperation<void>;

namespace detail {

// Where a coroutine continues: a UI thread's queue, or the pool (null).
struct resume_context {
  std::shared_ptr<DispatcherQueue::Impl> queue;
};
resume_context capture_context();
// Resumes h in ctx. False when ctx's queue refused the work (h not resumed).
bool resume_in(const resume_context& ctx, std::coroutine_handle<> h);
bool is_current(const resume_context& ctx);
void post_to_pool(std::coroutine_handle<> h);
bool on_ui_thread();
[[noreturn]] void throw_blocking_on_ui();
void report_unhandled(const char* where) noexcept;

class async_state_base {
 public:
  async_state_base() = default;
  async_state_base(const async_state_base&) = delete;
  async_state_base& operator=(const async_state_base&) = delete;
  virtual ~async_state_base();

  AsyncStatus status() const;
  bool finished() const;
  bool cancel_requested() const;
  void cancel();
  // Runs fn once the operation finishes; false (fn not kept) when it already has.
  bool add_continuation(std::function<void()> fn);
  // Marks the coroutine ended (error or not) and runs the continuations.
  void complete(std::exception_ptr error) noexcept;
  void wait() const;
  bool wait_for(std::chrono::steady_clock::duration d) const;
  // Throws the stored error, or hresult_canceled, or for a running operation
  // hresult_illegal_method_call.
  void check_results() const;
  int32_t error_code() const;
  // While the coroutine waits: what cancels the thing it waits on.
  void set_cancel_hook(std::function<void()> hook);
  void clear_cancel_hook();
  void add_cancel_callback(std::function<void()> fn);

 protected:
  mutable std::mutex mu_;

 private:
  AsyncStatus status_ = AsyncStatus::Started;
  bool cancel_requested_ = false;
  bool finished_ = false;
  std::exception_ptr error_;
  std::vector<std::function<void()>> continuations_;
  std::function<void()> cancel_hook_;
  std::vector<std::function<void()>> cancel_callbacks_;
  mutable std::condition_variable cv_;
};

template <class T>
class async_state final : public async_state_base {
 public:
  template <class U>
  void set_value(U&& v) {
    std::lock_guard lk(mu_);
    value_.emplace(std::forward<U>(v));
  }
  T value() const {
    check_results();
    std::lock_guard lk(mu_);
    return *value_;
  }

 private:
  std::optional<T> value_;
};

template <>
class async_state<void> final : public async_state_base {
 public:
  void value() const { check_results(); }
};

// The awaiter of an operation: continues in the awaiting context.
template <class T>
struct op_awaiter {
  std::shared_ptr<async_state<T>> state;
  resume_context ctx;
  bool refused = false;

  bool await_ready() const { return state->finished(); }
  bool await_suspend(std::coroutine_handle<> h) {
    ctx = capture_context();
    return state->add_continuation([this, h] {
      if (!resume_in(ctx, h)) {
        refused = true;  // the UI queue is gone: continue here and raise
        h.resume();
      }
    });
  }
  T await_resume() const {
    if (refused) throw hresult_error(E_NO_TASK_QUEUE);
    return state->value();
  }
  std::function<void()> cancel_hook() const {
    return [s = state] { s->cancel(); };
  }
};

template <class A>
decltype(auto) get_awaiter(A&& a) {
  if constexpr (requires { std::forward<A>(a).operator co_await(); })
    return std::forward<A>(a).operator co_await();
  else if constexpr (requires { operator co_await(std::forward<A>(a)); })
    return operator co_await(std::forward<A>(a));
  else
    return std::forward<A>(a);
}

// Wraps every co_await inside an operation: a cancel shows at the next await.
template <class Aw>
struct cancel_checked {
  Aw inner;
  async_state_base* state;

  bool await_ready() {
    if (state->cancel_requested()) return true;
    return inner.await_ready();
  }
  template <class P>
  decltype(auto) await_suspend(std::coroutine_handle<P> h) {
    if constexpr (requires { inner.cancel_hook(); }) state->set_cancel_hook(inner.cancel_hook());
    return inner.await_suspend(h);
  }
  decltype(auto) await_resume() {
    if constexpr (requires { inner.cancel_hook(); }) state->clear_cancel_hook();
    if (state->cancel_requested()) throw hresult_canceled();
    return inner.await_resume();
  }
};

struct get_cancellation_token_t {};

}  // namespace detail

// co_await get_cancellation_token() inside an operation gives its token.
inline detail::get_cancellation_token_t get_cancellation_token() noexcept { return {}; }

class cancellation_token {
 public:
  explicit cancellation_token(detail::async_state_base* s) noexcept : state_(s) {}
  // True once the operation was canceled.
  bool operator()() const { return state_->cancel_requested(); }
  // Calls fn when the operation is canceled (at once if it already was).
  // fn may run on any thread.
  void callback(std::function<void()> fn) const { state_->add_cancel_callback(std::move(fn)); }

 private:
  detail::async_state_base* state_;
};

namespace detail {

// Publishes the outcome once the coroutine has ended and its frame is gone.
struct final_awaiter {
  bool await_ready() noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) noexcept {
    auto s = std::move(h.promise().state);
    auto e = h.promise().error;
    h.destroy();  // the coroutine's locals go before anyone continues
    s->complete(e);
  }
  void await_resume() noexcept {}
};

template <class T, class Op>
struct promise_common {
  std::shared_ptr<async_state<T>> state = std::make_shared<async_state<T>>();
  std::exception_ptr error;

  Op get_return_object() { return Op(state); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  final_awaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  template <class A>
  auto await_transform(A&& a) {
    if constexpr (std::is_same_v<std::remove_cvref_t<A>, get_cancellation_token_t>) {
      struct token_awaiter {
        async_state_base* s;
        bool await_ready() const noexcept { return true; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        cancellation_token await_resume() const noexcept { return cancellation_token(s); }
      };
      return token_awaiter{state.get()};
    } else {
      using awaiter_t = decltype(get_awaiter(std::forward<A>(a)));
      using stored_t =
          std::conditional_t<std::is_lvalue_reference_v<awaiter_t>, awaiter_t, std::remove_cvref_t<awaiter_t>>;
      return cancel_checked<stored_t>{get_awaiter(std::forward<A>(a)), state.get()};
    }
  }
};

template <class T, class Op>
struct promise : promise_common<T, Op> {
  template <class U = T>
  requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) { this->state->set_value(std::forward<U>(v)); }
};

template <class Op>
struct promise<void, Op> : promise_common<void, Op> {
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class IAsyncOperation {
 public:
  using promise_type = detail::promise<T, IAsyncOperation>;
  using CompletedHandler = std::function<void(const IAsyncOperation&, AsyncStatus)>;

  IAsyncOperation(std::nullptr_t = nullptr) noexcept {}
  explicit IAsyncOperation(std::shared_ptr<detail::async_state<T>> s) noexcept : state_(std::move(s)) {}

  AsyncStatus Status() const { return state().status(); }
  int32_t ErrorCode() const { return state().error_code(); }
  // The result of a finished operation; throws its error, hresult_canceled,
  // or (still running) hresult_illegal_method_call.
  T GetResults() const { return state().value(); }
  void Cancel() const { state().cancel(); }
  void Close() const {}
  // Runs handler once when the operation finishes, on the finishing thread
  // (at once when it already has).
  void Completed(CompletedHandler handler) const {
    auto self = *this;
    auto run = [self, handler = std::move(handler)] { handler(self, self.Status()); };
    if (!state().add_continuation(run)) run();
  }
  // Blocks until the result is there. Refused (hresult_illegal_method_call)
  // on a UI thread while the operation still runs.
  T get() const {
    if (!state().finished()) {
      if (detail::on_ui_thread()) detail::throw_blocking_on_ui();
      state().wait();
    }
    return state().value();
  }
  // Waits at most d (real time); gives the status then. Refused on a UI thread.
  AsyncStatus wait_for(std::chrono::steady_clock::duration d) const {
    if (!state().finished()) {
      if (detail::on_ui_thread()) detail::throw_blocking_on_ui();
      state().wait_for(d);
    }
    return Status();
  }

  detail::op_awaiter<T> operator co_await() const { return detail::op_awaiter<T>{state_ptr(), {}, false}; }

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  detail::async_state<T>& state() const {
    if (!state_) throw hresult_error(E_POINTER, L"The operation is null.");
    return *state_;
  }
  const std::shared_ptr<detail::async_state<T>>& state_ptr() const {
    state();
    return state_;
  }
  std::shared_ptr<detail::async_state<T>> state_;
};

// A coroutine type for detached work (event handlers, posted tasks). An error
// that escapes it is written to the debugger output and dropped.
struct fire_and_forget {
  struct promise_type {
    fire_and_forget get_return_object() const noexcept { return {}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { detail::report_unhandled("fire_and_forget"); }
  };
};

// co_await resume_background(): continue on the thread pool.
struct resume_background {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { detail::post_to_pool(h); }
  void await_resume() const noexcept {}
};

// co_await resume_foreground(queue): continue on the queue's thread. Raises
// hresult_error(E_NO_TASK_QUEUE) on the current thread when the queue is
// shutting down.
struct resume_foreground {
  explicit resume_foreground(DispatcherQueue queue,
                             DispatcherQueuePriority priority = DispatcherQueuePriority::Normal) noexcept
      : queue_(std::move(queue)), priority_(priority) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    if (!queue_) {
      refused_ = true;
      return false;
    }
    if (queue_.TryEnqueue(priority_, [h] { h.resume(); })) return true;
    refused_ = true;
    return false;
  }
  void await_resume() const {
    if (refused_) throw hresult_error(E_NO_TASK_QUEUE);
  }

 private:
  DispatcherQueue queue_;
  DispatcherQueuePriority priority_;
  bool refused_ = false;
};

// co_await resume_after(d): wait d on the current clock, then continue on the
// thread pool. A zero or negative duration continues at once. Inside an
// operation, canceling it ends the wait early with hresult_canceled.
class resume_after {
 public:
  explicit resume_after(std::chrono::steady_clock::duration d) : d_(d) {}
  bool await_ready() const noexcept { return d_.count() <= 0; }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}
  std::function<void()> cancel_hook();

  struct wait_state;

 private:
  std::chrono::steady_clock::duration d_;
  std::shared_ptr<wait_state> state_;
};

// Remembers the context it was made in; co_await it to go back there.
class apartment_context {
 public:
  apartment_context() : ctx_(detail::capture_context()) {}
  bool await_ready() const { return detail::is_current(ctx_); }
  bool await_suspend(std::coroutine_handle<> h) {
    if (detail::resume_in(ctx_, h)) return true;
    refused_ = true;
    return false;
  }
  void await_resume() const {
    if (refused_) throw hresult_error(E_NO_TASK_QUEUE);
  }

 private:
  detail::resume_context ctx_;
  bool refused_ = false;
};

}  // namespace pelora::platform
