// A cancellable context with deadlines and values, passed to every command,
// request, child process and wait. It ends once, either cancelled or at its
// deadline; derived contexts end with their parent.
//
//   auto [ctx, cancel] = withTimeout(parent, std::chrono::seconds(20));
//   ... blocking work checks ctx.err() / waits with ctx.waitUntil(...) ...
//   cancel();  // releases the deadline timer; always call it (or let the
//              // CancelFunc go out of scope)
//
// Deadlines are real events: a shared timer thread ends a context when its
// deadline passes, so onDone callbacks and waiters wake up on time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/errors.h"

namespace pelora::cli {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct ContextNode;
}

class Context;

// Keeps an onDone callback registered; unregisters it when destroyed. Once
// reset() returns, the callback is not running and never will: a run in
// progress on another thread is waited for.
class DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(std::shared_ptr<detail::ContextNode> node, unsigned long id) : node_(std::move(node)), id_(id) {}
  DoneSubscription(DoneSubscription&& o) noexcept { *this = std::move(o); }
  DoneSubscription& operator=(DoneSubscription&& o) noexcept;
  DoneSubscription(const DoneSubscription&) = delete;
  DoneSubscription& operator=(const DoneSubscription&) = delete;
  ~DoneSubscription() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextNode> node_;
  unsigned long id_ = 0;
};

class Context {
 public:
  // The background context: never ends, has no deadline and no values.
  Context();

  // True once the context has ended.
  bool done() const;
  // Empty while alive; errCanceled() or errDeadlineExceeded() once ended.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> deadline() const;

  // Blocks until the context ends or until `until`; true when it ended.
  bool waitUntil(SteadyTime until) const;
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  // Blocks until the context ends.
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it
  // already has). fn runs on whichever thread ends the context: keep it short
  // and never block in it.
  [[nodiscard]] DoneSubscription onDone(std::function<void()> fn) const;

  // A value stored under key by withValue on this context or an ancestor.
  template <class T>
  std::shared_ptr<T> value(const void* key) const {
    return std::static_pointer_cast<T>(rawValue(key));
  }

  const std::shared_ptr<detail::ContextNode>& node() const { return node_; }

 private:
  friend class ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextNode> n) : node_(std::move(n)) {}
  std::shared_ptr<void> rawValue(const void* key) const;
  std::shared_ptr<detail::ContextNode> node_;
};

// Ends the context it came with (with errCanceled) when called or destroyed.
// Calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::ContextNode> n) : node_(std::move(n)) {}
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& o) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc() { (*this)(); }
  void operator()();
  // Forgets the context without ending it (it then ends only with its
  // parent or at its deadline).
  void dismiss() { node_.reset(); }

 private:
  std::shared_ptr<detail::ContextNode> node_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel withCancel(const Context& parent);
ContextWithCancel withDeadline(const Context& parent, SteadyTime deadline);
template <class Rep, class Period>
ContextWithCancel withTimeout(const Context& parent, std::chrono::duration<Rep, Period> d) {
  return withDeadline(
      parent, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}
// A descriptor that becomes readable once the context ends: put it beside
// the descriptors a poll() waits on, so that the wait gives way to an
// interrupt or a deadline. fd() is -1 when no pipe could be made.
class ContextWakeFd {
 public:
  explicit ContextWakeFd(const Context& ctx);
  ~ContextWakeFd();
  ContextWakeFd(const ContextWakeFd&) = delete;
  ContextWakeFd& operator=(const ContextWakeFd&) = delete;
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  DoneSubscription sub_;
};

// The write end a writeAll writes to: the descriptor, and whether it is a
// socket (sent to without blocking, so it takes what fits) or a pipe
// (likewise, where the system can write to one without blocking).
struct WriteSink {
  int fd;
  bool socket;
  bool pipe = false;
};
WriteSink writeSinkFor(int fd);

// Writes all n bytes, waiting for room with poll beside wakeFd (a
// ContextWakeFd's, or -1): 0 once written, ECANCELED when the wake-up
// descriptor fired first (the context ended), or the errno value of a failed
// write. A reader that stops reading (a parent, an assistant, ssh) must not
// hold the program in a write that no signal ends.
int writeAll(const WriteSink& to, const char* p, size_t n, int wakeFd);

// A pause of d on a context (true when the context ended first) that tests
// may put their own in place of (one that moves a manual clock, say); the
// real one waits on the context.
using ContextPause = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;
class ReplaceablePause {
 public:
  bool operator()(const Context& ctx, std::chrono::milliseconds d) const;
  // An empty function restores the real pause.
  void replace(ContextPause pause);

 private:
  mutable std::mutex m_;
  ContextPause pause_;
};

// A context that carries value under key and otherwise behaves as parent.
Context withValue(const Context& parent, const void* key, std::shared_ptr<void> value);

}  // namespace pelora::cli
