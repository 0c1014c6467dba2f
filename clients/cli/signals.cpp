#include "cli/signals.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace pelora::cli {

namespace {

struct Binding {
  std::mutex m;
  bool active = false;
  bool stopping = false;
  std::thread watcher;
  CancelFunc cancel;
};

Binding& binding() {
  static Binding* b = new Binding();
  return *b;
}

#ifndef _WIN32
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
#endif

}  // namespace

void holdStopSignals() {
#ifndef _WIN32
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

void letStopSignalsIn() {
#ifndef _WIN32
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
}

SignalBinding bindSignals(CancelFunc cancel) {
  Binding& b = binding();
  std::lock_guard lk(b.m);
  SignalBinding out;
  if (b.active) return out;
#ifndef _WIN32
  // The signals are taken by one thread that waits for nothing else, never by
  // a handler: a handler runs on whichever thread the signal lands on, and a
  // thread blocked in a call that a runtime (a sanitizer, a library) defers
  // handlers around would hold it back until that call ends. Every thread
  // started from here on inherits the blocked mask; the program blocks them in
  // main before its first thread.
  holdStopSignals();
  b.cancel = std::move(cancel);
  b.stopping = false;
  try {
    b.watcher = std::thread([&b] {
      const sigset_t set = stopSignals();
      for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&set, &info) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        std::lock_guard lk(b.m);
        if (b.stopping) return;
        b.cancel();  // the first signal ends the context; later ones do nothing
      }
    });
  } catch (const std::system_error&) {
    // No thread for the watcher: signals keep their default meaning, and the
    // context lives on (ending it here would report an interrupt nobody gave).
    letStopSignalsIn();
    b.cancel.dismiss();
    return out;
  }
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
    b.stopping = true;
    // Sent to the watcher alone, which has it blocked: its wait returns, it
    // sees the stop and ends.
    if (b.watcher.joinable()) pthread_kill(b.watcher.native_handle(), SIGTERM);
#endif
    watcher = std::move(b.watcher);
    b.active = false;
  }
  if (watcher.joinable()) watcher.join();
  // Releasing the binding does not end the context; it only stops signals
  // from doing so. Signals that come from now on have their default meaning
  // here again.
  b.cancel.dismiss();
  letStopSignalsIn();
}

SignalContext signalContext(const Context& parent) {
  auto [ctx, cancel] = withCancel(parent);
  SignalContext out{ctx, bindSignals(std::move(cancel))};
  return out;
}

}  // namespace pelora::cli
