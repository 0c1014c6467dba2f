// Binds a context to the interrupt and terminate signals: the first SIGINT or
// SIGTERM (Ctrl-C, Ctrl-Break on Windows consoles) cancels it instead of
// killing the process. Later signals are swallowed until the binding is
// released; after release the default behaviour is back.
#pragma once

#include "cli/context.h"

namespace pelora::cli {

class SignalBinding {
 public:
  SignalBinding() = default;
  SignalBinding(SignalBinding&& o) noexcept : active_(o.active_) { o.active_ = false; }
  SignalBinding& operator=(SignalBinding&&) = delete;
  SignalBinding(const SignalBinding&) = delete;
  ~SignalBinding() { release(); }
  // Restores the default signal handling. Safe to call twice.
  void release();

 private:
  friend SignalBinding bindSignals(CancelFunc cancel);
  bool active_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread, so that threads started
// after it inherit the block and only the binding's watcher takes them. The
// program calls it first in main, before any thread starts.
void holdStopSignals();
// Unblocks them in the calling thread: a signal pending or to come has its
// default meaning again.
void letStopSignalsIn();

// Only one binding may be active in a process at a time.
SignalBinding bindSignals(CancelFunc cancel);

struct SignalContext {
  Context ctx;
  SignalBinding binding;
};
// A context derived from parent and cancelled by the first signal.
SignalContext signalContext(const Context& parent);

}  // namespace pelora::cli
