#include "cli/context.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace pelora::cli {
namespace detail {

struct ContextNode {
  std::shared_ptr<ContextNode> parent;
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  Error reason;
  std::optional<SteadyTime> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextId = 1;
  const void* key = nullptr;
  std::shared_ptr<void> value;
  DoneSubscription parentSub;

  // The callback being run by end(), and on which thread: a subscription
  // released meanwhile on another thread waits for it to finish, since
  // what it touches (a descriptor, a transfer) goes once release returns.
  unsigned long running = 0;
  std::thread::id runner;

  void end(const Error& why) {
    {
      std::lock_guard lk(m);
      if (ended) return;
      ended = true;
      reason = why;
    }
    cv.notify_all();
    // One at a time, each taken out under the lock: one whose subscription
    // was released before its turn never runs. (No callback is added once
    // the node has ended.)
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(m);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running = first->first;
        runner = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lk(m);
        running = 0;
      }
      cv.notify_all();
    }
    // Stop listening to the parent: this node has nothing more to learn.
    DoneSubscription drop;
    {
      std::lock_guard lk(m);
      drop = std::move(parentSub);
    }
  }
};

}  // namespace detail

using detail::ContextNode;

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    // Never destroyed: contexts may still be ending while the process exits.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  void add(SteadyTime when, const std::shared_ptr<ContextNode>& node) {
    std::lock_guard lk(m_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    pending_.emplace(when, node);
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lk(m_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = pending_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      std::weak_ptr<ContextNode> w = first->second;
      pending_.erase(first);
      lk.unlock();
      if (auto n = w.lock()) n->end(errDeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  std::multimap<SteadyTime, std::weak_ptr<ContextNode>> pending_;
};

std::shared_ptr<ContextNode> background() {
  static const std::shared_ptr<ContextNode> b = std::make_shared<ContextNode>();
  return b;
}

}  // namespace

class ContextFactory {
 public:
  static Context make(std::shared_ptr<ContextNode> n) { return Context(std::move(n)); }
};

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneSubscription::reset() {
  if (node_) {
    ContextNode& n = *node_;
    std::unique_lock lk(n.m);
    // Not there any more: it may be running on another thread right now.
    // (On this thread it is the callback itself, or end() below us, that
    // releases it: nothing to wait for.)
    if (n.callbacks.erase(id_) == 0) {
      n.cv.wait(lk, [&] { return n.running != id_ || n.runner == std::this_thread::get_id(); });
    }
  }
  node_.reset();
  id_ = 0;
}

Context::Context() : node_(background()) {}

bool Context::done() const {
  std::lock_guard lk(node_->m);
  return node_->ended;
}

Error Context::err() const {
  std::lock_guard lk(node_->m);
  return node_->reason;
}

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard lk(node_->m);
  return node_->deadline;
}

bool Context::waitUntil(SteadyTime until) const {
  std::unique_lock lk(node_->m);
  return node_->cv.wait_until(lk, until, [&] { return node_->ended; });
}

void Context::wait() const {
  std::unique_lock lk(node_->m);
  node_->cv.wait(lk, [&] { return node_->ended; });
}

DoneSubscription Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(node_->m);
    if (!node_->ended) {
      unsigned long id = node_->nextId++;
      node_->callbacks.emplace(id, std::move(fn));
      return DoneSubscription(node_, id);
    }
  }
  fn();
  return {};
}

std::shared_ptr<void> Context::rawValue(const void* key) const {
  for (auto n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& o) noexcept {
  if (this != &o) {
    (*this)();
    node_ = std::move(o.node_);
  }
  return *this;
}

void CancelFunc::operator()() {
  if (auto n = std::move(node_)) n->end(errCanceled());
}

namespace {

std::shared_ptr<ContextNode> child(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node();
  n->deadline = parent.deadline();
  std::weak_ptr<ContextNode> weak = n;
  std::weak_ptr<ContextNode> weakParent = parent.node();
  auto sub = parent.onDone([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (c && p) {
      Error why;
      {
        std::lock_guard lk(p->m);
        why = p->reason;
      }
      c->end(why);
    }
  });
  std::lock_guard lk(n->m);
  if (!n->ended) n->parentSub = std::move(sub);
  return n;
}

}  // namespace

ContextWithCancel withCancel(const Context& parent) {
  auto n = child(parent);
  return {ContextFactory::make(n), CancelFunc(n)};
}

ContextWithCancel withDeadline(const Context& parent, SteadyTime deadline) {
  auto n = child(parent);
  bool later;
  {
    std::lock_guard lk(n->m);
    later = n->deadline && *n->deadline <= deadline;
    if (!later) n->deadline = deadline;
  }
  if (!later) {
    if (deadline <= std::chrono::steady_clock::now()) {
      n->end(errDeadlineExceeded());
    } else {
      DeadlineTimer::instance().add(deadline, n);
    }
  }
  return {ContextFactory::make(n), CancelFunc(n)};
}

Context withValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto n = child(parent);
  n->key = key;
  n->value = std::move(value);
  return ContextFactory::make(n);
}

ContextWakeFd::ContextWakeFd(const Context& ctx) {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  const int w = fds_[1];
  sub_ = ctx.onDone([w] {
    if (w < 0) return;
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(w, &c, 1);
  });
}

ContextWakeFd::~ContextWakeFd() {
  sub_.reset();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool ReplaceablePause::operator()(const Context& ctx, std::chrono::milliseconds d) const {
  ContextPause pause;
  {
    std::lock_guard lk(m_);
    pause = pause_;
  }
  if (pause) return pause(ctx, d);
  return ctx.waitFor(d);
}

void ReplaceablePause::replace(ContextPause pause) {
  std::lock_guard lk(m_);
  pause_ = std::move(pause);
}

WriteSink writeSinkFor(int fd) {
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  return {fd, known && S_ISSOCK(st.st_mode), known && S_ISFIFO(st.st_mode)};
}

int writeAll(const WriteSink& to, const char* p, size_t n, int wakeFd) {
  // A pipe takes as much as it has room for without blocking when asked
  // so (RWF_NOWAIT), rather than PIPE_BUF bytes a poll: a copy to ssh's
  // pipe runs at the pipe's speed. Without that, PIPE_BUF bytes at a time.
  bool nowait = to.pipe;
  while (n > 0) {
    pollfd q[2] = {{to.fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(q, wakeFd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wakeFd >= 0 && (q[1].revents & POLLIN)) return ECANCELED;
    if (q[0].revents & POLLNVAL) return EBADF;
    if (q[0].revents == 0) continue;
    // Writable means room for PIPE_BUF bytes at least: a pipe or terminal
    // is given no more at a time, so the write cannot block.
    ssize_t w;
    if (to.socket) {
      w = ::send(to.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else if (nowait) {
      iovec v{const_cast<char*>(p), n};
      w = ::pwritev2(to.fd, &v, 1, -1, RWF_NOWAIT);
      if (w < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        nowait = false;
        continue;
      }
    } else {
      w = ::write(to.fd, p, std::min<size_t>(n, PIPE_BUF));
    }
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

}  // namespace pelora::cli
