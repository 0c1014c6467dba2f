// Drives a UI thread in tests: the calling thread gets a DispatcherQueue and a
// ManualClock is put in force. Queued work runs when the test says so, and
// time moves only through Advance, so timers and polling need no sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/async.h"
#include "platform/clock.h"
#include "platform/dispatcher.h"

namespace pelora::platform {

class TestPump {
 public:
  TestPump();
  ~TestPump();
  TestPump(const TestPump&) = delete;
  TestPump& operator=(const TestPump&) = delete;

  DispatcherQueue Queue() const;
  ManualClock& Clock() const;
  std::shared_ptr<ManualClock> ClockPtr() const;

  // Runs queued UI work and waits for thread-pool work, until both are idle.
  // False if still busy after `deadline` of real time. Threads of their own
  // (an HTTP exchange, a websocket) are not counted: wait for what the code
  // does with their result with RunUntil.
  bool RunUntilIdle(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Moves the manual clock forward by d, firing each due timer at its own
  // time and running the work it starts before the next one.
  void Advance(std::chrono::steady_clock::duration d);
  // Runs UI work until done() holds (checked between items) or the real-time
  // deadline passes; for waits on real sockets. True when done() held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Runs the pump until op finishes and gives its result (or throws its error).
  // Throws hresult_error(E_TIMEOUT) if it has not finished by the deadline.
  template <class T>
  T Await(const IAsyncOperation<T>& op, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    if (!RunUntil([&] { return op.Status() != AsyncStatus::Started; }, deadline))
      throw hresult_error(E_TIMEOUT, L"The operation did not finish in time.");
    return op.GetResults();
  }
  // Refuses new work and runs what is queued (TryEnqueue gives false after).
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::platform
