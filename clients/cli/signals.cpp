#include "cli/signals.h"

#include <csignal>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pelora::cli {

namespace {

#ifndef _WIN32
int g_pipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  int saved = errno;
  char b = 's';
  // Nothing to do when the pipe is full: the watcher already has a byte.
  [[maybe_unused]] ssize_t n = write(g_pipe[1], &b, 1);
  errno = saved;
}
#endif

struct Binding {
  std::mutex m;
  bool active = false;
  std::thread watcher;
  CancelFunc cancel;
};

Binding& binding() {
  static Binding* b = new Binding();
  return *b;
}

}  // namespace

SignalBinding bindSignals(CancelFunc cancel) {
  Binding& b = binding();
  std::lock_guard lk(b.m);
  SignalBinding out;
  if (b.active) return out;
#ifndef _WIN32
  if (pipe(g_pipe) != 0) {
    // No descriptor left for the watcher: signals keep their default
    // meaning, and the context lives on (ending it here would report an
    // interrupt nobody gave).
    cancel.dismiss();
    return out;
  }
  fcntl(g_pipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(g_pipe[1], F_SETFD, FD_CLOEXEC);
  fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
  b.cancel = std::move(cancel);
  int readFd = g_pipe[0];
  b.watcher = std::thread([readFd, &b] {
    char c;
    for (;;) {
      ssize_t n = read(readFd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 'q') return;
      std::lock_guard lk(b.m);
      b.cancel();  // the first signal ends the context; later ones do nothing
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
#else
  b.cancel = std::move(cancel);
#endif
  b.active = true;
  out.active_ = true;
  return out;
}

void SignalBinding::release() {
  if (!active_) return;
  active_ = false;
  Binding& b = binding();
  std::thread watcher;
  {
    std::lock_guard lk(b.m);
#ifndef _WIN32
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    char q = 'q';
    // The pipe is non-blocking on the write side; a full pipe already wakes it.
    [[maybe_unused]] ssize_t n = write(g_pipe[1], &q, 1);
#endif
    watcher = std::move(b.watcher);
    b.active = false;
  }
  if (watcher.joinable()) watcher.join();
#ifndef _WIN32
  std::lock_guard lk(b.m);
  close(g_pipe[0]);
  close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
#endif
  // Releasing the binding does not end the context; it only stops signals
  // from doing so.
  b.cancel.dismiss();
}

SignalContext signalContext(const Context& parent) {
  auto [ctx, cancel] = withCancel(parent);
  SignalContext out{ctx, bindSignals(std::move(cancel))};
  return out;
}

}  // namespace pelora::cli
