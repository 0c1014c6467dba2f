// Time sources. Every timer and timed wait of the platform layer goes through
// the current Clock, so tests install a ManualClock and move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace pelora::platform {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using TimerId = uint64_t;

  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual time_point now() const = 0;
  // Wall time, for Unix timestamps.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Calls fn once, at or after `when`, on a thread of the clock's choosing
  // (the clock's timer thread, or the thread that advances a manual clock).
  // fn must be short: it should only post work elsewhere. Returns an id > 0.
  virtual TimerId schedule(time_point when, std::function<void()> fn) = 0;
  // Removes a scheduled call; true when it had not started yet.
  virtual bool cancel(TimerId id) = 0;

  TimerId schedule_after(duration d, std::function<void()> fn) { return schedule(now() + d, std::move(fn)); }
  int64_t unix_seconds() const;
  int64_t unix_millis() const;
};

// The real clock: steady and system time, one timer thread.
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  TimerId schedule(time_point when, std::function<void()> fn) override;
  bool cancel(TimerId id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A clock that moves only when told. Scheduled calls run on the thread that
// advances it, in order of due time (then of scheduling).
class ManualClock final : public Clock {
 public:
  // Wall time starts at 2026-01-01T00:00:00Z unless set.
  ManualClock();
  ~ManualClock() override;
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  TimerId schedule(time_point when, std::function<void()> fn) override;
  bool cancel(TimerId id) override;

  void set_wall_time(std::chrono::system_clock::time_point t);
  void set_unix_seconds(int64_t s) { set_wall_time(std::chrono::system_clock::time_point(std::chrono::seconds(s))); }
  // Moves time forward by d, running every call that falls due, each with
  // now() set to its due time.
  void advance(duration d);
  // Runs the earliest call due at or before `limit`: moves now() to its due
  // time and runs it. False when none is due by then (time does not move).
  bool run_next_due(time_point limit);
  // Sets now() to t (never backwards) without running anything.
  void set_now(time_point t);
  size_t pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The clock in force for this process (a RealClock unless replaced).
std::shared_ptr<Clock> current_clock();
// Replaces the clock in force; returns the one it replaces. For tests.
std::shared_ptr<Clock> set_current_clock(std::shared_ptr<Clock> clock);

}  // namespace pelora::platform
