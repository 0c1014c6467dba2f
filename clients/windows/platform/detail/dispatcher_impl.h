// Inside of DispatcherQueue, shared by the platform's own sources only.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dispatcher.h"

namespace pelora::platform {

struct DispatcherQueue::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Handler> high, normal, low;
  std::thread::id owner;
  bool accepting = true;  // false once shutdown has begun
  bool closed = false;    // loop finished
  bool loop_running = false;

  bool enqueue(DispatcherQueuePriority p, Handler h);
  // Pops the next handler by priority; false when none.
  bool pop(Handler& out);
  bool empty_locked() const { return high.empty() && normal.empty() && low.empty(); }
  // Runs one handler, catching what escapes it.
  static void run(Handler& h);
  // Wakes a thread waiting on cv (the loop or a test pump).
  void poke();
};

// The queue of the calling thread, or null.
std::shared_ptr<DispatcherQueue::Impl> current_queue_impl();

}  // namespace pelora::platform
