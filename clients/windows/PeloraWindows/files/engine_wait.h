// How the engine's threads wait: for one of their events, or for a time on
// the platform clock (a manual one in tests), never on a private sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/cloud_files.h"

namespace pelora::winclient::files::engine {

// Monotonic nanoseconds of the platform clock.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(platform::current_clock()->now().time_since_epoch())
      .count();
}

// The index of the first set event, or -1 when `limit` passed first.
inline int WaitOn(std::vector<platform::Event*> events, std::optional<std::chrono::nanoseconds> limit) {
  if (!limit) return static_cast<int>(platform::WaitForEvents(events, platform::INFINITE));
  if (limit->count() <= 0) {
    uint32_t r = platform::WaitForEvents(events, 0);
    return r == platform::WAIT_TIMEOUT ? -1 : static_cast<int>(r);
  }
  auto clock = platform::current_clock();
  // The timer owns its event, so a late tick never touches a finished wait.
  auto fired = std::make_shared<platform::Event>();
  const auto id =
      clock->schedule_after(std::chrono::duration_cast<platform::Clock::duration>(*limit), [fired] { fired->Set(); });
  events.push_back(fired.get());
  const uint32_t r = platform::WaitForEvents(events, platform::INFINITE);
  clock->cancel(id);
  return r + 1 == events.size() ? -1 : static_cast<int>(r);
}

}  // namespace pelora::winclient::files::engine
